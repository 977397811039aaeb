/*
 * Turns an algorithm identifier, alone or with private key bytes, into a KeyPair built by one of
 * four families: ML-DSA, SLH-DSA, composite or classical. Generation passes the FIPS gate before a
 * family is called, while the loading functions here do not consult it. PEM input is unframed and
 * its label checked, then it joins the DER path unless it holds a traditional RSA or EC key.
 */
#include "core/algo/key_pair.hpp"

#include "core/algo/key_pair_families.hpp"
#include "core/algo/key_pem.hpp"
#include "core/der/pem.hpp"

namespace drelm::core::algo {

std::atomic<bool> ALLOW_NON_FIPS_ALGORITHMS{false};

namespace detail {

std::string public_key_pem(base::ByteView spki) { return der::pem_encode("PUBLIC KEY", spki, der::pem_lf); }

}  // namespace detail

namespace {

// One fixed text for every refused algorithm: callers name the algorithm in their own messages.
constexpr std::string_view kFipsRefusal =
    "algorithm not approved for key generation in FIPS mode (allowed: ECDSA P-256/P-384/P-521, "
    "RSA-3072/4096 with PKCS#1 v1.5 or PSS)";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

base::Result<std::unique_ptr<KeyPair>, CoreError> KeyPair::generate(AlgorithmId algorithm) {
    // An approved algorithm passes whatever the switch says. Refusing at this point means no
    // family has been asked for a key yet.
    if (!is_fips_approved(algorithm) && !ALLOW_NON_FIPS_ALGORITHMS.load())
        return base::Err(CoreError::fips_violation(std::string(kFipsRefusal)));
    if (is_ml_dsa(algorithm)) return detail::generate_ml_dsa(algorithm);
    if (is_slh_dsa(algorithm)) return detail::generate_slh_dsa(algorithm);
    if (is_composite(algorithm)) return detail::generate_composite(algorithm);
    // Whatever the three tests above miss counts as classical, so a new family needs its own test
    // before this line, and likewise in from_der.
    return detail::generate_classical(algorithm);
}

base::Result<std::unique_ptr<KeyPair>, CoreError> KeyPair::from_der(AlgorithmId algorithm, base::ByteView der) {
    if (is_ml_dsa(algorithm)) return detail::load_ml_dsa(algorithm, der);
    if (is_slh_dsa(algorithm)) return detail::load_slh_dsa(algorithm, der);
    if (is_composite(algorithm)) return detail::load_composite(algorithm, der);
    return detail::load_classical(algorithm, der);
}

base::Result<std::unique_ptr<KeyPair>, CoreError> KeyPair::from_pem(AlgorithmId algorithm, std::string_view pem) {
    auto block = DRELM_TRY(decode_private_key_pem(pem));
    const std::string& label = block.label;
    const base::SecretBytes& body = block.der;

    if (!contains(label, "PRIVATE KEY") && !contains(label, "SIGNING KEY"))
        return base::Err(CoreError::decoding("Invalid PEM tag: expected PRIVATE KEY, got " + label));
    // "ENCRYPTED PRIVATE KEY" also contains "PRIVATE KEY" and passes the check above, so it has to
    // be caught before the bytes reach a parser.
    if (contains(label, "ENCRYPTED"))
        return base::Err(CoreError::decoding("encrypted private keys are not supported"));
    // Keys written by other tools in the older per-algorithm forms.
    if ((label == "RSA PRIVATE KEY" && is_rsa(algorithm)) || (label == "EC PRIVATE KEY" && is_ecdsa(algorithm)))
        return detail::load_classical_traditional(algorithm, body.view());
    return from_der(algorithm, body.view());
}

}  // namespace drelm::core::algo
