// Walks arbitrary GetCACert bodies through both readers: one DER certificate, and a certs-only
// PKCS#7 bundle with its CA found among RA certificates. What they accept holds together: the
// envelope goes to the CA or to one of the other certificates.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/cms/scep_client.hpp"

namespace cms = drelm::core::cms;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check(const cms::ScepCaCertificates& certificates) {
    require(!certificates.ca.empty());
    require(certificates.encryption == certificates.ca ||
            std::find(certificates.others.begin(), certificates.others.end(), certificates.encryption) !=
                certificates.others.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const drelm::base::ByteView body(data, size);
    if (auto one = cms::read_ca_certificate(body)) {
        check(*one);
        require(one->others.empty());
    }
    if (auto bundle = cms::read_ca_ra_bundle(body)) check(*bundle);
    return 0;
}
