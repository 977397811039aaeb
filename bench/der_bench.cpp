// DER codec throughput on the largest structure the system builds: a CRL with 100,000 revoked
// entries. Writing and reading are set against OpenSSL parsing the same CertificateList
// (d2i_X509_CRL) and encoding it again (i2d_X509_CRL) in the same process.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include "core/der/reader.hpp"
#include "core/der/writer.hpp"

namespace der = drelm::core::der;
namespace base = drelm::base;

namespace {

// Must stay within 2^24, as build_crl puts the index into three serial bytes.
constexpr std::size_t entries = 100'000;

base::UtcTime at(std::int64_t year) { return base::from_civil({year, 1, 1, 0, 0, 0, 0}).value(); }

// A CertificateList with a placeholder signature: OpenSSL parses it without verifying.
base::Bytes build_crl() {
    der::Writer w;
    // Twenty bytes whose first, 0x3A, has its top bit clear, so DER needs no leading zero to keep
    // the number positive.
    base::Bytes serial(20, 0x3A);
    base::Bytes signature(64, 0x11);
    // Used twice, inside the signed part and again beside the signature, because X.509 requires
    // the two algorithm identifiers to agree.
    auto algorithm = [&] { w.sequence([&] { w.oid("1.2.840.10045.4.3.2"); }); };
    w.sequence([&] {
        w.sequence([&] {
            // Version numbers count from zero, so 1 means v2, the version that allows the entry
            // extensions written below.
            w.integer(std::uint64_t{1});
            algorithm();
            w.sequence([&] {
                w.set_of([&] {
                    w.sequence([&] {
                        w.oid("2.5.4.3");
                        w.utf8_string("Bench Issuing CA");
                    });
                });
            });
            w.time(at(2024));
            w.time(at(2024) + std::chrono::hours(24 * 7));
            w.sequence([&] {
                for (std::size_t i = 0; i < entries; ++i) {
                    // The index goes big-endian into the last three bytes, which keeps the serials
                    // distinct: the last entry, 99,999 or 0x01869F, ends in 01 86 9F.
                    serial[17] = static_cast<std::uint8_t>(i >> 16);
                    serial[18] = static_cast<std::uint8_t>(i >> 8);
                    serial[19] = static_cast<std::uint8_t>(i);
                    w.sequence([&] {
                        w.integer_unsigned(serial);
                        w.time(at(2023));
                        w.sequence([&] {
                            w.sequence([&] {
                                w.oid("2.5.29.21");
                                // The extension's value is itself DER: an ENUMERATED of one byte
                                // with value 1, the reason code for key compromise.
                                w.octet_string(base::Bytes{0x0A, 0x01, 0x01});
                            });
                        });
                    });
                }
            });
        });
        algorithm();
        w.bit_string(signature);
    });
    return std::move(w).finish().value();
}

// Kept after the first build, so the reading benchmarks and the byte counts use one and the same
// CRL.
const base::Bytes& crl() {
    static const base::Bytes bytes = build_crl();
    return bytes;
}

void BM_WriteCrl(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_crl());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crl().size()));
}

// Each read consumes one element, so the calls must follow the order in which build_crl writes:
// version, algorithm, issuer, two times, then the revoked entries. The outer algorithm and
// signature stay unread in list; expect_end on top checks only that nothing follows the outermost
// sequence.
base::Result<std::size_t, der::DerError> read_crl(base::ByteView input) {
    der::Reader top(input);
    auto list = DRELM_TRY(top.read_sequence());
    auto tbs = DRELM_TRY(list.read_sequence());
    DRELM_TRY(tbs.read_u64());
    DRELM_TRY(tbs.read_sequence());
    DRELM_TRY(tbs.read_sequence());
    DRELM_TRY(tbs.read_time());
    DRELM_TRY(tbs.read_time());
    auto revoked = DRELM_TRY(tbs.read_sequence());
    std::size_t count = 0;
    while (!revoked.empty()) {
        auto entry = DRELM_TRY(revoked.read_sequence());
        DRELM_TRY(entry.read_integer_bytes());
        DRELM_TRY(entry.read_time());
        auto extensions = DRELM_TRY(entry.read_sequence());
        // One extension per entry is assumed, with no critical flag between its OID and its value,
        // as build_crl writes it.
        auto reason = DRELM_TRY(extensions.read_sequence());
        DRELM_TRY(reason.read_oid());
        DRELM_TRY(reason.read_octet_string());
        ++count;
    }
    DRELM_TRY_VOID(top.expect_end());
    return count;
}

void BM_ReadCrl(benchmark::State& state) {
    for (auto _ : state) {
        auto count = read_crl(crl());
        // Comparing the count ensures that a read which stopped early is not reported as a fast
        // one.
        if (!count || *count != entries) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crl().size()));
}

void BM_ValidateTree(benchmark::State& state) {
    for (auto _ : state) {
        if (!der::validate_tree(crl())) state.SkipWithError("validation failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crl().size()));
}

void BM_OpenSslParseCrl(benchmark::State& state) {
    for (auto _ : state) {
        // Reset in each iteration, since d2i_X509_CRL advances the pointer past the CRL.
        const unsigned char* p = crl().data();
        X509_CRL* parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl().size()));
        if (parsed == nullptr) state.SkipWithError("OpenSSL refused the CRL");
        benchmark::DoNotOptimize(parsed);
        X509_CRL_free(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crl().size()));
}

void BM_OpenSslEncodeCrl(benchmark::State& state) {
    // Parsed once before the loop, so that only encoding is timed.
    const unsigned char* p = crl().data();
    X509_CRL* parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl().size()));
    if (parsed == nullptr) {
        state.SkipWithError("OpenSSL refused the CRL");
        return;
    }
    for (auto _ : state) {
        // Null makes OpenSSL allocate the output buffer, which is why each iteration frees it. A
        // pointer left from the previous round would be taken as a buffer to write into.
        unsigned char* out = nullptr;
        // An ordinary encode could copy the bytes saved by the parse, and the loop would then time
        // a copy instead of an encoding.
        int n = i2d_re_X509_CRL_tbs(parsed, &out);  // re-encodes the modified-marked TBS
        benchmark::DoNotOptimize(n);
        OPENSSL_free(out);
    }
    X509_CRL_free(parsed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crl().size()));
}

}  // namespace

// Milliseconds suit runs that each walk or write all 100,000 entries.
BENCHMARK(BM_WriteCrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslParseCrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncodeCrl)->Unit(benchmark::kMillisecond);
