#include "core/cms/certs_only_pkcs7.hpp"

#include "core/der/writer.hpp"

namespace drelm::core::cms {
namespace {

constexpr std::string_view kIdSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kIdData = "1.2.840.113549.1.7.1";

}  // namespace

base::Result<base::Bytes, der::DerError> build_certs_only_pkcs7(const std::vector<base::Bytes>& certificates) {
    std::size_t total = 64;
    for (const base::Bytes& certificate : certificates) total += certificate.size();
    der::Writer w(total);
    w.sequence([&](der::Writer& w) {
        w.oid(kIdSignedData);
        w.explicit_tag(0, [&](der::Writer& w) {
            w.sequence([&](der::Writer& w) {
                w.integer(1);
                w.set([](der::Writer&) {});                               // digestAlgorithms
                w.sequence([](der::Writer& w) { w.oid(kIdData); });       // encapContentInfo, no content
                if (!certificates.empty()) {
                    // [0] IMPLICIT CertificateSet: the certificates as given, in the given order
                    // (not put into SET OF order, as bundles are read as a chain from the front).
                    w.constructed(der::Tag::context(0, true), [&](der::Writer& w) {
                        for (const base::Bytes& certificate : certificates) w.raw(certificate);
                    });
                }
                w.set([](der::Writer&) {});  // signerInfos
            });
        });
    });
    return std::move(w).finish();
}

}  // namespace drelm::core::cms
