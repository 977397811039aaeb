#include "core/der/pem.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::der {
namespace {

std::vector<std::string> split_lines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto next = text.find(end, pos);
        if (next == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, next - pos));
        pos = next + end.size();
    }
    return lines;
}

base::Bytes counting_bytes(std::size_t n) {
    base::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

TEST(PemEncode, LinesOfSixtyFourWithTheRequestedLineEnds) {
    struct Case {
        std::size_t size;
        PemOptions options;
        std::size_t body_lines;
    };
    const Case cases[] = {
        {48, pem_crl, 1},     // exactly one full line
        {47, pem_crlf, 1},    // one short line
        {49, pem_lf, 2},      // one byte over a line
        {96, pem_crlf, 2},
        {1000, pem_crl, 21},  // 1336 characters
        {0, pem_lf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto der = counting_bytes(c.size);
        auto pem = pem_encode("X509 CRL", der, c.options);
        std::string end = c.options.line_end == LineEnd::CrLf ? "\r\n" : "\n";
        EXPECT_EQ(pem.ends_with(end), c.options.line_end_after_end);
        if (c.options.line_end == LineEnd::Lf) {
            EXPECT_EQ(pem.find('\r'), std::string::npos);
        }
        auto lines = split_lines(pem, end);
        ASSERT_EQ(lines.size(), c.body_lines + 2);
        EXPECT_EQ(lines.front(), "-----BEGIN X509 CRL-----");
        EXPECT_EQ(lines.back(), "-----END X509 CRL-----");
        std::string body;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            if (i + 2 < lines.size()) {
                EXPECT_EQ(lines[i].size(), 64u);
            }
            EXPECT_LE(lines[i].size(), 64u);
            EXPECT_EQ(lines[i].find('\n'), std::string::npos);
            body += lines[i];
        }
        EXPECT_EQ(body, base::base64_encode(der));
        auto decoded = pem_decode(pem, "X509 CRL");
        if (c.size == 0) {
            EXPECT_EQ(decoded.error().kind(), PemError::Kind::EmptyBody);
        } else {
            EXPECT_EQ(decoded.value(), der);
        }
    }
}

TEST(PemEncode, CrlOfFortyEightBytesIsExactlyThreeLines) {
    auto pem = pem_encode("X509 CRL", counting_bytes(48), pem_crl);
    EXPECT_EQ(pem, "-----BEGIN X509 CRL-----\n" + base::base64_encode(counting_bytes(48)) + "\n-----END X509 CRL-----");
    EXPECT_EQ(pem_body(counting_bytes(100), pem_crl).find('\n'), 64u);
    // Width 0 puts the whole body on one line.
    auto one_line = pem_encode("CERTIFICATE REQUEST", counting_bytes(200), {LineEnd::Lf, true, 0});
    EXPECT_EQ(split_lines(one_line, "\n").size(), 3u);
}

// A real certificate from the openssl command line, made once for the PEM tests.
class PemWithOpenSsl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<base::testing::ScratchDir>("drelm_pem");
        ok_ = base::testing::run_command("cd " + dir_->path().string() +
                                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
                                         "'/CN=pem test/O=Example' -days 30 -keyout key.pem -out cert.pem"
                                         " && openssl x509 -in cert.pem -outform DER -out cert.der")
                  .ok();
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string read(const std::string& name) { return dir_->read_text(name); }
    static void write(const std::string& name, const std::string& text) { dir_->write(name, text); }

    static inline std::unique_ptr<base::testing::ScratchDir> dir_;
    static inline bool ok_ = false;
};

