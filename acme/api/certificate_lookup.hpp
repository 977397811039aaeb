#pragma once
// Finding stored certificates by the serial a caller wrote, and their expiry as of now: what the
// REST answers and the admin views share.

#include <optional>
#include <string>
#include <string_view>

#include "acme/state/cert_store.hpp"
#include "base/time.hpp"

namespace drelm::acme::api {

// The first stored bundle whose summary's serial equals `serial` once both are lower-cased
// (nothing else is normalised: no colons, blanks or leading zeros removed). Called under the
// store's write lock: fetching the bundle may fill the store's cache.
std::optional<state::PersistentCertBundle> find_certificate_by_serial(state::CertStore& store, std::string_view serial);

struct CertificateExpiry {
    std::int64_t days_remaining = 0;  // whole calendar days from today to the notAfter date, at least 0
    bool expired = false;             // notAfter lies before now
};
// The expiry of a summary as of `now`; nothing when its notAfter text does not read.
std::optional<CertificateExpiry> certificate_expiry_at(const state::CertificateMetadata& metadata, base::UtcTime now);

}  // namespace drelm::acme::api
