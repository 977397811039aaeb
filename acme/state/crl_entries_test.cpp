/*
 * Checks the conversion from revocations to CRL entries with two tables: serial texts with the
 * bytes they must give, and reason codes with the code they must be listed under. Both tables are
 * run through the single-value function and again through the whole list, so the two levels cannot
 * drift apart.
 */
#include "acme/state/crl_entries.hpp"

#include <gtest/gtest.h>

#include <string>

#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::state {
namespace {

using base::log::Level;

constexpr std::string_view kTarget = "drelm_acme::test";

TEST(CrlEntries, SerialsAreReadAsTheNumbersTheyDenoteAndUnusableOnesLeftOutWithAWarning) {
    struct Case {
        std::string serial;
        std::optional<base::Bytes> bytes;  // none: left out
    };
    const Case cases[] = {
        {"0A1b", base::Bytes{0x0A, 0x1B}},
        {"ABC", base::Bytes{0x0A, 0xBC}},
        {"f", base::Bytes{0x0F}},
        {"00ff", base::Bytes{0x00, 0xFF}},
        {"7e3a9c0d1f2b4c5d6e7f8091a2b3c4d5e6f70812", base::Bytes{0x7E, 0x3A, 0x9C, 0x0D, 0x1F, 0x2B, 0x4C, 0x5D, 0x6E, 0x7F,
                                                         0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08, 0x12}},
        {"", std::nullopt},
        {"12G4", std::nullopt},
        {"0x12", std::nullopt},
        {"1 2", std::nullopt},
        {"AB:CD", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(serial_bytes_from_hex(c.serial), c.bytes);

        // A fresh map and log per case: an entry or a warning can then come only from the serial
        // under test.
        RevocationMap map;
        // Taken once and kept, so the entry's date can be compared for exact equality.
        const base::UtcTime at = base::UtcTime::now();
        map.emplace(c.serial, RevokedCertificate{c.serial, {}, at, 1});
        testing::LogCapture log;
        const auto entries = crl_entries_from_revocations(map, kTarget);
        if (c.bytes) {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].serial, *c.bytes);
            EXPECT_EQ(entries[0].revocation_date, at);
            EXPECT_FALSE(entries[0].certificate_issuer);
            EXPECT_FALSE(entries[0].invalidity_date);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(entries.empty());
            EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Revocation left out of the CRL: its serial is not hexadecimal"), 1u);
        }
    }
}

TEST(CrlEntries, BaseCrlReasonsAreKeptAndTheOthersListedAsUnspecified) {
    // Indexed by stored code: 7, 8, 11 and 12 become 0, the rest stay as they are.
    const std::uint8_t expected[] = {0, 1, 2, 3, 4, 5, 6, 0, 0, 9, 10, 0, 0};
    RevocationMap map;
    for (std::uint8_t code = 0; code < std::size(expected); ++code) {
        EXPECT_EQ(crl_reason_for(code), expected[code]) << int(code);
        // The serial carries the code plus one, so code 0 becomes "01" and code 12 becomes "0d".
        // Each key is distinct, and no revocation is dropped.
        const std::string serial = fmt::format("{:02x}", code + 1);
        map.emplace(serial, RevokedCertificate{serial, {}, base::UtcTime::now(), code});
    }
    EXPECT_EQ(crl_reason_for(255), 0);
    const auto entries = crl_entries_from_revocations(map, kTarget);
    ASSERT_EQ(entries.size(), std::size(expected));
    for (const auto& entry : entries) {
        // Undoes the plus one to find which code the entry came from, so the check does not depend
        // on the map's order.
        const std::uint8_t code = static_cast<std::uint8_t>(entry.serial.at(0) - 1);
        EXPECT_EQ(entry.reason, expected[code]) << int(code);
    }
}

}  // namespace
}  // namespace drelm::acme::state
