#pragma once
// Test-only: client keys made with OpenSSL, and flattened-JWS requests signed with them the way
// an ACME client signs (ECDSA as raw r || s), plus the josepy signer driven through python3.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/engine/jws_request.hpp"
#include "acme/engine/jws_signature.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::engine::testing {

// Debian's python3 (with josepy and cryptography) running `arguments`, `input` on its standard
// input; standard error goes to the test's own.
inline base::testing::CommandResult run_python(const std::string& arguments, std::string_view input) {
    return base::testing::run_command("printf %s " + base::testing::shell_quote(input) + " | /usr/bin/python3 " + arguments,
                                      base::testing::Stderr::Inherited);
}
// The same for a script given as text.
inline base::testing::CommandResult run_python_script(std::string_view script, std::string_view input) {
    return run_python("-c " + base::testing::shell_quote(script), input);
}

inline std::string b64(std::string_view text) { return base::base64url_encode(base::as_bytes(text)); }
inline std::string b64(base::ByteView bytes) { return base::base64url_encode(bytes); }

// A flattened JWS body from its three members as given.
inline std::string flat_body(std::string_view protected_b64, std::string_view payload_b64,
                             std::string_view signature_b64) {
    nlohmann::ordered_json body;
    body["protected"] = protected_b64;
    body["payload"] = payload_b64;
    body["signature"] = signature_b64;
    return body.dump();
}

class TestKey {
public:
    // ES256, ES384, or RS256 with a modulus of `rsa_bits`.
    static TestKey generate(JwsAlgorithm algorithm, unsigned rsa_bits = 2048) {
        EVP_PKEY* key = algorithm == JwsAlgorithm::ES256   ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                        : algorithm == JwsAlgorithm::ES384 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")
                                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{rsa_bits});
        if (key == nullptr) throw std::runtime_error("key generation failed");
        return TestKey(algorithm, key);
    }

    // The key of a private-key PEM (a certificate's key, say), for signing with `algorithm`.
    static TestKey from_private_key_pem(JwsAlgorithm algorithm, std::string_view pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (key == nullptr) throw std::runtime_error("not a private-key PEM");
        return TestKey(algorithm, key);
    }

    JwsAlgorithm algorithm() const { return algorithm_; }
    std::string_view alg() const { return name_of(algorithm_); }

    // The public key as a client sends it.
    Jwk jwk() const {
        Jwk out;
        if (algorithm_ == JwsAlgorithm::RS256) {
            out.kty = "RSA";
            out.n = b64(bn_param(OSSL_PKEY_PARAM_RSA_N));
            out.e = b64(bn_param(OSSL_PKEY_PARAM_RSA_E));
            return out;
        }
        unsigned char point[1 + 2 * 48];
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        const std::size_t size = (length - 1) / 2;
        out.kty = "EC";
        out.crv = algorithm_ == JwsAlgorithm::ES256 ? "P-256" : "P-384";
        out.x = b64(base::ByteView(point + 1, size));
        out.y = b64(base::ByteView(point + 1 + size, size));
        return out;
    }

    // The JWS signature over `input`: raw r || s for ECDSA, PKCS#1 v1.5 for RSA.
    base::Bytes sign(std::string_view input) const {
        if (algorithm_ == JwsAlgorithm::RS256) return openssl_sign(input);
        return raw_ecdsa(openssl_sign(input), algorithm_ == JwsAlgorithm::ES256 ? 32 : 48);
    }

    // What OpenSSL signs: for ECDSA the DER Ecdsa-Sig-Value, a form a JWS must not carry.
    base::Bytes openssl_sign(std::string_view input) const {
        const EVP_MD* md = algorithm_ == JwsAlgorithm::ES384 ? EVP_sha384() : EVP_sha256();
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t length = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(input.data());
        if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1)
            throw std::runtime_error("signing failed");
        base::Bytes signature(length);
        if (EVP_DigestSign(ctx.get(), signature.data(), &length, data, input.size()) != 1)
            throw std::runtime_error("signing failed");
        signature.resize(length);  // ECDSA signatures vary in length
        return signature;
    }

    // A signed request body: the header members given (alg is added when absent) and the payload.
    std::string body(nlohmann::ordered_json header, std::string_view payload) const {
        if (!header.contains("alg")) header["alg"] = alg();
        const std::string protected_b64 = b64(header.dump());
        const std::string payload_b64 = b64(payload);
        return flat_body(protected_b64, payload_b64, b64(sign(protected_b64 + "." + payload_b64)));
    }

private:
    TestKey(JwsAlgorithm algorithm, EVP_PKEY* key) : algorithm_(algorithm), key_(key, EVP_PKEY_free) {}

    base::Bytes bn_param(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key_.get(), name, &bn);
        base::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }

    static base::Bytes raw_ecdsa(const base::Bytes& der, std::size_t size) {
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        base::Bytes out(2 * size);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(size));
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + size, static_cast<int>(size));
        ECDSA_SIG_free(sig);
        return out;
    }

    JwsAlgorithm algorithm_;
    std::shared_ptr<EVP_PKEY> key_;
};

// Requests signed by josepy with a key it makes itself; see josepy_sign.py.
struct JosepyRequest {
    std::string url;
    std::string nonce;
    std::string payload;
    std::optional<std::string> kid;  // absent: the key goes into the header
};
struct JosepySigned {
    nlohmann::json jwk;       // as josepy writes the public key
    std::string thumbprint;   // as josepy computes it
    std::vector<std::string> bodies;
};

inline JosepySigned josepy_sign(std::string_view alg, const std::vector<JosepyRequest>& requests) {
    nlohmann::json spec;
    spec["alg"] = alg;
    spec["requests"] = nlohmann::json::array();
    for (const JosepyRequest& r : requests) {
        nlohmann::json one{{"url", r.url}, {"nonce", r.nonce}, {"payload", r.payload}};
        if (r.kid) one["kid"] = *r.kid;
        spec["requests"].push_back(one);
    }
    const std::string script = std::string(DRELM_SOURCE_DIR) + "/acme/engine/testing/josepy_sign.py";
    const auto result = run_python(base::testing::shell_quote(script), spec.dump());
    if (!result.ok()) throw std::runtime_error("josepy signer failed: " + result.output);
    const nlohmann::json out = nlohmann::json::parse(result.output);
    JosepySigned signed_requests{out.at("jwk"), out.at("thumbprint").get<std::string>(), {}};
    for (const auto& body : out.at("requests")) signed_requests.bodies.push_back(body.dump());
    return signed_requests;
}

}  // namespace drelm::acme::engine::testing
