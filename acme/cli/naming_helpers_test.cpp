/*
 * Checks the helpers with tables of inputs and with hand-made certificates that carry nothing but
 * DER bytes. Non-ASCII text is written as UTF-8 byte escapes, so the expected bytes do not depend
 * on how the source file is encoded.
 */
#include "acme/cli/naming_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelm::acme::cli {
namespace {

TEST(IsAllDigits, AsciiDigitsOnly) {
    struct Case {
        std::string text;
        bool digits;
    };
    // The empty text passes because the loop finds no offending character, so a caller that needs
    // a number has to test for emptiness itself. The last two rows are digits in Unicode, but none
    // of their UTF-8 bytes lies between "0" and "9".
    const std::vector<Case> cases = {
        {"", true},
        {"8443", true},
        {"0", true},
        {"84a3", false},
        {"84 3", false},
        {"+443", false},
        {"-1", false},
        {"\xEF\xBC\x98\xEF\xBC\x90", false},  // full-width "80"
        {"\xD9\xA8\xD9\xA0", false},          // Arabic-Indic "80"
    };
    for (const Case& c : cases) EXPECT_EQ(is_all_digits(c.text), c.digits) << c.text;
}

TEST(SanitizeIdentifier, KeepsLettersDigitsHyphensAndUnderscoresOnly) {
    struct Case {
        std::string input;
        std::string output;
    };
    // Characters are dropped, not replaced, so an input of dots and spaces leaves an empty name.
    // Two literals are split before a "b" because a hex escape would otherwise take that letter as
    // one more digit.
    const std::vector<Case> cases = {
        {"", ""},
        {" . . ", ""},
        {"Jane Doe", "JaneDoe"},
        {"admin@example.com", "adminexamplecom"},
        {"ops-team_2", "ops-team_2"},
        {"../../etc/passwd", "etcpasswd"},
        {"a\\b:c;d\"e'f", "abcdef"},
        {"tab\there\nline\x01", "tabhereline"},
        {"Jos\xC3\xA9 M\xC3\xBCller", "Jos\xC3\xA9M\xC3\xBCller"},          // accented Latin
        {"\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1", "\xCE\x91\xCE\xBB\xCF\x86\xCE\xB1"},  // Greek
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},  // Cyrillic
        {"\xE5\xB1\xB1\xE7\x94\xB0", "\xE5\xB1\xB1\xE7\x94\xB0"},                  // CJK
        {"x\xC2\xB2", "x\xC2\xB2"},                                                // superscript two (No)
        {"\xE2\x85\xA7", "\xE2\x85\xA7"},                                          // Roman numeral eight (Nl)
        {"\xD9\xA3", "\xD9\xA3"},                                                  // Arabic-Indic three (Nd)
        {"ok\xF0\x9F\x98\x80", "ok"},                                              // emoji
        {"a\xE2\x82\xAC" "b\xC2\xA9", "ab"},                                       // currency, copyright
        {"a\xFF" "b\xC3", "ab"},                                                   // ill-formed bytes
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_identifier(c.input), c.output) << c.input;
}

TEST(CollectChainDer, CopiesEveryCertificateInOrder) {
    EXPECT_TRUE(collect_chain_der({}).empty());
    std::vector<core::cert::Certificate> certificates(3);
    // Certificate i gets i + 1 bytes of value 0x30 + i: 30, then 31 31, then 32 32 32. Length and
    // content both differ, so a swapped or repeated entry shows.
    for (std::size_t i = 0; i < certificates.size(); ++i)
        certificates[i].der = base::Bytes(i + 1, static_cast<std::uint8_t>(0x30 + i));
    const std::vector<base::Bytes> chain = collect_chain_der(certificates);
    certificates.clear();  // the copies outlive the reader's list
    ASSERT_EQ(chain.size(), 3u);
    for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i], base::Bytes(i + 1, static_cast<std::uint8_t>(0x30 + i)));
}

}  // namespace
}  // namespace drelm::acme::cli
