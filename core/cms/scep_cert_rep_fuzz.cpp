// Walks arbitrary bodies through the reading of a CertRep as a SCEP requester receives it: the
// ContentInfo, the SignedData, the signature check under the CA's certificates, the SCEP
// attributes and the decryption of a SUCCESS envelope. Every fault is InvalidCms; a reply that
// passes answers the transaction it was read against.

#include <cstddef>
#include <cstdint>

#include "core/cms/scep_client.hpp"

namespace cms = drelm::core::cms;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const cms::ScepRequester& requester() {
    static const auto made = cms::ScepRequester::generate().value();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const drelm::base::ByteView body(data, size);
    // The requester's own certificate stands in for the CA's: a reply must be signed by it.
    static const cms::ScepCaCertificates ca{requester().certificate_der(), {}, requester().certificate_der(), "CN=fuzz"};
    static const drelm::base::Bytes nonce(16, 0x5A);
    const cms::CertRepExpectation expected{&ca, "FUZZ-1", nonce};
    auto reply = cms::read_cert_rep(body, expected, requester());
    if (!reply) {
        require(reply.error().kind() == cms::ScepError::Kind::InvalidCms);
        return 0;
    }
    require(reply->transaction_id == "FUZZ-1");
    require(reply->pki_status == "0" || reply->pki_status == "2" || reply->pki_status == "3");
    require(reply->pki_status != "0" || !reply->certificates.empty());
    return 0;
}
