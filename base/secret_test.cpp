#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace drelm::base {
namespace {

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    struct Case { std::string_view a, b; bool equal; };
    const Case cases[] = {
        {"", "", true},
        {"mac-value", "mac-value", true},
        {"mac-value", "mac-valuf", false},
        {"Mac-value", "mac-value", false},
        {"mac", "mac-value", false},  // a prefix is not equal
        {"", "x", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(constant_time_equal(as_bytes(c.a), as_bytes(c.b)), c.equal) << c.a << " / " << c.b;
    }
}

// `take` must leave no copy of the secret in the buffer it came from, even though the buffer's
// storage stays allocated after it is cleared.
TEST(SecretBytes, TakeWipesTheSource) {
    Bytes plain = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const std::uint8_t* storage = plain.data();
    const std::size_t size = plain.size();
    SecretBytes secret = SecretBytes::take(plain);
    EXPECT_TRUE(plain.empty());
    ASSERT_EQ(plain.data(), storage);  // same storage, kept by clear()
    EXPECT_TRUE(std::all_of(storage, storage + size, [](std::uint8_t b) { return b == 0; }));
    ASSERT_EQ(secret.size(), size);
    EXPECT_EQ(secret[0], 0x11);
    EXPECT_EQ(secret[7], 0x88);
}

TEST(SecretString, TakeWipesTheSourceShortAndLong) {
    for (std::string plain : {std::string("pin1234"), std::string(200, 'p')}) {
        const std::string expected = plain;
        const char* storage = plain.data();
        SecretString secret = SecretString::take(plain);
        EXPECT_TRUE(plain.empty());
        ASSERT_EQ(plain.data(), storage);
        EXPECT_TRUE(std::all_of(storage, storage + expected.size(), [](char c) { return c == '\0'; }));
        EXPECT_EQ(secret.view(), expected);
    }
}

TEST(SecretBytes, CloneIsIndependentAndMoveEmptiesTheSource) {
    SecretBytes original(as_bytes("seed-material"));
    SecretBytes copy = original.clone();
    copy[0] = 'X';
    EXPECT_EQ(as_text(original.view()), "seed-material");
    EXPECT_EQ(as_text(copy.view()), "Xeed-material");

    SecretBytes moved = std::move(original);
    EXPECT_EQ(as_text(moved.view()), "seed-material");
    EXPECT_TRUE(original.empty());  // a moved-from secret holds nothing

    moved = std::move(copy);
    EXPECT_EQ(as_text(moved.view()), "Xeed-material");
    moved.wipe();
    EXPECT_TRUE(moved.empty());
}

TEST(SecretBytes, GrowthKeepsTheContentAndCopiesCompareEqual) {
    SecretBytes secret;
    for (int i = 0; i < 100; ++i) secret.append(as_bytes("0123456789"));  // many reallocations
    ASSERT_EQ(secret.size(), 1000u);
    EXPECT_EQ(as_text(secret.view()).substr(990), "0123456789");
    SecretString text("pass phrase");
    EXPECT_EQ(text.clone().view(), "pass phrase");
    EXPECT_TRUE(constant_time_equal(text.bytes(), as_bytes("pass phrase")));
}

}  // namespace
}  // namespace drelm::base
