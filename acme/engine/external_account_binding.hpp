#pragma once
// External account binding (RFC 8555 section 7.3.4): a new ACME account tied to an account the
// CA's operator keeps outside ACME. The operator hands the customer a key identifier and a MAC
// key; the new-account payload then carries `externalAccountBinding`, a flattened JWS whose
// payload is the account's own public key, MACed with that key.
//
// Checking a binding and using up its MAC key are two steps. New-account verifies the binding
// with read access to the key map, stores the account, and only then consumes the key under
// write access: a registration that fails after the check (the account cannot be stored) leaves
// the operator's key usable. Once consumed, a key identifier binds nothing any more: a later
// binding naming it is refused like one naming an unknown identifier.
//
// Refusals, in the order of the checks (Malformed unless named otherwise):
//   "EAB missing protected header"        not an object, or no string `protected`
//   "EAB missing payload"                 no string `payload`
//   "EAB missing signature"               no string `signature`
//   "EAB duplicate field `{}`"            one of those three given twice, found where that
//                                         member is checked: a doubled member makes the MACed
//                                         text ambiguous
//   "EAB invalid protected encoding: {}"  with the base64url decoder's description
//   "EAB invalid protected JSON: {}"      with the reader's description ("missing field `kid` ...")
//   "EAB unsupported algorithm: {} (expected HS256/HS384/HS512)"
//   "EAB URL mismatch: expected {}, got {}"
//   "EAB invalid payload encoding: {}"
//   "EAB payload not a valid JWK: {}"
//   InvalidJws from jwk_thumbprint        either key has no thumbprint
//   "EAB payload JWK does not match account JWK"
//   "EAB invalid signature encoding: {}"
//   Unauthorized "EAB MAC key not found for kid='{}'"
//   Unauthorized "EAB HMAC-SHA256 signature verification failed" (and SHA384, SHA512)
// Refusals are not logged; consuming a key logs one INFO event under `drelm_acme::server::eab`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/state/json_record.hpp"
#include "acme/state/string_map.hpp"
#include "base/bytes.hpp"
#include "base/secret.hpp"

namespace drelm::acme::engine {

inline constexpr std::string_view kEabLogTarget = "drelm_acme::server::eab";

// The MAC keys the operator issued: key identifier (compared byte for byte) to raw MAC key bytes
// of any length. The shared server state keeps it behind an asynchronous reader-writer lock; the
// functions below take no lock of their own, their caller holds it.
using EabMacKeys = state::StringMap<base::SecretBytes>;

enum class EabAlgorithm : std::uint8_t { HS256, HS384, HS512 };

// "HS256", "HS384", "HS512".
std::string_view name_of(EabAlgorithm algorithm);
// Exactly one of those names, in that case; nothing for any other text.
std::optional<EabAlgorithm> eab_algorithm_from_name(std::string_view name);

// What a binding that verified leaves its caller: the key identifier whose MAC key is to be
// consumed once the account is stored, and the MAC algorithm it was checked with.
struct VerifiedBinding {
    std::string kid;
    EabAlgorithm alg;
    bool operator==(const VerifiedBinding&) const = default;
};

// Checks `binding` (the value of the payload's `externalAccountBinding`) against the key that
// signs the outer request, the new-account URL (`external_url` + "/new-acct") and the MAC key
// held for its `kid`. Reads `keys` only: the caller holds at least read access for the call.
AcmeResult<VerifiedBinding> verify_external_account_binding(const state::json::Node& binding, const Jwk& account_key,
                                                            std::string_view external_url, const EabMacKeys& keys);

// HMAC (RFC 2104) of `signing_input` under `mac_key` with the hash `alg` names, compared with
// `signature` in constant time over the whole tag; a signature of another length never matches.
// Malformed "EAB unsupported algorithm: {}" for an `alg` that is no HS algorithm.
AcmeResult<void> verify_eab_hmac(std::string_view alg, base::ByteView mac_key, base::ByteView signing_input,
                                 base::ByteView signature);

// Uses up the MAC key of a verified binding, for new-account to call under write access once the
// account is stored, and logs the event. Unauthorized "EAB MAC key not found for kid='{}'" when
// the key is no longer there: another registration consumed it after this one was verified, and
// the caller must not keep the account it bound.
AcmeResult<void> consume_eab_mac_key(EabMacKeys& keys, const VerifiedBinding& binding);

// The two halves of consuming, for a caller that must be able to undo it: takes the MAC key out
// of `keys` (write access; the same refusal when it is gone) and hands it over, so that it can be
// put back should the account not be stored; and the event logged once the account is stored.
AcmeResult<base::SecretBytes> take_eab_mac_key(EabMacKeys& keys, const VerifiedBinding& binding);
void log_eab_mac_key_consumed(const VerifiedBinding& binding);

}  // namespace drelm::acme::engine