TEST_F(PemWithOpenSsl, DecodesOpenSslOutputAndOpenSslReadsOurs) {
    ASSERT_TRUE(ok_);
    auto pem = read("cert.pem");
    auto der = base::to_bytes(read("cert.der"));
    auto decoded = pem_decode(pem, "CERTIFICATE");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, der);
    // OpenSSL writes 64-character lines ended by LF: the same text as ours.
    EXPECT_EQ(pem_encode("CERTIFICATE", der, pem_lf), pem);
    // The whole certificate is strict DER to our reader.
    auto tree = validate_tree(der);
    EXPECT_TRUE(tree.has_value()) << tree.error().to_string();

    write("ours.pem", pem_encode("CERTIFICATE", der, pem_crlf));
    const auto back = base::testing::run_command("openssl x509 -in " + dir_->path("ours.pem") + " -outform DER -out " +
                                                 dir_->path("back.der"));
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(base::to_bytes(read("back.der")), der);

    // The private key decodes as a block; its label is the caller's to check.
    auto key = pem_decode(read("key.pem"));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->label, "PRIVATE KEY");
}

TEST_F(PemWithOpenSsl, BundlesKeepTheirOrderAndSkipExplanatoryText) {
    ASSERT_TRUE(ok_);
    auto der = base::to_bytes(read("cert.der"));
    auto other = counting_bytes(70);
    std::string bundle = "subject=CN = pem test\n" + pem_encode("CERTIFICATE", der, pem_crlf) + "\nissuer: x\n" +
                         pem_encode("X509 CRL", other, pem_crl);
    auto blocks = pem_decode_all(bundle);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().to_string();
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].label, "CERTIFICATE");
    EXPECT_EQ((*blocks)[0].der, der);
    EXPECT_EQ((*blocks)[1].label, "X509 CRL");
    EXPECT_EQ((*blocks)[1].der, other);
    EXPECT_EQ(pem_decode(bundle).value().der, der);

    // A faulty later block spoils the bundle but not the first block.
    auto spoiled = bundle + "\n-----BEGIN CERTIFICATE-----\nAAAA\n";
    EXPECT_EQ(pem_decode_all(spoiled).error().kind(), PemError::Kind::MissingEnd);
    EXPECT_TRUE(pem_decode(spoiled).has_value());
}

