/*
 * Checks build_certs_only_pkcs7 from two sides: its exact bytes, and how other programs read them.
 * The first test feeds it filler bytes of chosen sizes and compares the whole bundle with a
 * hand-written header, the filler and the closing signerInfos. The second takes real certificates
 * from a list built once on first use, writes bundles into a scratch directory and compares what
 * openssl and python3 make of them with the certificates that went in. Both of those tools have to
 * be installed for it to pass, while certtool is used only where it is found.
 */
#include "core/cms/certs_only_pkcs7.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"

namespace drelm::core::cms {
namespace {

using algo::AlgorithmId;
using base::testing::run_command;
using base::testing::ScratchDir;

// Everything before the first certificate byte, and the signerInfos after the last.
struct LayoutCase {
    // Length in bytes of each filler certificate, in bundle order. An empty list stands for a
    // bundle without the certificates field.
    std::vector<std::size_t> certificate_sizes;
    // Hex of the expected start of the bundle, up to and including the length of the [0]
    // certificates field. Without certificates it is the whole bundle, its final 3100 being
    // signerInfos.
    std::string header_hex;
};

// The sizes sit on both sides of the points where a DER length grows. With 5 bytes the field is
// A005 and SignedData holds 3 + 2 + 13 + 7 + 2 = 27 bytes, hence 301B. At 127 the field length is
// still the single byte 7F, at 128 it becomes 8180, at 256 it becomes 820100. With 65535 bytes the
// field still fits two length bytes, but SignedData is 65535 + 4 + 20 = 65559 bytes and already
// needs three. The last size needs four.
TEST(CertsOnlyPkcs7, EveryLengthInItsShortestFormAndTheCertificatesCopiedInOrder) {
    const LayoutCase cases[] = {
        // No certificates: the certificates field is left out.
        {{}, "302306092A864886F70D010702A01630140201013100300B06092A864886F70D0107013100"},
        {{5}, "302A06092A864886F70D010702A01D301B0201013100300B06092A864886F70D010701A005"},
        {{127}, "3081A606092A864886F70D010702A081983081950201013100300B06092A864886F70D010701A07F"},
        {{128}, "3081A806092A864886F70D010702A0819A3081970201013100300B06092A864886F70D010701A08180"},
        {{256}, "3082012B06092A864886F70D010702A082011C308201180201013100300B06092A864886F70D010701A0820100"},
        {{65535}, "308301002C06092A864886F70D010702A08301001C30830100170201013100300B06092A864886F70D010701A082FFFF"},
        {{60000, 10000},
         "308301119E06092A864886F70D010702A08301118E30830111890201013100300B06092A864886F70D010701A083011170"},
        {{std::size_t{1} << 24},
         "30840100003106092A864886F70D010702A0840100002030840100001A0201013100300B06092A864886F70D010701A08401000000"},
    };
    for (const LayoutCase& c : cases) {
        // The first 16 hex digits, 8 bytes, already differ between the cases, so they are enough
        // to tell which one failed.
        SCOPED_TRACE(c.header_hex.substr(0, 16));
        std::vector<base::Bytes> certificates;
        base::Bytes contents;
        // The fill byte depends on the index: the 60000-byte certificate is all E0 and the
        // 10000-byte one all E1, so a swapped order would change the expected bytes.
        for (std::size_t i = 0; i < c.certificate_sizes.size(); ++i) {
            // Bytes that are no DER at all: the bundle copies them, never parses them.
            certificates.emplace_back(c.certificate_sizes[i], static_cast<std::uint8_t>(0xE0 + i));
            base::append(contents, certificates.back());
        }
        auto bundle = build_certs_only_pkcs7(certificates);
        ASSERT_TRUE(bundle) << bundle.error().to_string();
        base::Bytes expected = base::hex_decode(c.header_hex).value();
        // The header of the empty case already ends with the signerInfos 31 00, so adding it again
        // here would make the expected bundle two bytes too long.
        if (!certificates.empty()) {
            base::append(expected, contents);
            base::append(expected, base::Bytes{0x31, 0x00});
        }
        // The size goes first because it gives a readable failure. The contents are compared
        // inside EXPECT_TRUE, which keeps gtest from printing up to 16 MiB of bytes on a mismatch.
        ASSERT_EQ(bundle->size(), expected.size());
        EXPECT_TRUE(*bundle == expected);
    }
}

// One root certificate to create: its name and its key algorithm.
struct RealCa {
    std::string name;
    AlgorithmId algorithm;
};

// Real certificates of growing size, the SLH-DSA ones together over 65,535 bytes.
const std::vector<base::Bytes>& real_certificates() {
    // A function-local static, so the keys are generated once, on the first call, and later calls
    // get the same certificates. If the lambda throws, the static stays uninitialised and the next
    // call tries again.
    static const std::vector<base::Bytes> certificates = [] {
        // Set before the first init_root call, and left set after this function returns.
        algo::ALLOW_NON_FIPS_ALGORITHMS = true;
        const RealCa cas[] = {{"Bundle P-256", AlgorithmId::EcdsaP256},
                              {"Bundle RSA-4096", AlgorithmId::Rsa4096},
                              {"Bundle SLH-DSA-128s", AlgorithmId::SlhDsaSha2_128s},
                              {"Bundle SLH-DSA-192s", AlgorithmId::SlhDsaSha2_192s},
                              {"Bundle SLH-DSA-256s", AlgorithmId::SlhDsaSha2_256s},
                              {"Bundle SLH-DSA-256s bis", AlgorithmId::SlhDsaSha2_256s}};
        std::vector<base::Bytes> out;
        for (const RealCa& ca : cas) {
            auto created = cert::init_root(cert::CaParams::root(ca.name, ca.algorithm));
            // gtest's ASSERT macros need a function returning void, so a failed creation is
            // reported by throwing, which gtest records as a failure of the running test.
            if (!created) throw std::runtime_error(created.error().to_string());
            out.push_back(created->certificate_der);
        }
        return out;
    }();
    return certificates;
}

struct PeerCase {
    std::vector<std::size_t> picks;  // indexes into real_certificates(), in bundle order
    std::string certtool_count;      // the count line `certtool --p7-info` prints
};

TEST(CertsOnlyPkcs7, OpensslGnutlsAndPythonReadTheBundlesCertificatesInOrder) {
    const auto& all = real_certificates();
    // Index 2 is the first SLH-DSA entry. The two assertions below guard the premise of the cases:
    // the six-certificate bundle must need three-byte lengths, and the single certificate at index
    // 4 at least two-byte ones. Smaller certificates would leave those length forms untested
    // against the other tools.
    std::size_t slh_total = 0;
    for (std::size_t i = 2; i < all.size(); ++i) slh_total += all[i].size();
    ASSERT_GT(slh_total, 65535u);
    ASSERT_GT(all[4].size(), 256u);
    const PeerCase cases[] = {
        {{0}, "Number of certificates: 1"},
        {{1, 0}, "Number of certificates: 2"},
        {{4}, "Number of certificates: 1"},
        {{5, 4, 3, 2, 1, 0}, "Number of certificates: 6"},
    };
    // Probed once for all the cases. A missing certtool skips only its own check at the end of the
    // loop.
    const bool have_certtool = run_command("command -v certtool").ok();
    for (const PeerCase& c : cases) {
        std::vector<base::Bytes> certificates;
        // The order comes from the case, not from the list: picks {1, 0} puts the RSA certificate
        // before the P-256 one.
        for (std::size_t pick : c.picks) certificates.push_back(all[pick]);
        SCOPED_TRACE(certificates.size());
        const base::Bytes bundle = build_certs_only_pkcs7(certificates).value();
        ScratchDir dir;
        const std::string file = dir.write("bundle.p7c", bundle);
        std::string expected_pem;
        // Each certificate is converted to PEM on its own and the texts are joined in bundle
        // order. This is the reference for the printed bundle below, and also the chain file that
        // OpenSSL builds its own bundle from.
        for (std::size_t i = 0; i < certificates.size(); ++i) {
            const std::string one = dir.write(fmt::format("c{}.der", i), certificates[i]);
            const auto pem = run_command(fmt::format("openssl x509 -inform DER -in {} -out {}.pem", one,
                                                     dir.path(fmt::format("c{}", i))));
            ASSERT_TRUE(pem.ok()) << pem.output;
            expected_pem += dir.read_text(fmt::format("c{}.pem", i));
        }

        // With -print_certs, openssl writes subject and issuer lines and blank lines around each
        // PEM block. The grep drops them, so what is left should equal the joined PEM text. The
        // pipeline's exit status is that of grep, so the output is what gets checked.
        const auto printed = run_command(fmt::format(
            "openssl pkcs7 -inform DER -print_certs -in {} | grep -v -e '^subject=' -e '^issuer=' -e '^$'", file));
        EXPECT_EQ(printed.output, expected_pem);

        // OpenSSL's own certs-only bundle of the same chain: the same bytes.
        const std::string chain_file = dir.write("chain.pem", expected_pem);
        const auto theirs = run_command(
            fmt::format("openssl crl2pkcs7 -nocrl -certfile {} -outform DER -out {}", chain_file, dir.path("theirs.p7c")));
        ASSERT_TRUE(theirs.ok()) << theirs.output;
        EXPECT_TRUE(dir.read("theirs.p7c") == bundle);

        // python3-cryptography: the same certificates, in the same order. CertificateSet is a SET
        // OF, whose strict DER form would sort the certificates; the bundle keeps the chain order
        // that clients read it in, and cryptography warns about that (silenced here) as it reads.
        const auto python = run_command(
            "python3 -W ignore -c \"import sys; from cryptography.hazmat.primitives.serialization import pkcs7; "
            "from cryptography.hazmat.primitives.serialization import Encoding; "
            "certs = pkcs7.load_der_pkcs7_certificates(open(sys.argv[1], 'rb').read()); "
            "print(''.join(c.public_bytes(Encoding.DER).hex() for c in certs))\" " +
            file);
        // The script prints the hex of all certificates in one line, so a single comparison covers
        // both content and order. Python's hex() is lowercase, so hex_encode has to be lowercase
        // as well, and the added newline is the one print() writes.
        std::string expected_hex;
        for (const auto& certificate : certificates) expected_hex += base::hex_encode(certificate);
        EXPECT_EQ(python.output, expected_hex + "\n");

        // Only the exit status and the count line are checked here; content and order are covered
        // by the tools above.
        if (have_certtool) {
            const auto info = run_command(fmt::format("certtool --p7-info --inder --infile {}", file));
            EXPECT_EQ(info.status, 0) << info.output;
            EXPECT_NE(info.output.find(c.certtool_count), std::string::npos) << info.output;
        }
    }
}

}  // namespace
}  // namespace drelm::core::cms
