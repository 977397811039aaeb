/*
 * Checks reading, writing and making of UUIDs. Accepted spellings must all print as one canonical
 * text, and new ids are judged by their pattern, by uniqueness and by which bits ever change.
 * Fixed input bytes then show exactly which bits are overwritten, and a child process shows what
 * happens when randomness is refused.
 */
#include "base/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>

#include "base/testing/deny_getrandom.hpp"

namespace drelm::base {
namespace {

TEST(Uuid, AcceptsEveryFormAndWritesLowerCaseHyphenated) {
    const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
        auto parsed = Uuid::parse(form);
        ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error();
        EXPECT_EQ(parsed->to_string(), canonical) << form;
    }
    // In order: empty, one digit short, an underscore in a hyphen's place, a letter that is no hex
    // digit, braces without hyphens, a missing closing brace and a trailing space.
    for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247_bb680e5fe0c8",
                            "67e55044-10b1-426f-9247-bb680e5fe0cg", "{67e5504410b1426f9247bb680e5fe0c8}",
                            "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
        EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
    }
}

// Version 4, the RFC 4122 variant, the text form, and no repeats; every other bit is random:
// over many ids each of the 122 free bits is seen both set and clear.
TEST(Uuid, NewIdsAreRandomVersionFourUuids) {
    std::set<std::string> seen;
    // `ones` gathers bits by OR and `zeros` by AND, so they start at all clear and all set, the
    // values that leave the first id unchanged.
    std::array<std::uint8_t, 16> ones{}, zeros{};
    zeros.fill(0xFF);
    // A random bit stays the same over 200 ids with a chance of 1 in 2^199, so a chance failure is
    // not a concern.
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::new_v4();
        const std::string text = id.to_string();
        ASSERT_THAT(text, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        EXPECT_EQ(Uuid::parse(text).value(), id);
        EXPECT_TRUE(seen.insert(text).second) << text;
        for (std::size_t b = 0; b < 16; ++b) {
            ones[b] |= id.bytes[b];
            zeros[b] &= id.bytes[b];
        }
    }
    for (std::size_t b = 0; b < 16; ++b) {
        // Byte 6 has its high half fixed at 0100 and byte 8 its top two bits at 10. The expected
        // OR is therefore 4F and BF, the expected AND 40 and 80, and for other bytes FF and 00.
        const std::uint8_t fixed_ones = b == 6 ? 0x40 : b == 8 ? 0x80 : 0x00;
        const std::uint8_t fixed_zeros = b == 6 ? 0xB0 : b == 8 ? 0x40 : 0x00;  // the bits that are always clear
        EXPECT_EQ(ones[b], static_cast<std::uint8_t>(0xFF & ~fixed_zeros)) << "byte " << b;
        EXPECT_EQ(zeros[b], fixed_ones) << "byte " << b;
    }
}

// Bytes the caller read itself keep every bit but the version and variant ones.
TEST(Uuid, VersionFourFromGivenRandomBytes) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(Uuid::v4_from_random(bytes).to_string(), "00000000-0000-4000-8000-000000000000");
    bytes.fill(0xFF);
    EXPECT_EQ(Uuid::v4_from_random(bytes).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // The bytes run 00, 11, 22 up to FF. Byte 6 changes from 66 to 46, while byte 8 is 88 and
    // already carries the variant bits.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i);
    EXPECT_EQ(Uuid::v4_from_random(bytes).to_string(), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(UuidDeathTest, WithoutARandomSourceTheProcessStops) {
    // EXPECT_EXIT runs this in a child process, so the denial does not reach the other tests.
    // Status 3 means the denial could not be set up and 0 that an id was made after all; both
    // differ from the expected 1.
    const auto make_id = [] {
        if (!testing::deny_getrandom()) std::_Exit(3);
        (void)Uuid::new_v4();
        std::_Exit(0);
    };
    EXPECT_EXIT(make_id(), ::testing::ExitedWithCode(1), "^Error: getrandom: ");
}

}  // namespace
}  // namespace drelm::base
