/*
 * Checks that a MACed JSON binding ties an account key to an operator-issued MAC key, and later
 * takes that MAC key out of use. The check runs from cheap to costly: member texts, header, URL,
 * key thumbprints, then the MAC key lookup and the tag comparison; the first failure is returned
 * as an AcmeError. The VerifiedBinding it yields carries the key identifier to the take and
 * consume functions. The key map is the state shared by both steps and may change between them, so
 * taking a key looks it up again.
 */
#include "acme/engine/external_account_binding.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "acme/engine/jwk_thumbprint.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine {
namespace {

namespace json = state::json;
using base::Err;

// The binding's protected header. Unknown members (a nonce, a jwk) are ignored.
struct EabProtected {
    std::string alg;
    std::string kid;
    std::string url;
};

json::ReadResult<EabProtected> read_eab_protected(const json::Node& node) {
    EabProtected out;
    // The order matters too: a header sent as a JSON array is read by position, as in
    // ["HS512","kid-1",url].
    const json::Field fields[] = {
        json::required("alg", out.alg, json::read_string),
        json::required("kid", out.kid, json::read_string),
        json::required("url", out.url, json::read_string),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"EabProtected", true}, fields));
    return out;
}

// The text of the binding's member `name`. Absent, or not a string: `missing`.
AcmeResult<std::string_view> string_member(const json::Node& binding, std::string_view name, std::string_view missing) {
    // A match is remembered instead of returned at once, so that the loop can meet a second one.
    // With "signature" given as a string and then as 0, the duplicate is refused before the type
    // is looked at.
    const json::Node* found = nullptr;
    if (binding.kind == json::Node::Kind::Object) {
        for (const json::Node::Member& member : binding.members) {
            if (member.key != name) continue;
            if (found != nullptr) return Err(AcmeError::malformed(fmt::format("EAB duplicate field `{}`", name)));
            found = &member.value;
        }
    }
    if (found == nullptr || found->kind != json::Node::Kind::String) return Err(AcmeError::malformed(std::string(missing)));
    // Nothing is copied: the view refers to the node's text, so `binding` must outlive it.
    return std::string_view(found->text);
}

// Base64url-decodes a binding member; a fault is refused as `what` followed by its description.
AcmeResult<base::Bytes> decode_member(std::string_view text, std::string_view what) {
    auto bytes = b64url_decode_described(text);
    if (!bytes) return Err(AcmeError::malformed(fmt::format("EAB invalid {} encoding: {}", what, bytes.error())));
    return std::move(bytes).value();
}

struct MacHash {
    const char* digest;    // OpenSSL's name of the hash
    // Compared with the length OpenSSL reports, before the tag is used.
    std::size_t tag_size;  // bytes
    const char* refusal;
};

MacHash mac_hash(EabAlgorithm alg) {
    switch (alg) {
    case EabAlgorithm::HS256: return {"SHA256", 32, "EAB HMAC-SHA256 signature verification failed"};
    case EabAlgorithm::HS384: return {"SHA384", 48, "EAB HMAC-SHA384 signature verification failed"};
    case EabAlgorithm::HS512: return {"SHA512", 64, "EAB HMAC-SHA512 signature verification failed"};
    }
    // Reached only by a value outside the enumerators; it falls back to SHA-256 as name_of falls
    // back to "HS256".
    return {"SHA256", 32, "EAB HMAC-SHA256 signature verification failed"};
}

// The tag the MAC key gives `input`; wiped when released, as a valid tag is as good as the key
// for this one input.
AcmeResult<base::SecretBytes> hmac(const MacHash& hash, base::ByteView key, base::ByteView input) {
    // OpenSSL takes a missing key pointer as "keep the previous key": an empty key must still
    // point somewhere.
    static constexpr std::uint8_t kNoKeyBytes = 0;
    // Room for the largest digest; the written length is known only after the call.
    base::SecretBytes tag(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    // A null result or an unexpected length is an internal error, not a refused signature: neither
    // says anything about what the client sent.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, hash.digest, nullptr, key.empty() ? &kNoKeyBytes : key.data(), key.size(),
                  input.data(), input.size(), tag.data(), tag.size(), &length) == nullptr ||
        length != hash.tag_size)
        return Err(AcmeError::internal(fmt::format("HMAC-{} computation failed", hash.digest)));
    tag.resize(length);
    return tag;
}

}  // namespace

std::string_view name_of(EabAlgorithm algorithm) {
    switch (algorithm) {
    case EabAlgorithm::HS256: return "HS256";
    case EabAlgorithm::HS384: return "HS384";
    case EabAlgorithm::HS512: return "HS512";
    }
    return "HS256";
}

// Compares with name_of, so both directions share one spelling. A new enumerator must be added to
// this list as well as to the switches.
std::optional<EabAlgorithm> eab_algorithm_from_name(std::string_view name) {
    for (const EabAlgorithm alg : {EabAlgorithm::HS256, EabAlgorithm::HS384, EabAlgorithm::HS512}) {
        if (name == name_of(alg)) return alg;
    }
    return std::nullopt;
}

