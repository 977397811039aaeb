#pragma once
// The forms of state functions that take as arguments what the public ones take from the
// process (the clock, the terminal), so that tests can fix them. Only tests call these; the
// library defines them, and includes this header so that the two stay in step.

#include <optional>
#include <string_view>

#include "acme/state/certificate_metadata.hpp"
#include "acme/state/state_error.hpp"
#include "acme/state/subordinate_import.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace drelm::acme::state {

// `extract_certificate_metadata` with the clock reading that dates the summary.
std::optional<CertificateMetadata> extract_certificate_metadata_at(std::string_view text, base::UtcTime now);
CertificateMetadata certificate_metadata_at(const core::cert::Certificate& certificate, base::UtcTime now);

// The UTC date of an RFC 3339 date-time, else of a text beginning "YYYY-MM-DD": how the summary
// counts its calendar days.
std::optional<base::CivilDate> time_text_to_date(std::string_view text);

// `check_certificate_validity_period` at the given moment.
base::Result<void, SubordinateImportError> check_certificate_validity_period_at(const CertificateValidityTimes& validity,
                                                                                base::UtcTime now);
base::Result<void, SubordinateImportError> check_certificate_validity_period_at(
    const core::cert::Certificate& certificate, base::UtcTime now);

// The passphrase prompt of `get_lockbox_passphrase`, reading `input` and writing to `output`
// (both terminals): LockboxLocked "not a terminal" when `output` is not one, Io when the
// terminal fails.
base::Result<base::SecretString, StateError> prompt_lockbox_passphrase(int input, int output);

}  // namespace drelm::acme::state
