#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stdexcept>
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

template <typename Buffer>
bool all_zero(const Buffer& buffer) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&buffer);
    return std::all_of(bytes, bytes + sizeof buffer, [](std::uint8_t b) { return b == 0; });
}

// The guard wipes what it watches however the scope is left, and only that: an array, a struct
// of arrays and the bytes a span refers to, on a normal end, an early return and an exception.
TEST(WipeOnExit, WipesTheBufferOnEveryWayOutOfTheScope) {
    struct Secrets {
        std::uint8_t seed[32];
        std::int32_t coefficients[8];
    };
    std::uint8_t seed[48];
    Secrets secrets;
    Bytes heap(100);
    std::uint8_t neighbour[8];
    const auto fill = [&] {
        std::fill(std::begin(seed), std::end(seed), 0xA5);
        std::fill(std::begin(secrets.seed), std::end(secrets.seed), 0x5A);
        std::fill(std::begin(secrets.coefficients), std::end(secrets.coefficients), -1);
        std::fill(heap.begin(), heap.end(), 0x77);
        std::fill(std::begin(neighbour), std::end(neighbour), 0x33);
    };
    const auto use = [&](int way) {
        WipeOnExit wipe_seed(seed);
        WipeOnExit wipe_secrets(secrets);
        WipeOnExit wipe_heap(std::span<std::uint8_t>(heap).first(60));
        if (way == 1) return;
        if (way == 2) throw std::runtime_error("failed half-way");
    };
    for (int way : {0, 1, 2}) {
        fill();
        if (way == 2) EXPECT_THROW(use(way), std::runtime_error);
        else use(way);
        EXPECT_TRUE(all_zero(seed)) << way;
        EXPECT_TRUE(all_zero(secrets)) << way;
        EXPECT_TRUE(std::all_of(heap.begin(), heap.begin() + 60, [](std::uint8_t b) { return b == 0; })) << way;
        EXPECT_TRUE(std::all_of(heap.begin() + 60, heap.end(), [](std::uint8_t b) { return b == 0x77; })) << way;
        EXPECT_TRUE(std::all_of(std::begin(neighbour), std::end(neighbour), [](std::uint8_t b) { return b == 0x33; }));
    }
    // A span given by name is the bytes it refers to, not the span object.
    std::fill(heap.begin(), heap.end(), 0x77);
    std::span<std::uint8_t, 100> fixed(heap.data(), 100);
    {
        WipeOnExit wipe(fixed);
    }
    EXPECT_EQ(fixed.data(), heap.data());
    EXPECT_TRUE(std::all_of(heap.begin(), heap.end(), [](std::uint8_t b) { return b == 0; }));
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
