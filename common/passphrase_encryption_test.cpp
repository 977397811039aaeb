#include "common/passphrase_encryption.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/aes_gcm.hpp"

namespace drelm::common {
namespace {

// Every case here pays real Argon2id derivations (64 MiB each): the parameters are part of the
// stored format and cannot be lowered for tests.

const std::string kCipherFailure = "Decryption error: " + std::string(kCipherFailureText);

TEST(PassphraseEncryption, EmptyPlaintextIsTheTagAlone) {
    auto sealed = encrypt_with_passphrase("correct horse", {});
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->ciphertext.size(), kAesGcmTagSize);
    auto opened = decrypt_with_passphrase(*sealed, "correct horse");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_TRUE(opened->empty());
}

TEST(PassphraseEncryption, EachSealingDrawsFreshSaltAndNonce) {
    const auto plain = base::to_bytes("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI...\n");
    auto a = encrypt_with_passphrase("pw", plain);
    auto b = encrypt_with_passphrase("pw", plain);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(a->ciphertext.size(), plain.size() + kAesGcmTagSize);
    for (const auto* sealed : {&*a, &*b}) {
        auto opened = decrypt_with_passphrase(*sealed, "pw");
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(base::Bytes(opened->view().begin(), opened->view().end()), plain);
    }
}

TEST(PassphraseEncryption, AnyChangeFailsWithTheOneCipherText) {
    auto sealed = encrypt_with_passphrase("passphrase", base::to_bytes("service password"));
    ASSERT_TRUE(sealed.has_value());
    const EncryptedData original = *sealed;
    const std::size_t tag_start = original.ciphertext.size() - kAesGcmTagSize;

    struct Case {
        const char* what;
        std::string passphrase;
        std::function<void(EncryptedData&)> damage;
    };
    const Case cases[] = {
        {"one character of the passphrase differs", "passphrasf", [](EncryptedData&) {}},
        {"trailing blank on the passphrase", "passphrase ", [](EncryptedData&) {}},
        {"bit of the ciphertext body", "passphrase", [](EncryptedData& d) { d.ciphertext[0] ^= 0x01; }},
        {"bit of the tag", "passphrase", [&](EncryptedData& d) { d.ciphertext[tag_start + 7] ^= 0x80; }},
        {"bit of the salt", "passphrase", [](EncryptedData& d) { d.salt[15] ^= 0x01; }},
        {"bit of the nonce", "passphrase", [](EncryptedData& d) { d.nonce[0] ^= 0x40; }},
        {"ciphertext shorter than the tag", "passphrase", [](EncryptedData& d) { d.ciphertext.resize(15); }},
        {"no ciphertext at all", "passphrase", [](EncryptedData& d) { d.ciphertext.clear(); }},
    };
    for (const auto& c : cases) {
        EncryptedData data = original;
        c.damage(data);
        auto opened = decrypt_with_passphrase(data, c.passphrase);
        ASSERT_FALSE(opened.has_value()) << c.what;
        EXPECT_EQ(opened.error().kind(), CommonError::Kind::Decryption) << c.what;
        EXPECT_EQ(opened.error().to_string(), kCipherFailure) << c.what;
    }
}

TEST(AesGcm, RefusesKeysAndNoncesOfTheWrongSize) {
    const base::Bytes key(kAesGcmKeySize, 1), nonce(kAesGcmNonceSize, 2);
    EXPECT_TRUE(aes256gcm_seal(key, nonce, base::to_bytes("x")).has_value());
    EXPECT_FALSE(aes256gcm_seal(base::Bytes(16, 1), nonce, base::to_bytes("x")).has_value());
    EXPECT_FALSE(aes256gcm_seal(key, base::Bytes(16, 2), base::to_bytes("x")).has_value());
    auto sealed = aes256gcm_seal(key, nonce, base::to_bytes("x"));
    EXPECT_FALSE(aes256gcm_open(key, base::Bytes(8, 2), *sealed).has_value());
}

}  // namespace
}  // namespace drelm::common
