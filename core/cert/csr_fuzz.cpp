// Fuzz target: arbitrary bytes as a certificate request and as a certificate. Decoding must
// refuse or accept without crashing; whatever decodes is read the way callers read it.

#include <cstddef>
#include <cstdint>

#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drelm::core::cert;
    const drelm::base::ByteView input(data, size);
    auto request = CertificationRequest::from_der(input);
    if (request.has_value()) {
        (void)subject_common_name(request->info.subject);
        (void)csr_san_dns_names(request.value());
        (void)request->encode_info();
        (void)verify_csr_signature(request.value());
    }
    auto certificate = decode_certificate_der(input);
    if (certificate.has_value()) {
        (void)certificate_key_identifier(certificate.value());
        (void)public_key_bits(certificate->public_key_info);
        (void)SubjectName::from_x509_name(certificate->subject_der);
    }
    return 0;
}