TEST(PemDecode, RefusesMalformedBlocks) {
    const std::string body = base::base64_encode(counting_bytes(10));  // "AAcOFRwjKjE4Pw==" style
    struct Case {
        const char* name;
        std::string text;
        PemError::Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        {"no block", "just text\n", PemError::Kind::NoBlock, "no PEM BEGIN line found"},
        {"empty text", "", PemError::Kind::NoBlock, "no PEM BEGIN line found"},
        {"four closing dashes", "-----BEGIN CERTIFICATE----\n" + body + "\n-----END CERTIFICATE-----\n",
         PemError::Kind::MalformedLine, "malformed PEM boundary line \"-----BEGIN CERTIFICATE----\""},
        {"blank after BEGIN line", "-----BEGIN CERTIFICATE----- \n" + body + "\n-----END CERTIFICATE-----\n",
         PemError::Kind::MalformedLine, "malformed PEM boundary line \"-----BEGIN CERTIFICATE----- \""},
        {"label with a double blank", "-----BEGIN X509  CRL-----\n" + body + "\n-----END X509  CRL-----\n",
         PemError::Kind::BadLabel, "invalid PEM label \"X509  CRL\""},
        {"label with a tab", "-----BEGIN X509\tCRL-----\n" + body + "\n-----END X509\tCRL-----\n",
         PemError::Kind::BadLabel, "invalid PEM label \"X509\tCRL\""},
        {"END label differs", "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END X509 CRL-----\n",
         PemError::Kind::LabelMismatch, "END label X509 CRL does not match BEGIN label CERTIFICATE"},
        {"no END line", "-----BEGIN CERTIFICATE-----\n" + body + "\n", PemError::Kind::MissingEnd,
         "missing END line for CERTIFICATE"},
        {"BEGIN inside a block",
         "-----BEGIN CERTIFICATE-----\n" + body + "\n-----BEGIN CERTIFICATE-----\n" + body +
             "\n-----END CERTIFICATE-----\n",
         PemError::Kind::MissingEnd, "missing END line for CERTIFICATE"},
        {"END without BEGIN", "-----END CERTIFICATE-----\n", PemError::Kind::MalformedLine,
         "PEM END line without BEGIN line"},
        {"character outside Base64", "-----BEGIN CERTIFICATE-----\nAAAA*AAA\n-----END CERTIFICATE-----\n",
         PemError::Kind::BadBase64, ""},
        {"padding in the middle", "-----BEGIN CERTIFICATE-----\nAA==\nAAAA\n-----END CERTIFICATE-----\n",
         PemError::Kind::BadBase64, ""},
        {"non-canonical last character", "-----BEGIN CERTIFICATE-----\nAB==\n-----END CERTIFICATE-----\n",
         PemError::Kind::BadBase64, ""},
        {"blank inside a line", "-----BEGIN CERTIFICATE-----\nAAAA AAAA\n-----END CERTIFICATE-----\n",
         PemError::Kind::BadBase64, ""},
        {"empty line inside", "-----BEGIN CERTIFICATE-----\nAAAA\n\nAAAA\n-----END CERTIFICATE-----\n",
         PemError::Kind::BadBase64, "empty line inside PEM block CERTIFICATE"},
        {"no body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", PemError::Kind::EmptyBody,
         "PEM block CERTIFICATE is empty"},
        {"legacy encrypted key",
         "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\n" + body +
             "\n-----END EC PRIVATE KEY-----\n",
         PemError::Kind::Headers, "encrypted PEM block EC PRIVATE KEY is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = pem_decode(c.text);
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(block.error().kind(), c.kind);
        if (!c.detail.empty()) {
            EXPECT_EQ(block.error().detail(), c.detail);
        }
        EXPECT_EQ(block.error().to_string(), "PEM parse error: " + block.error().detail());
        EXPECT_FALSE(pem_decode_all(c.text).has_value());
    }
}

TEST(PemDecode, LineEndsMayBeCrLfOrLfAndTheLastMayBeMissing) {
    auto der = counting_bytes(100);
    for (const auto& options : {pem_crlf, pem_crl, pem_lf}) {
        auto pem = pem_encode("CERTIFICATE", der, options);
        EXPECT_EQ(pem_decode(pem, "CERTIFICATE").value(), der);
    }
    // Lines of other widths than 64 are taken (one-line bodies from other peers).
    auto one_line = pem_encode("CERTIFICATE REQUEST", der, {LineEnd::Lf, false, 0});
    EXPECT_EQ(pem_decode(one_line, "CERTIFICATE REQUEST").value(), der);
}

TEST(PemDecode, WrongLabelNamesTheLabelFound) {
    auto pem = pem_encode("X509 CERTIFICATE", counting_bytes(20), pem_crlf);
    auto der = pem_decode(pem, "CERTIFICATE");
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().kind(), PemError::Kind::WrongLabel);
    EXPECT_EQ(der.error().label(), "X509 CERTIFICATE");
    EXPECT_EQ(der.error().to_string(), "PEM parse error: expected label CERTIFICATE, got X509 CERTIFICATE");
    // Labels compare as bytes.
    auto lower = pem_encode("certificate", counting_bytes(20), pem_crlf);
    EXPECT_EQ(pem_decode(lower, "CERTIFICATE").error().label(), "certificate");
}

TEST(PemLabel, FollowsTheRfc7468Grammar) {
    for (const char* good : {"CERTIFICATE", "X509 CRL", "ENCRYPTED PRIVATE KEY", "ML-DSA-65 PRIVATE KEY", "a", "A.B"})
        EXPECT_TRUE(is_valid_pem_label(good)) << good;
    for (const char* bad : {"", " CERT", "CERT ", "X  Y", "-X", "X-", "X--Y", "X- Y", "X\tY", "CAF\xC3\xA9"})
        EXPECT_FALSE(is_valid_pem_label(bad)) << bad;
}

}  // namespace
}  // namespace drelm::core::der
