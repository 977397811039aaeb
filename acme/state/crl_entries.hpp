#pragma once
// The entries of a CRL of the local CA, built from the revocation list: the one rule both the
// server's on-demand CRL and the CRL regeneration command follow.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "acme/state/revocation.hpp"
#include "base/bytes.hpp"
#include "core/crl/crl.hpp"

namespace drelm::acme::state {

// The magnitude bytes of a serial written in hexadecimal (either case), or nothing for an empty
// text or one with another character. An odd number of digits is read as the number it denotes
// ("ABC" is 0x0A 0xBC); leading zero digits are kept in the bytes, and the DER INTEGER drops them.
std::optional<base::Bytes> serial_bytes_from_hex(std::string_view serial);

// The CRLReason a revocation is listed with: its stored code when it is one a base CRL carries
// (0 to 6, 9 and 10), else 0 (unspecified). 8 (removeFromCRL) belongs to delta CRLs only and 7
// is no reason at all.
std::uint8_t crl_reason_for(std::uint8_t stored);

// One entry per revocation, in the map's order: the serial's bytes, the revocation time and the
// reason of `crl_reason_for`. A revocation whose serial is empty or not hexadecimal names no
// certificate and is left out, with WARN "Revocation left out of the CRL: its serial is not
// hexadecimal" (field `serial`) under `log_target`.
std::vector<core::crl::CrlEntry> crl_entries_from_revocations(const RevocationMap& revocations,
                                                              std::string_view log_target);

}  // namespace drelm::acme::state
