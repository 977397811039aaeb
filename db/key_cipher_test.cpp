#include "db/key_cipher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/encoding.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/aes_gcm.hpp"

namespace drelm::db {
namespace {

class KeyCipherFileTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& contents, mode_t mode = 0600) {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << contents;
        ::chmod(path.c_str(), mode);
        return path;
    }
    base::testing::ScratchDir dir{"drelm-key-cipher"};
};

TEST_F(KeyCipherFileTest, ReadsRawOrHexKeysFromAPrivateFile) {
    const std::string raw(32, '\x07');
    const std::string hex = base::hex_encode(base::as_bytes(raw));
    for (const auto& [name, contents] : {std::pair{"raw", raw}, {"hex", hex}, {"hex-lf", hex + "\n"}, {"hex-crlf", hex + "\r\n"}}) {
        auto cipher = KeyCipher::from_file(write(name, contents));
        ASSERT_TRUE(cipher.has_value()) << name << ": " << cipher.error().to_string();
        EXPECT_EQ(base::hex_encode(cipher->key()), hex) << name;
    }
}

TEST_F(KeyCipherFileTest, RefusesUnsafeOrMalformedFilesWithoutShowingThem) {
    const std::string secret_hex = std::string(62, 'a') + "zz";  // 64 characters, not all hex
    struct Case {
        std::filesystem::path path;
        const char* reason;
    };
    const Case cases[] = {
        {write("group-readable", std::string(32, 'k'), 0640), "group or others may access it"},
        {write("world-readable", std::string(32, 'k'), 0604), "group or others may access it"},
        {write("short", std::string(31, 'k')), "expected 32 bytes"},
        {write("long", std::string(33, 'k')), "expected 32 bytes"},
        {write("not-hex", secret_hex), "expected 32 bytes"},
        {dir.path(), "not a regular file"},
        {dir / "missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto cipher = KeyCipher::from_file(c.path);
        ASSERT_FALSE(cipher.has_value()) << c.path;
        const std::string shown = cipher.error().to_string();
        EXPECT_NE(shown.find(c.reason), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.path.string()), std::string::npos) << shown;
        EXPECT_EQ(shown.find("kkkk"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("aaaa"), std::string::npos) << shown;
    }
}

TEST_F(KeyCipherFileTest, TheEnvironmentNamesTheFile) {
    ::unsetenv(kDatabaseKeyFileVariable);
    auto none = key_cipher_from_environment();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    ::setenv(kDatabaseKeyFileVariable, write("key", std::string(32, 'k')).c_str(), 1);
    auto some = key_cipher_from_environment();
    ::unsetenv(kDatabaseKeyFileVariable);
    ASSERT_TRUE(some.has_value());
    EXPECT_TRUE(some->has_value());
}

TEST(KeyCipher, SealsUnderFreshNoncesAndRefusesAnyChange) {
    auto cipher = KeyCipher::from_key(base::Bytes(32, 0x42));
    ASSERT_TRUE(cipher.has_value());
    EXPECT_FALSE(KeyCipher::from_key(base::Bytes(16, 0x42)).has_value());

    const auto key = base::to_bytes("-----BEGIN PRIVATE KEY-----\n...\n");
    auto a = aead_encrypt(*cipher, key);
    auto b = aead_encrypt(*cipher, key);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->nonce.size(), 12u);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_EQ(a->ciphertext.size(), key.size() + 16);

    auto opened = aead_decrypt(*cipher, a->ciphertext, a->nonce);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(base::Bytes(opened->view().begin(), opened->view().end()), key);

    auto flipped = a->ciphertext;
    flipped[0] ^= 1;
    auto wrong_key = KeyCipher::from_key(base::Bytes(32, 0x43));
    const auto refused = [](const base::Result<base::SecretBytes, StoreError>& result) {
        return !result.has_value() && result.error() == StoreError::decryption(std::string(common::kCipherFailureText));
    };
    EXPECT_TRUE(refused(aead_decrypt(*cipher, flipped, a->nonce))) << "changed ciphertext";
    EXPECT_TRUE(refused(aead_decrypt(*cipher, a->ciphertext, b->nonce))) << "other nonce";
    EXPECT_TRUE(refused(aead_decrypt(*wrong_key, a->ciphertext, a->nonce))) << "other key";
}

}  // namespace
}  // namespace drelm::db