AcmeResult<void> verify_eab_hmac(std::string_view alg, base::ByteView mac_key, base::ByteView signing_input,
                                 base::ByteView signature) {
    // The name is judged before any MAC is computed, so a bad `alg` is Malformed whatever the
    // signature holds.
    const auto algorithm = eab_algorithm_from_name(alg);
    if (!algorithm) return Err(AcmeError::malformed(fmt::format("EAB unsupported algorithm: {}", alg)));
    const MacHash hash = mac_hash(*algorithm);
    const base::SecretBytes tag = DRELM_TRY(hmac(hash, mac_key, signing_input));
    // Lengths are public; the bytes are compared in full whatever they hold.
    if (!base::constant_time_equal(tag.view(), signature)) return Err(AcmeError::unauthorized(hash.refusal));
    return base::Ok{};
}

AcmeResult<VerifiedBinding> verify_external_account_binding(const json::Node& binding, const Jwk& account_key,
                                                            std::string_view external_url, const EabMacKeys& keys) {
    // All three views are fetched before anything is decoded: a missing signature is reported
    // ahead of a broken header.
    const std::string_view protected_b64 = DRELM_TRY(string_member(binding, "protected", "EAB missing protected header"));
    const std::string_view payload_b64 = DRELM_TRY(string_member(binding, "payload", "EAB missing payload"));
    const std::string_view signature_b64 = DRELM_TRY(string_member(binding, "signature", "EAB missing signature"));

    const base::Bytes header_bytes = DRELM_TRY(decode_member(protected_b64, "protected"));
    auto header = json::read_document<EabProtected>(base::as_text(header_bytes), read_eab_protected);
    if (!header) return Err(AcmeError::malformed("EAB invalid protected JSON: " + quotable_description(header.error())));

    const auto alg = eab_algorithm_from_name(header->alg);
    if (!alg)
        return Err(AcmeError::malformed(
            fmt::format("EAB unsupported algorithm: {} (expected HS256/HS384/HS512)", header->alg)));

    const std::string expected_url = std::string(external_url) + "/new-acct";
    if (header->url != expected_url)
        return Err(AcmeError::malformed(fmt::format("EAB URL mismatch: expected {}, got {}", expected_url, header->url)));

    const base::Bytes payload_bytes = DRELM_TRY(decode_member(payload_b64, "payload"));
    auto bound_key = json::read_document<Jwk>(base::as_text(payload_bytes), state::read_request_jwk);
    if (!bound_key) return Err(AcmeError::malformed("EAB payload not a valid JWK: " + quotable_description(bound_key.error())));

    // Only the thumbprint members count: the bound key may carry "alg", "use" and the like.
    const std::string account_thumbprint = DRELM_TRY(jwk_thumbprint(account_key));
    const std::string bound_thumbprint = DRELM_TRY(jwk_thumbprint(*bound_key));
    if (account_thumbprint != bound_thumbprint) return Err(AcmeError::malformed("EAB payload JWK does not match account JWK"));

    const base::Bytes signature = DRELM_TRY(decode_member(signature_b64, "signature"));
    // The members as received, never re-encoded from what they decode to.
    const std::string signing_input = fmt::format("{}.{}", protected_b64, payload_b64);

    // The kid is still unproven here. It merely picks the key under which the MAC then vouches for
    // the header that named it.
    const auto key = keys.find(header->kid);
    if (key == keys.end())
        return Err(AcmeError::unauthorized(fmt::format("EAB MAC key not found for kid='{}'", header->kid)));
    DRELM_TRY_VOID(verify_eab_hmac(header->alg, key->second.view(), base::as_bytes(signing_input), signature));

    // Moves the kid out, so `header` must not be read after this.
    return VerifiedBinding{std::move(header->kid), *alg};
}

AcmeResult<base::SecretBytes> take_eab_mac_key(EabMacKeys& keys, const VerifiedBinding& binding) {
    const auto key = keys.find(binding.kid);
    if (key == keys.end())
        return Err(AcmeError::unauthorized(fmt::format("EAB MAC key not found for kid='{}'", binding.kid)));
    // Moved out before the erase, which destroys the entry and invalidates `key`.
    base::SecretBytes taken = std::move(key->second);
    keys.erase(key);
    return taken;
}

// Writes the identifier and algorithm, not the key bytes.
void log_eab_mac_key_consumed(const VerifiedBinding& binding) {
    base::log::info(kEabLogTarget, fmt::format("EAB verified: kid='{}', alg='{}' — MAC key consumed", binding.kid,
                                               name_of(binding.alg)));
}

// A failed take returns early, so a refused consumption logs nothing.
AcmeResult<void> consume_eab_mac_key(EabMacKeys& keys, const VerifiedBinding& binding) {
    DRELM_TRY(take_eab_mac_key(keys, binding));  // the SecretBytes wipes the key as it goes
    log_eab_mac_key_consumed(binding);
    return base::Ok{};
}

}  // namespace drelm::acme::engine
