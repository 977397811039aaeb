/*
 * Checks the policy code from the inside out: a table of texts for the parser, then the file
 * reader's error texts, then the merging, labels and log lines of load_domain_policy. Tests that
 * touch files work in a ScratchDir of their own, and those that check logging create a LogCapture
 * before the first load so that its lines are caught.
 */
#include "acme/server/domain_policy_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::server {
namespace {

using base::log::Level;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using state::testing::LogCapture;
using state::testing::ScratchDir;
using Patterns = std::vector<std::string>;

// Repeats the constant of the implementation, which sits in an unnamed namespace there and cannot
// be shared. If the two drift apart, the log counts below no longer match.
constexpr std::string_view kTarget = "drelm_acme::server_startup";

// Each row gives one text and both expected lists, so an entry that lands in the wrong list fails
// as surely as a lost one.
TEST(DomainPolicyFile, LinesAreReadAsCommentsHeadersAndEntries) {
    struct Case {
        const char* name;
        std::string text;
        Patterns allowed;
        Patterns denied;
    };
    // Some rows turn on a single character. In `"# kept"` the "#" follows a quote, not white
    // space, so the line survives the comment cut and then loses its quotes. A lone "[" is an
    // entry because its last character is not "]".
    const Case cases[] = {
        {"empty", "", {}, {}},
        {"the wizard's file",
         "# Domain policy\n# written by setup\n\n[allowed]\n\"*.corp.example\"\n\n[denied]\n# nothing denied yet\n",
         {"*.corp.example"}, {}},
        {"header in capitals with inner blanks", "[ Allowed ]\na.test\n[  DENIED]\nb.test\n", {"a.test"}, {"b.test"}},
        {"double quotes", "[allowed]\n\"a.test\"\n", {"a.test"}, {}},
        {"single quotes inside double quotes", "[allowed]\n\"'a.test'\"\n", {"a.test"}, {}},
        {"double quotes inside single quotes stay", "[allowed]\n'\"a.test\"'\n", {"\"a.test\""}, {}},
        {"quotes around blanks", "[allowed]\n\" a.test \"\n\"\"\n''\n", {"a.test"}, {}},
        {"entries before any header are dropped", "a.test\n[allowed]\nb.test\n", {"b.test"}, {}},
        {"unknown sections are dropped until a known one", "[allowed]\na.test\n[extra]\nx.test\n[denied]\nd.test\n",
         {"a.test"}, {"d.test"}},
        {"CRLF line ends", "[allowed]\r\na.test\r\n[denied]\r\nd.test\r\n", {"a.test"}, {"d.test"}},
        {"indented lines", "  [allowed]  \n\t a.test \t\n", {"a.test"}, {}},
        {"a hash inside a word is kept", "[allowed]\nweird#name.test\n", {"weird#name.test"}, {}},
        {"no final line feed", "[denied]\nd.test", {}, {"d.test"}},
        {"a bracket alone is an entry", "[allowed]\n[\n]\n", {"[", "]"}, {}},
        {"repeats are kept", "[allowed]\na.test\na.test\n", {"a.test", "a.test"}, {}},
        // A "#" after white space starts a comment, in entries and in headers alike.
        {"comment after an entry", "[allowed]\na.test # the first\n", {"a.test"}, {}},
        {"comment after a tab", "[allowed]\na.test\t#x\n", {"a.test"}, {}},
        {"comment after a header", "[allowed]\na.test\n[denied]  # old entries\nb.test\n", {"a.test"}, {"b.test"}},
        {"comment after a quoted entry", "[allowed]\n\"a.test\" # quoted\n", {"a.test"}, {}},
        {"a hash right after a quote is kept", "[allowed]\n\"# kept\"\n", {"# kept"}, {}},
        {"comment after unicode white space", "[allowed]\na.test\u00a0# nbsp\n", {"a.test"}, {}},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message, since all rows share the same two
        // expectations.
        SCOPED_TRACE(c.name);
        const DomainPolicyLists lists = parse_domain_policy(c.text);
        EXPECT_EQ(lists.allowed, c.allowed);
        EXPECT_EQ(lists.denied, c.denied);
    }
}

// Covers three ways to fail, namely a missing file, a directory and bytes that are not UTF-8, and
// then a file that reads well.
TEST(DomainPolicyFile, ReadingFailsOnlyWhenTheFileCannotBeRead) {
    ScratchDir dir;
    // The end of the text is the system's own message, so this expectation and the next also fix
    // the wording of the platform's error strings.
    EXPECT_THAT(read_domain_policy_file(dir / "absent.toml"),
                IsErrWithText("Failed to read domain policy file '" + dir.path("absent.toml") +
                              "': No such file or directory"));
    EXPECT_THAT(read_domain_policy_file(dir.path()),
                IsErrWithText("Failed to read domain policy file '" + dir.path().string() + "': Is a directory"));
    // The byte FC is "ü" in Latin-1 and cannot occur in UTF-8. The escape ends before "nchen"
    // because "n" is not a hexadecimal digit.
    dir.write("latin1.toml", "[allowed]\nm\xfcnchen.test\n");
    EXPECT_THAT(read_domain_policy_file(dir / "latin1.toml"),
                IsErrWithText(::testing::EndsWith("': stream did not contain valid UTF-8")));
    // The same name in UTF-8, where "ü" is the two bytes C3 BC; they must come back unchanged in
    // the pattern.
    dir.write("ok.toml", "[allowed]\nm\xc3\xbcnchen.test\n");
    auto read = read_domain_policy_file(dir / "ok.toml");
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->allowed, Patterns{"m\xc3\xbcnchen.test"});
}

