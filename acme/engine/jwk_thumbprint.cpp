/*
 * Builds the canonical JSON of a key's required members, hashes it with SHA-256 and returns the
 * digest as base64url text. Every refusal leaves before the hash as an InvalidJws error.
 */
#include "acme/engine/jwk_thumbprint.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace drelm::acme::engine {

AcmeResult<std::string> jwk_thumbprint(const Jwk& key) {
    const auto refuse = [](std::string text) { return base::Err(AcmeError::invalid_jws(std::move(text))); };
    // ordered_json keeps insertion order, so the members go in already sorted by name.
    nlohmann::ordered_json members = nlohmann::ordered_json::object();
    // The type is compared exactly, so "rsa" falls through to the refusal. Members of the other
    // type are ignored.
    if (key.kty == "EC") {
        if (!key.crv) return refuse("Missing EC curve");
        if (!key.x) return refuse("Missing EC x");
        if (!key.y) return refuse("Missing EC y");
        // The order of these insertions is the order of the hashed bytes; swapping two would
        // change the thumbprint of every EC key.
        members["crv"] = *key.crv;
        members["kty"] = "EC";
        members["x"] = *key.x;
        members["y"] = *key.y;
    } else if (key.kty == "RSA") {
        if (!key.n) return refuse("Missing RSA n");
        if (!key.e) return refuse("Missing RSA e");
        members["e"] = *key.e;
        members["kty"] = "RSA";
        members["n"] = *key.n;
    } else {
        return refuse(fmt::format("Unsupported key type: {}", key.kty));
    }

    std::string text;
    try {
        text = members.dump();
    } catch (const nlohmann::json::exception& e) {  // a member that is not UTF-8
        return refuse(fmt::format("JSON error: {}", e.what()));
    }
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 32 digest bytes are 256 bits, which take 43 characters of six bits without padding.
    return base::base64url_encode(base::ByteView(digest, sizeof digest));
}

}  // namespace drelm::acme::engine
