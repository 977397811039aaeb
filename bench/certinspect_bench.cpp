// Inspection and rendering of one TLS server certificate, against OpenSSL's own parse and text
// dump of the same bytes as the reference.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "certinspect/inspect.hpp"
#include "certinspect/report.hpp"
#include "certinspect/test_certificates.hpp"

namespace {

using namespace drelm::certinspect;

// The lambda runs on the first call and its result stays in the static, so all three benchmarks
// read the same bytes. Each of them calls this before its loop, which keeps building the
// certificate out of the timing.
const drelm::base::Bytes& server_certificate() {
    static const drelm::base::Bytes der = [] {
        testing::CertSpec spec;
        spec.subject = {{"C", "US"}, {"O", "Example"}, {"CN", "www.example.com"}};
        spec.issuer = std::vector<std::pair<std::string, std::string>>{{"C", "US"}, {"O", "Example CA"}, {"CN", "Issuing CA"}};
        spec.extensions = {
            testing::conf("basicConstraints", "critical,CA:FALSE"),
            testing::conf("keyUsage", "critical,digitalSignature"),
            testing::conf("extendedKeyUsage", "serverAuth,clientAuth"),
            testing::conf("subjectAltName", "DNS:www.example.com,DNS:example.com,IP:192.0.2.1"),
            testing::conf("subjectKeyIdentifier", "hash"),
            testing::conf("authorityInfoAccess", "OCSP;URI:http://ocsp.example.com,caIssuers;URI:http://ca.example.com/ca.crt"),
            testing::conf("crlDistributionPoints", "URI:http://crl.example.com/ca.crl"),
            testing::raw("2.5.29.32", testing::der_of([](auto& w) {
                             // The outer sequence is the list of policies, the inner one a single
                             // policy that holds just its identifier, without qualifiers.
                             w.sequence([&] { w.sequence([&] { w.oid("2.23.140.1.2.1"); }); });
                         })),
        };
        return testing::make_certificate(spec);
    }();
    return der;
}

void BM_OpensslParseAndPrint(benchmark::State& state) {
    const auto& der = server_certificate();
    for (auto _ : state) {
        // d2i_X509 moves the pointer it is given past the bytes it parsed, so each iteration
        // starts from a fresh one.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        BIO* bio = BIO_new(BIO_s_mem());
        X509_print_ex(bio, x, 0, 0);
        // Reading the count keeps the dump in use; BIO_free then releases the text with the BIO.
        benchmark::DoNotOptimize(BIO_number_written(bio));
        BIO_free(bio);
        X509_free(x);
    }
}
BENCHMARK(BM_OpensslParseAndPrint);

void BM_Inspect(benchmark::State& state) {
    const auto& der = server_certificate();
    // Built outside the loop, so lookups are timed but filling the registry is not.
    OidNameRegistry names;
    for (auto _ : state) benchmark::DoNotOptimize(inspect_certificate(der, names));
}
BENCHMARK(BM_Inspect);

void BM_InspectAndRender(benchmark::State& state) {
    const auto& der = server_certificate();
    OidNameRegistry names;
    ReportOptions options;
    // Read once, so every iteration renders against the same instant.
    options.now = drelm::base::UtcTime::now();
    // The options hold a pointer, so the registry must outlive them.
    options.names = &names;
    for (auto _ : state) {
        // Inspection is repeated inside the loop; subtract BM_Inspect to get the cost of
        // rendering.
        auto cert = inspect_certificate(der, names);
        benchmark::DoNotOptimize(render_certificate_text(*cert, options));
    }
}
BENCHMARK(BM_InspectAndRender);

}  // namespace
