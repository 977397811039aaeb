/*
 * Checks the subject's text form, the splitting of answers and the whole question dialogue. The
 * formatting and splitting cases call the functions directly, while the dialogue cases feed
 * scripted keystrokes to a session and read two separate transcripts: the questions asked, and
 * what the function printed to its own stream. Questions and colour codes are compared literally,
 * so a change of wording in the dialogue has to be made here too.
 */
#include "acme/setup/subject_dn.hpp"

#include <gtest/gtest.h>

#include "acme/setup/testing/pty_session.hpp"

namespace drelm::acme::setup {
namespace {

using Parts = std::vector<std::string>;

TEST(SubjectDn, TextsListComponentsOrganizationUnitsAndCommonName) {
    struct Case {
        const char* organization;
        Parts units;
        Parts components;
        const char* without_cn;
        const char* with_cn;
    };
    const Case cases[] = {
        {"Example Corp", {"IT", "Security"}, {"example", "com"}, "DC=example, DC=com, O=Example Corp, OU=IT, OU=Security",
         "DC=example, DC=com, O=Example Corp, OU=IT, OU=Security, CN=Example Root CA"},
        {"Example Corp", {}, {}, "O=Example Corp", "O=Example Corp, CN=Example Root CA"},
        {"", {}, {}, "", "CN=Example Root CA"},
        {"", {"IT"}, {}, "OU=IT", "OU=IT, CN=Example Root CA"},
        // Texts are shown as given, commas included.
        {"A, B", {}, {"x"}, "DC=x, O=A, B", "DC=x, O=A, B, CN=Example Root CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.without_cn);
        EXPECT_EQ(format_dn_without_cn(c.organization, c.units, c.components), c.without_cn);
        EXPECT_EQ(format_subject_dn("Example Root CA", c.organization, c.units, c.components), c.with_cn);
    }
}

TEST(SubjectDn, AnswersAreSplitTrimmedAndEmptyPiecesDropped) {
    EXPECT_EQ(domain_components_of("  example.com  "), (Parts{"example", "com"}));
    // Splitting gives "a", "", "b" and "", and both empty pieces go.
    EXPECT_EQ(domain_components_of("a..b."), (Parts{"a", "b"}));
    EXPECT_EQ(domain_components_of(" a . b "), (Parts{"a", "b"}));
    EXPECT_EQ(domain_components_of(""), Parts{});
    // The middle piece is a lone blank, which becomes empty only by trimming, so trimming has to
    // come before the drop.
    EXPECT_EQ(organizational_units_of("IT, , Security"), (Parts{"IT", "Security"}));
    EXPECT_EQ(organizational_units_of(" , "), Parts{});
}

// The prompt as the operator answers it, and what it shows.
TEST(PromptSubjectDn, AsksAgainUntilConfirmedWithTheLastAnswersAsDefaults) {
    // Nine lines answer nine questions: five in round one, where the blank line is refused for the
    // organization, and four in round two.
    testing::Session session(
        // Round one: domain, an empty organization asked again, units, then "no".
        " example.com \n\nExample Corp\nIT, , Security\nn\n"
        // Round two: every default taken, then Enter for the default yes.
        "\n\n\n\n");
    testing::Questions screen;
    auto parts = prompt_subject_dn(session.prompter, screen.stream(), std::nullopt);
    ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
    EXPECT_EQ(parts->organization, "Example Corp");
    EXPECT_EQ(parts->organizational_units, (Parts{"IT", "Security"}));
    EXPECT_EQ(parts->domain_components, (Parts{"example", "com"}));
    // The defaults in brackets come from the cleaned answers: "IT, , Security" is offered again as
    // "IT, Security".
    EXPECT_EQ(session.questions.text(),
              "Domain name (optional, press Enter to skip): Organization (O): Organization (O): "
              "Org Unit (OU) (optional, comma-separated): Is this correct? [Y/n] "
              "Domain name (optional, press Enter to skip) [example.com]: Organization (O) [Example Corp]: "
              "Org Unit (OU) (optional, comma-separated) [IT, Security]: Is this correct? [Y/n] ");
    const std::string shown = screen.text();
    // Compares everything through the first blank line. Without one, npos + 2 wraps to 1 and the
    // comparison fails on a single character.
    EXPECT_EQ(shown.substr(0, shown.find("\n\n") + 2), "    \x1b[2m→\x1b[0m \x1b[2mDC=example, DC=com\x1b[0m\n\n");
    EXPECT_NE(shown.find("  \x1b[1;31m!\x1b[0m Organization (O) is required.\n"), std::string::npos);
    EXPECT_NE(shown.find("  \x1b[2mFull DN (without CN):\x1b[0m\n    \x1b[36mDC=example, DC=com, O=Example Corp, OU=IT, "
                         "OU=Security\x1b[0m\n\n"),
              std::string::npos);
}

TEST(PromptSubjectDn, APromptThatFailsEndsIt) {
    // The end of input at the units question.
    testing::Session session("example.com\nExample\n\x04");
    testing::Questions screen;
    auto parts = prompt_subject_dn(session.prompter, screen.stream(), std::nullopt);
    // The domain and organization already answered are not handed back: the result is either
    // complete or an error.
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().to_string(), "Prompt failed: end of input");
}

}  // namespace
}  // namespace drelm::acme::setup
