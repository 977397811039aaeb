/*
 * Checks the generated scripts as text, without running PowerShell. Whole scripts are compared
 * with stored files, and the variants are derived from those texts by one replacement or removal,
 * so an unintended change elsewhere in a script also fails. The remaining tests cover how request
 * text is embedded and the form of the file tags.
 */
#include "acme/signer/powershell_scripts.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/encoding.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::signer {
namespace {

std::string golden(const std::string& name) {
    return base::testing::read_text(std::string(DRELM_SOURCE_DIR) + "/acme/signer/testdata/" + name);
}

// The config goes through check_windows_ca_target as a real one would, so the scripts are built
// from a checked target.
PowerShellScripts scripts(std::optional<std::string> thumbprint = std::nullopt) {
    WindowsCaConfig config;
    config.hostname = "ca01.corp.example";
    config.ca_name = "Corp Issuing CA";
    config.ca_thumbprint = std::move(thumbprint);
    return PowerShellScripts(check_windows_ca_target(config).value());
}

const base::Uuid kId = base::Uuid::parse("3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b").value();
// The body need not be a real request, since building the script only encodes this text as base64.
constexpr std::string_view kRequest =
    "-----BEGIN CERTIFICATE REQUEST-----\nAA==\n-----END CERTIFICATE REQUEST-----";

TEST(PowerShellScriptsTest, ScriptsAreTheGoldenTexts) {
    const PowerShellScripts s = scripts();
    EXPECT_EQ(s.health(), golden("health.ps1"));
    EXPECT_EQ(s.ca_certificate(), golden("ca_certificate_by_cn.ps1"));
    // The fixed UUID and number make the file names repeatable; a random tag could not match a
    // stored text.
    EXPECT_EQ(s.submission(FileTag::submission(kId, 0x0123456789abcdefULL), Base64Text::encode(kRequest), true),
              golden("submission.ps1"));
    EXPECT_EQ(s.retrieval(42, FileTag::retrieval(42, 0xfedcba9876543210ULL)), golden("retrieval.ps1"));
}

TEST(PowerShellScriptsTest, TheCaIsFoundByItsThumbprintWhenOneIsGiven) {
    const std::string by_thumbprint = scripts("01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67").ca_certificate();
    std::string expected = golden("ca_certificate_by_cn.ps1");
    const std::string by_cn = "($_.Subject -split ',')[0].Trim() -eq 'CN=Corp Issuing CA'";
    // The colons are gone and the letters are upper case by the time the thumbprint reaches the
    // script. If the CN condition were absent, find would give npos and replace would throw,
    // failing the test.
    expected.replace(expected.find(by_cn), by_cn.size(), "$_.Thumbprint -eq '0123456789ABCDEF0123456789ABCDEF01234567'");
    EXPECT_EQ(by_thumbprint, expected);
}

TEST(PowerShellScriptsTest, WithoutAutoApprovalNothingIsResubmitted) {
    const std::string with = scripts().submission(FileTag::submission(kId, 1), Base64Text::encode(kRequest), true);
    // Both scripts use the same tag, so the approval flag is the only difference between them.
    const std::string without = scripts().submission(FileTag::submission(kId, 1), Base64Text::encode(kRequest), false);
    EXPECT_NE(with.find("certutil -resubmit $reqId"), std::string::npos);
    EXPECT_EQ(without.find("certutil"), std::string::npos);
    std::string expected = with;
    const std::string resubmit =
        "        if ($result -match 'pending|Taken Under Submission') {\n"
        "            certutil -resubmit $reqId 2>&1 | Out-Null\n"
        "        }\n";
    expected.erase(expected.find(resubmit), resubmit.size());
    EXPECT_EQ(without, expected);
}

// A request whose text is PowerShell syntax enters the script only as base64, which decodes back
// to the same bytes.
TEST(PowerShellScriptsTest, RequestTextNeverBecomesScriptText) {
    const std::string hostile = "-----BEGIN CERTIFICATE REQUEST-----\n'); Remove-Item C:\\ -Recurse; $(calc) `\"\n";
    const std::string script = scripts().submission(FileTag::random_submission(), Base64Text::encode(hostile), true);
    // The search includes "C:" because the script's own finally block contains a Remove-Item
    // command.
    EXPECT_EQ(script.find("Remove-Item C:"), std::string::npos);
    // The match results hold iterators into script, so script must stay alive and unchanged while
    // m is used.
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(script, found, std::regex("FromBase64String\\('([A-Za-z0-9+/=]*)'\\)"));
        return found;
    }();
    // Two entries are the whole match and its one group; without a match the size is 0 and m[1]
    // would hold nothing useful.
    ASSERT_EQ(m.size(), 2u);
    auto decoded = base::base64_decode(m[1].str());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(base::as_text(*decoded), hostile);
}

TEST(PowerShellScriptsTest, FileTagsHaveTheirFormAndDoNotRepeat) {
    // The fixed 4 is the UUID version, and [89ab] is its variant digit.
    const std::regex submission("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-[0-9a-f]{16}");
    const std::regex retrieval("4294967295-[0-9a-f]{16}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const FileTag s = FileTag::random_submission();
        EXPECT_TRUE(std::regex_match(s.text(), submission)) << s.text();
        // One set takes both kinds of tag, so 50 rounds must give 100 different texts.
        EXPECT_TRUE(seen.insert(s.text()).second);
        // The largest 32-bit request ID must print in full, not as a negative number.
        const FileTag r = FileTag::random_retrieval(4294967295u);
        EXPECT_TRUE(std::regex_match(r.text(), retrieval)) << r.text();
        EXPECT_TRUE(seen.insert(r.text()).second);
    }
    EXPECT_EQ(FileTag::retrieval(7, 0xab).text(), "7-00000000000000ab");
}

}  // namespace
}  // namespace drelm::acme::signer
