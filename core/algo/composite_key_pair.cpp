// Composite ML-DSA + ECDSA key pairs. Both halves sign the same message, with no domain
// separator or combined digest: keys and signatures already issued in this form must keep
// verifying, and peers read it the same way.
//
//   private key: 4-byte big-endian length of the ML-DSA part, the ML-DSA part (seed or
//                expanded key), the ECDSA PKCS#8
//   public key:  SubjectPublicKeyInfo { composite identifier, BIT STRING { SEQUENCE-tagged
//                element holding the raw ML-DSA key followed by the ECDSA SubjectPublicKeyInfo } }
//   signature:   SEQUENCE { BIT STRING ML-DSA signature, BIT STRING ECDSA signature }

#include <string>

#include "core/algo/key_pair_families.hpp"
#include "core/algo/key_pem.hpp"
#include "core/algo/ml_dsa_key.hpp"
#include "core/algo/openssl_key.hpp"
#include "core/algo/pq_params.hpp"
#include "core/algo/spki.hpp"
#include "core/algo/verify.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::algo::detail {

namespace {

class CompositeKeyPair final : public KeyPair {
public:
    CompositeKeyPair(AlgorithmId algorithm, MlDsaKey ml_dsa, openssl::PkeyPtr ecdsa)
        : algorithm_(algorithm), ml_dsa_(std::move(ml_dsa)), ecdsa_(std::move(ecdsa)) {}

    AlgorithmId algorithm() const override { return algorithm_; }

    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const override {
        auto first = DRELM_TRY(ml_dsa_.sign(message));
        auto second = DRELM_TRY(openssl::sign(ecdsa_half(algorithm_), ecdsa_.get(), message));
        der::Writer w;
        w.sequence([&] {
            w.bit_string(first);
            w.bit_string(second);
        });
        auto out = std::move(w).finish();
        if (!out) return base::Err(CoreError::encoding(out.error().description()));
        return std::move(out).value();
    }

    base::Result<bool, CoreError> verify(base::ByteView message, base::ByteView signature) const override {
        auto bits = DRELM_TRY(public_key_bits());
        return verify_composite_signature(algorithm_, bits, message, signature);
    }

    base::Result<base::SecretBytes, CoreError> private_key_der() const override {
        base::SecretBytes first = ml_dsa_.private_bytes();
        auto second = DRELM_TRY(openssl::private_key_der(ecdsa_.get()));
        const auto n = static_cast<std::uint32_t>(first.size());
        base::SecretBytes out;
        out.resize(4);
        out[0] = static_cast<std::uint8_t>(n >> 24);
        out[1] = static_cast<std::uint8_t>(n >> 16);
        out[2] = static_cast<std::uint8_t>(n >> 8);
        out[3] = static_cast<std::uint8_t>(n);
        out.append(first.view());
        out.append(second.view());
        return out;
    }

    base::Result<base::SecretString, CoreError> private_key_pem() const override {
        auto der = DRELM_TRY(private_key_der());
        return encode_private_key_pem(kCompositeLabel, der);
    }

    base::Result<base::Bytes, CoreError> public_key_der() const override {
        auto bits = DRELM_TRY(public_key_bits());
        return write_spki(public_key_oid(algorithm_), bits);
    }

    base::Result<std::string, CoreError> public_key_pem() const override {
        auto der = DRELM_TRY(public_key_der());
        return detail::public_key_pem(der);
    }

    base::Bytes signature_algorithm_identifier() const override {
        return algo::signature_algorithm_identifier(algorithm_);
    }

private:
    // The subjectPublicKey bits: one SEQUENCE-tagged element of the two public keys.
    base::Result<base::Bytes, CoreError> public_key_bits() const {
        auto ecdsa_spki = DRELM_TRY(openssl::public_key_der(ecdsa_.get()));
        base::Bytes contents = ml_dsa_.public_key();
        base::append(contents, ecdsa_spki);
        return der::encode_element(der::tag::sequence, contents);
    }

    AlgorithmId algorithm_;
    MlDsaKey ml_dsa_;
    openssl::PkeyPtr ecdsa_;
};

}  // namespace

KeyPairResult generate_composite(AlgorithmId algorithm) {
    auto ml_dsa = DRELM_TRY(MlDsaKey::generate(ml_dsa_half(algorithm)));
    auto ecdsa = DRELM_TRY(openssl::generate(ecdsa_half(algorithm)));
    return std::unique_ptr<KeyPair>(std::make_unique<CompositeKeyPair>(algorithm, std::move(ml_dsa), std::move(ecdsa)));
}

KeyPairResult load_composite(AlgorithmId algorithm, base::ByteView der) {
    if (der.size() < 4) return base::Err(CoreError::decoding("composite private key too short"));
    const std::size_t first_size = (std::size_t{der[0]} << 24) | (std::size_t{der[1]} << 16) |
                                   (std::size_t{der[2]} << 8) | std::size_t{der[3]};
    if (first_size > der.size() - 4)
        return base::Err(CoreError::decoding("composite private key truncated: ML-DSA part of " +
                                             std::to_string(first_size) + " bytes announced, " +
                                             std::to_string(der.size() - 4) + " present"));
    auto ml_dsa = DRELM_TRY(MlDsaKey::load(ml_dsa_half(algorithm), der.subspan(4, first_size)));
    auto ecdsa = DRELM_TRY(openssl::load_private_key(ecdsa_half(algorithm), der.subspan(4 + first_size)));
    return std::unique_ptr<KeyPair>(std::make_unique<CompositeKeyPair>(algorithm, std::move(ml_dsa), std::move(ecdsa)));
}

}  // namespace drelm::core::algo::detail
