#include "core/algo/key_pem.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/der/pem.hpp"

namespace drelm::core::algo {
namespace {

base::SecretBytes pattern(std::size_t size) {
    base::SecretBytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return out;
}

TEST(KeyPemTest, RoundTripsAndMatchesTheGeneralCodec) {
    // Every remainder of the length modulo 3, and bodies of one line, exactly a line, several.
    for (std::size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 50u, 121u, 2560u}) {
        SCOPED_TRACE(size);
        const base::SecretBytes der = pattern(size);
        const base::SecretString pem = encode_private_key_pem("PRIVATE KEY", der);
        // The general codec reads the same text as the same bytes.
        auto general = der::pem_decode(pem.view(), "PRIVATE KEY");
        ASSERT_TRUE(general) << general.error().to_string();
        EXPECT_TRUE(std::equal(general->begin(), general->end(), der.view().begin(), der.view().end()));
        EXPECT_EQ(pem.view(), der::pem_encode("PRIVATE KEY", der.view(), der::pem_lf));

        auto back = decode_private_key_pem(pem.view());
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(back->label, "PRIVATE KEY");
        EXPECT_TRUE(std::equal(back->der.view().begin(), back->der.view().end(), der.view().begin(), der.view().end()));
    }
}

TEST(KeyPemTest, ReadsWhatOtherWritersProduce) {
    const std::string body = "-----BEGIN EC PRIVATE KEY-----\r\nAAEC\r\nAw==\r\n-----END EC PRIVATE KEY-----\r\n";
    auto pem = decode_private_key_pem("Explanatory text\n" + body + "and after");
    ASSERT_TRUE(pem) << pem.error().to_string();
    EXPECT_EQ(pem->label, "EC PRIVATE KEY");
    EXPECT_EQ(base::Bytes(pem->der.view().begin(), pem->der.view().end()), (base::Bytes{0, 1, 2, 3}));
}

TEST(KeyPemTest, Refusals) {
    struct Case {
        const char* what;
        std::string text;
        CoreError error;
    };
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
    const std::string end = "-----END PRIVATE KEY-----\n";
    const Case cases[] = {
        {"no block", "hello\n", CoreError::invalid_pem("no PEM block found")},
        {"empty text", "", CoreError::invalid_pem("no PEM block found")},
        {"BEGIN line without dashes", "-----BEGIN PRIVATE KEY\nAAEC\n" + end, CoreError::invalid_pem("malformed BEGIN line")},
        {"no END line", begin + "AAEC\n", CoreError::invalid_pem("missing END line for PRIVATE KEY")},
        {"END of another label", begin + "AAEC\n-----END CERTIFICATE-----\n",
         CoreError::invalid_pem("missing END line for PRIVATE KEY")},
        {"empty body", begin + end, CoreError::invalid_pem("PEM block PRIVATE KEY is empty")},
        {"bad character", begin + "AA*C\n" + end, CoreError::invalid_pem("invalid Base64 in PEM block PRIVATE KEY")},
        {"missing padding", begin + "AAE\n" + end, CoreError::invalid_pem("invalid Base64 in PEM block PRIVATE KEY")},
        {"one symbol left over", begin + "AAECA\n" + end, CoreError::invalid_pem("invalid Base64 in PEM block PRIVATE KEY")},
        {"data after padding", begin + "AA==\nAAEC\n" + end, CoreError::invalid_pem("invalid Base64 in PEM block PRIVATE KEY")},
        {"headers", begin + "Comment: hello\nAAEC\n" + end,
         CoreError::invalid_pem("PEM headers in PRIVATE KEY are not supported")},
        {"encrypted legacy block", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nAAEC\n"
         "-----END RSA PRIVATE KEY-----\n", CoreError::decoding("encrypted private keys are not supported")},
    };
    for (const Case& c : cases) {
        auto pem = decode_private_key_pem(c.text);
        ASSERT_FALSE(pem) << c.what;
        EXPECT_EQ(pem.error(), c.error) << c.what << ": " << pem.error().to_string();
    }
}

}  // namespace
}  // namespace drelm::core::algo
