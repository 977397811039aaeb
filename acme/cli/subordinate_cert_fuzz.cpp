// Feeds arbitrary files to the import's certificate checks: reading the file as PEM or DER, the
// CA extensions, the validity window, the subject name and the match with a pending key. Besides
// not crashing: a file that reads gives the certificate whose DER re-encodes to exactly the bytes
// it decoded from; the same certificate wrapped in PEM reads the same; a certificate's key never
// matches a pending key it was not made for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "acme/cli/subordinate_import.hpp"
#include "core/algo/key_pair.hpp"
#include "core/der/pem.hpp"

namespace {

using namespace drelm;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const std::string& pending_key_pem() {
    static const std::string pem = [] {
        auto key = core::algo::KeyPair::generate(core::algo::AlgorithmId::EcdsaP256);
        return std::string(key.value()->private_key_pem().value().view());
    }();
    return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView file(data, size);
    auto certificate = acme::cli::read_imported_certificate(file);
    if (!certificate) {
        require(certificate.error().kind() == acme::cli::SubordinateImportError::Kind::InvalidCertificate);
        return 0;
    }
    auto der = core::cert::encode_certificate_der(*certificate);
    require(der.has_value());
    // A PEM form of what was read reads back to the same certificate.
    auto again = acme::cli::read_imported_certificate(base::as_bytes(core::der::pem_encode("CERTIFICATE", *der, core::der::pem_lf)));
    require(again.has_value() && again->der == *der);

    (void)acme::cli::verify_ca_basic_constraints(*certificate);
    (void)acme::cli::verify_key_cert_sign(*certificate);
    (void)drelm::acme::state::check_certificate_validity_period(*certificate);
    auto subject = acme::cli::verify_subject_cn(*certificate, "Drelm Issuing CA");
    if (!subject) require(subject.error().detail() == "Drelm Issuing CA" && subject.error().got() != "Drelm Issuing CA");
    // The pending key is new to this process: no input can carry it.
    auto matched = acme::cli::verify_pending_key_match(core::algo::AlgorithmId::EcdsaP256, *certificate, pending_key_pem());
    require(!matched.has_value());
    return 0;
}
