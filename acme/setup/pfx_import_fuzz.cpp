// Feeds arbitrary files to the PKCS#12 import with a fixed password: the PKCS#12 parse, the choice
// of the key and its chain, the key check and the algorithm detection. A changed byte almost
// always breaks the file's MAC, so every input that decodes as PKCS#12 is also tried once more
// with its MAC made again under the password: that copy reaches the bags (and, in files written
// without encryption, the certificates and keys themselves).
// Besides not crashing: every failure is one of the operator's messages; a CA that comes out has
// a certificate our decoder reads, one of the five signing algorithms, a key that loads as that
// algorithm, and parents that OpenSSL reads as certificates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "acme/setup/pfx_import.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/certificate.hpp"

namespace {

using namespace drelm;
using core::algo::AlgorithmId;

constexpr const char* kPassword = "fuzz";

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
    for (const auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

void check(std::span<const std::uint8_t> pfx) {
    auto ca = acme::setup::read_pfx_ca(pfx, kPassword);
    if (!ca) {
        require(starts_with_any(ca.error(), {"Failed to parse PKCS#12: ", "No private key chain found in PFX",
                                             "No certificates found in PFX", "Failed to parse certificate from PFX: ",
                                             "Unsupported key algorithm: ", "Unsupported EC curve: ",
                                             "Private key in PFX does not match its certificate",
                                             "Certificate in PFX is not a CA certificate"}));
        return;
    }
    require(ca->algorithm == AlgorithmId::EcdsaP256 || ca->algorithm == AlgorithmId::EcdsaP384 ||
            ca->algorithm == AlgorithmId::Rsa2048 || ca->algorithm == AlgorithmId::Rsa3072 ||
            ca->algorithm == AlgorithmId::Rsa4096);
    require(core::cert::decode_certificate_der(ca->certificate_der).has_value());
    // The key layer may refuse an RSA key below its sizes; an EC key it always takes.
    auto key = core::algo::KeyPair::from_der(ca->algorithm, ca->private_key_der.view());
    require(key.has_value() || core::algo::is_rsa(ca->algorithm));
    for (const auto& parent : ca->parents_der) {
        const unsigned char* cursor = parent.data();
        X509* read = d2i_X509(nullptr, &cursor, static_cast<long>(parent.size()));
        require(read != nullptr);
        X509_free(read);
    }
}

// The input decoded as PKCS#12, its MAC made again under the password (a fixed salt and one
// iteration, so a run repeats), and encoded again; nothing when it does not decode.
std::vector<std::uint8_t> with_fresh_mac(std::span<const std::uint8_t> input) {
    const unsigned char* cursor = input.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(input.size()));
    std::vector<std::uint8_t> out;
    static unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char* encoded = nullptr;
    int length = 0;
    if (p12 != nullptr && PKCS12_set_mac(p12, kPassword, -1, salt, sizeof salt, 1, EVP_sha256()) == 1 &&
        (length = i2d_PKCS12(p12, &encoded)) > 0)
        out.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    PKCS12_free(p12);
    ERR_clear_error();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check(input);
    const auto remade = with_fresh_mac(input);
    if (!remade.empty()) check(remade);
    return 0;
}