TEST(DomainPolicyFile, FilePatternsComeFirstAndTheSourceSaysWhereTheyCameFrom) {
    ScratchDir dir;
    LogCapture capture;
    const std::string path = dir.write("domain-policy.toml", "[allowed]\na.test\nb.test\n[denied]\nc.test\n");

    // No explicit file is given, so the file is found through the state directory. Each merged
    // list must show the file's patterns before the options: two and one for allow, one and two
    // for deny.
    auto merged = load_domain_policy(std::nullopt, dir.path(), {"d.test"}, {"e.test", "f.test"});
    ASSERT_THAT(merged, IsOk());
    EXPECT_EQ(merged->allowed_domains, (Patterns{"a.test", "b.test", "d.test"}));
    EXPECT_EQ(merged->denied_domains, (Patterns{"c.test", "e.test", "f.test"}));
    EXPECT_EQ(merged->source, path + " + CLI flags");
    EXPECT_EQ(capture.count_starting(Level::Info, kTarget, "Loaded domain policy file"), 1u);
    // The logged counts are 2 and 1, not the merged 3 and 3, because the line is written before
    // the options are added.
    EXPECT_EQ(capture.count_starting(Level::Info, kTarget,
                                     "Loaded domain policy file path=" + path + " allowed_count=2 denied_count=1"),
              1u);

    // A deny option leaves the file's label alone.
    merged = load_domain_policy(std::nullopt, dir.path(), {}, {"e.test"});
    ASSERT_THAT(merged, IsOk());
    EXPECT_EQ(merged->source, path);
}

// Runs each set of options without a state directory and with an empty one; both must give the
// same settings.
TEST(DomainPolicyFile, WithoutAFileOnlyTheOptionsCount) {
    ScratchDir dir;
    LogCapture capture;
    struct Case {
        Patterns allow;
        Patterns deny;
        std::optional<Patterns> allowed;
        std::optional<Patterns> denied;
        std::optional<std::string> source;
    };
    // The row with "a,b.test" shows that an option is taken whole: the comma does not split it
    // into two patterns.
    const Case cases[] = {
        {{}, {}, std::nullopt, std::nullopt, std::nullopt},
        {{}, {"bad.test"}, std::nullopt, Patterns{"bad.test"}, "CLI flags"},
        {{"a,b.test"}, {}, Patterns{"a,b.test"}, std::nullopt, "CLI flags"},
        {{"a.test"}, {"b.test"}, Patterns{"a.test"}, Patterns{"b.test"}, "CLI flags"},
    };
    for (const Case& c : cases) {
        for (const bool with_state_dir : {false, true}) {
            auto merged = load_domain_policy(std::nullopt, with_state_dir ? std::optional(dir.path()) : std::nullopt,
                                             c.allow, c.deny);
            ASSERT_THAT(merged, IsOk());
            EXPECT_EQ(merged->allowed_domains, c.allowed);
            EXPECT_EQ(merged->denied_domains, c.denied);
            EXPECT_EQ(merged->source, c.source);
        }
    }
    // Nothing at all may be logged, not even for the runs with a state directory that holds no
    // policy file.
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DomainPolicyFile, AnExplicitFileMustBeReadableTheDefaultOneNeedNotBe) {
    ScratchDir dir;
    LogCapture capture;
    // An empty file still counts as the source.
    dir.write("empty.toml", "");
    // No state directory is needed when the file is named outright.
    auto empty = load_domain_policy(dir / "empty.toml", std::nullopt, {}, {});
    ASSERT_THAT(empty, IsOk());
    EXPECT_EQ(empty->source, dir.path("empty.toml"));
    EXPECT_FALSE(empty->allowed_domains || empty->denied_domains);

    // Neither the state directory nor the allow option rescues a failed explicit file: the call
    // returns the error and no settings.
    EXPECT_THAT(load_domain_policy(dir / "absent.toml", dir.path(), {"a.test"}, {}),
                IsErrWithText("Failed to read domain policy file '" + dir.path("absent.toml") +
                              "': No such file or directory"));

    // The explicit path wins over the default file.
    dir.write("domain-policy.toml", "[allowed]\ndefault.test\n");
    dir.write("mine.toml", "[allowed]\nmine.test\n");
    auto mine = load_domain_policy(dir / "mine.toml", dir.path(), {}, {});
    ASSERT_THAT(mine, IsOk());
    // The two files are not merged: "default.test" must not appear beside "mine.test".
    EXPECT_EQ(mine->allowed_domains, Patterns{"mine.test"});

    // A default file that cannot be read: a warning, and the options still apply.
    std::filesystem::remove(dir / "domain-policy.toml");
    // A directory under the default name passes the existence check but cannot be read as a file,
    // which leads into the warning branch.
    std::filesystem::create_directory(dir / "domain-policy.toml");
    // Drops the lines of the earlier loads, so that the count below belongs to the next call
    // alone.
    capture.clear();
    auto fallback = load_domain_policy(std::nullopt, dir.path(), {"a.test"}, {});
    ASSERT_THAT(fallback, IsOk());
    EXPECT_EQ(fallback->allowed_domains, Patterns{"a.test"});
    // The label lacks the path, because a file that failed to load does not become a source.
    EXPECT_EQ(fallback->source, "CLI flags");
    // The expected prefix stops inside the error value, so the system message after it is left
    // open.
    EXPECT_EQ(capture.count_starting(Level::Warn, kTarget,
                                     "Failed to load domain policy file, ignoring path=" + dir.path("domain-policy.toml") +
                                         " error=\"Failed to read domain policy file"),
              1u);
}

}  // namespace
}  // namespace drelm::acme::server
