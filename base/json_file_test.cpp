/*
 * Pins down the exact text the JSON writer produces, what the strict parser accepts and how it
 * words its faults, and how a directory of JSON files is loaded. The parser tests work on text
 * alone; the others use files in a temporary directory. For the loader, a fixture redirects the
 * log into a vector and records the ids its handler accepts, so a test can compare the returned
 * counts, the accepted documents and the log lines of one run.
 */
#include "base/json_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/testing/temp_dir_test.hpp"

namespace drelm::base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

using JsonFiles = base::testing::TempDirTest;

TEST(PrettyJson, MatchesTheStateFileLayout) {
    // Members are listed here out of order: nlohmann::json keeps them sorted by name, so "count"
    // comes first in the expected text although "id" is given first.
    const json value = {{"id", "a1"},
                        {"identifiers", json::array({json{{"type", "dns"}, {"value", "a.example"}}})},
                        {"empty_list", json::array()},
                        {"empty_object", json::object()},
                        {"count", 3},
                        {"nested", {{"flag", true}, {"none", nullptr}}}};
    EXPECT_EQ(*to_pretty_json(value),
              "{\n"
              "  \"count\": 3,\n"
              "  \"empty_list\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"id\": \"a1\",\n"
              "  \"identifiers\": [\n"
              "    {\n"
              "      \"type\": \"dns\",\n"
              "      \"value\": \"a.example\"\n"
              "    }\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"flag\": true,\n"
              "    \"none\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(*to_pretty_json(json::array()), "[]");
    EXPECT_EQ(*to_pretty_json("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // UTF-8 kept as is

    // Members in the order they were added, for documents whose layout is fixed by hand.
    nlohmann::ordered_json ordered;
    // "serial" before "reason" is not alphabetical, so the expected text holds only if insertion
    // order is kept.
    ordered["serial"] = "0a";
    ordered["reason"] = 1;
    EXPECT_EQ(*to_pretty_ordered_json(ordered), "{\n  \"serial\": \"0a\",\n  \"reason\": 1\n}");

    // The bytes 0xff and 0xfe never occur in UTF-8. The failure must arrive as a result, not as an
    // exception.
    auto broken = to_pretty_json(std::string("\xff\xfe"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, FileErrorKind::Json);
}

TEST(StrictJson, RefusesDuplicateMemberNamesAtAnyDepth) {
    // Repetitions at the top, in a nested object after another member, in the second element of an
    // array, and at the top again after a nested value has been searched.
    const std::string_view refused[] = {
        R"({"a": 1, "a": 2})",
        R"({"a": {"b": 1, "c": 2, "b": 3}})",
        R"([{"x": 1}, {"y": 1, "y": 1}])",
        R"({"a": [1, {"k": 0}], "a": null})",
    };
    for (auto text : refused) {
        auto r = parse_json_strict(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_THAT(r.error().to_string(), HasSubstr("duplicate member name")) << text;
    }
    // The same name in sibling or nested objects is no duplicate.
    auto ok = parse_json_strict(R"({"a": {"a": 1}, "b": [{"a": 1}, {"a": 2}], "c": {"a": {"a": 3}}})");
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ((*ok)["c"]["a"]["a"], 3);
}

TEST(StrictJson, RefusesWhatIsNotOneJsonDocument) {
    // In turn: no document, two documents, a trailing comma, text after the end, a comment, a
    // string that is not UTF-8, and a literal JSON does not have.
    for (std::string_view text : {"", "[] []", "[1,]", "{\"a\": 1} x", "// comment\n{}", "\"\xff\"", "NaN"}) {
        auto r = parse_json_strict(text);
        EXPECT_FALSE(r.has_value()) << text;
        // EXPECT_FALSE does not end the test, and a result that did succeed has no error to ask
        // for.
        if (!r) {
            EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("JSON error: "));
        }
    }
    EXPECT_TRUE(parse_json_strict(" \n{\"a\": [1, 2]}\n ").has_value());
}

// Written whole in the pretty form; read back strictly, a fault naming the file.
// The reader's message with the position where reading stopped; a repeated name is named.
TEST(StrictJson, FaultsSayWhatAndWhere) {
    struct Case { std::string_view text; std::string_view error; };
    // Columns count from 1 within the line and point at the last character read: in "[] []" the
    // second '[' is column 4, in "[1e999]" the number ends at column 6. Empty input has read
    // nothing, hence column 0. In the last case "b" is reported, not "a", because the first "a" is
    // searched before the second is met.
    const Case cases[] = {
        {"", "JSON error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
             "at line 1 column 0"},
        {"[] []", "JSON error: trailing characters at line 1 column 4"},
        {"{\n  \"a\": [1, 2,\n  ]\n}",
         "JSON error: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 3 column 3"},
        {"{\"a\" 1}", "JSON error: syntax error while parsing object separator - unexpected number literal; expected ':' "
                    "at line 1 column 6"},
        {"[1e999]", "JSON error: number overflow parsing '1e999' at line 1 column 6"},
        {R"({"a": {"b": 1, "b": 2}, "a": 3})", "JSON error: duplicate member name \"b\""},
    };
    for (const auto& c : cases) {
        auto r = parse_json_strict(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        EXPECT_EQ(r.error().kind, FileErrorKind::Json);
        // No file is involved at this level, so the path stays empty.
        EXPECT_TRUE(r.error().path.empty());
    }
    // Nesting: 128 levels are read, a 129th is refused.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_strict(nested(128)).has_value());
    // The 129th '[' is the one refused, which is why the column equals the depth.
    EXPECT_EQ(parse_json_strict(nested(129)).error().to_string(), "JSON error: recursion limit exceeded at line 1 column 129");
}

// What the strict reader gives is what nlohmann's own parser gives for the same text: the same
// values of the same types (unsigned, negative and floating numbers, escapes, nesting).
TEST(StrictJson, GivesTheDocumentNlohmannReads) {
    for (std::string_view text : {
             R"({"n": 0, "big": 18446744073709551615, "neg": -9223372036854775808, "f": 2.5, "e": 1e300,
                 "huge": 123456789012345678901234567890})",
             R"(["\u00e9\ud83d\ude00", "tab\t", "", null, true, false, [], {}, [[{"x": [1, {"y": -0.0}]}]]])",
             R"("just a string")", "  42 ", "-1", "3.0",
         }) {
        auto ours = parse_json_strict(text);
        ASSERT_TRUE(ours.has_value()) << text << ": " << ours.error().to_string();
        const json theirs = json::parse(text);
        // This comparison converts between number types, so 3 equals 3.0 and 0.0 equals -0.0. The
        // dumps below tell such pairs apart.
        EXPECT_EQ(*ours, theirs) << text;
        EXPECT_EQ(ours->dump(), theirs.dump()) << text;  // same number types, not only equal values
    }
}

TEST_F(JsonFiles, JsonFilesAreWrittenPrettyAndReadStrictly) {
    const fs::path path = dir_ / "revocations.json";
    ASSERT_TRUE(write_json_file(path, json::array({1, 2})).has_value());
    EXPECT_EQ(get(path), "[\n  1,\n  2\n]");
    EXPECT_THAT(names(), ElementsAre("revocations.json"));
    EXPECT_EQ(read_json_file(path).value(), json::array({1, 2}));

    // Valid for a lenient parser, so the refusal shows that reading from a file applies the strict
    // rules too. The error now carries the file's path.
    put(dir_ / "dup.json", R"({"id": 1, "id": 2})");
    auto dup = read_json_file(dir_ / "dup.json");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind, FileErrorKind::Json);
    EXPECT_EQ(dup.error().path, dir_ / "dup.json");
}

// Captures what the loader logs.
class DirLoad : public JsonFiles {
protected:
    void SetUp() override {
        JsonFiles::SetUp();
        // The sink keeps a pointer to this fixture, so it must be replaced before the fixture goes
        // away.
        log::configure(log::Settings{log::Filter{log::Level::Debug}, false, [this](std::string_view line) {
                                         std::lock_guard lock(mutex_);
                                         // Drops the first field of the line up to the first
                                         // space, leaving text such as " INFO drelm_acme::order:
                                         // ...". A line without a space is kept whole, since npos
                                         // + 1 wraps to 0.
                                         lines_.emplace_back(line.substr(line.find(' ') + 1));
                                     }});
    }
    void TearDown() override {
        // Default settings take the sink out of use while lines_ and mutex_ still exist; the base
        // class cleans up afterwards, in the reverse order of SetUp.
        log::configure(log::Settings{});
        JsonFiles::TearDown();
    }
    // Loads `dir`, accepting objects with an "id" and refusing the id "refuse-me".
    FileResult<JsonDirCounts> load(const fs::path& dir, JsonDirLoader loader) {
        return load_json_dir(dir, loader, [this](const fs::path&, json doc) -> Result<void, std::string> {
            // Both checks come before the id is recorded, so loaded_ holds accepted documents
            // alone. The two error texts stand for a document of the wrong shape and for one the
            // store turns down.
            if (!doc.is_object() || !doc.contains("id")) return Err(std::string("missing field `id`"));
            if (doc["id"] == "refuse-me") return Err(std::string("refused by the store"));
            loaded_.push_back(doc["id"].get<std::string>());
            return Ok{};
        });
    }

    // Guards lines_ inside the sink. The tests read lines_ without it, after load has returned.
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> loaded_;
};

TEST_F(DirLoad, ReadsOnlyJsonFilesAndSkipsBadOnesWithAWarning) {
    put(dir_ / "one.json", R"({"id": "one"})");
    put(dir_ / "two.json", R"({"id": "two", "extra": [1, 2]})");
    // This file and the next two are expected to be passed over in silence: the suffix has to be
    // ".json" in lower case, at the very end, and with a name before it.
    put(dir_ / "upper.JSON", R"({"id": "upper"})");
    put(dir_ / "backup.json.bak", R"({"id": "backup"})");
    put(dir_ / ".json", R"({"id": "hidden"})");
    put(dir_ / "broken.json", R"({"id": )");
    put(dir_ / "dup.json", R"({"id": "dup", "id": "dup2"})");
    put(dir_ / "no-id.json", R"({"name": "x"})");
    put(dir_ / "refused.json", R"({"id": "refuse-me"})");
    fs::create_directory(dir_ / "folder.json");  // named like a file: cannot be read
    fs::create_directory(dir_ / "shard");
    // Not reached, because the loader below leaves recursive at false.
    put(dir_ / "shard" / "deep.json", R"({"id": "deep"})");

    auto counts = load(dir_, {.target = "drelm_acme::order"});
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_TRUE(counts->directory_found);
    EXPECT_EQ(counts->loaded, 2u);
    // Broken text, a repeated name, a missing id, a refused id and the folder named like a file.
    // Files that are passed over are in neither count.
    EXPECT_EQ(counts->skipped, 5u);
    EXPECT_THAT(loaded_, UnorderedElementsAre("one", "two"));

    // Five warnings and the closing summary.
    ASSERT_EQ(lines_.size(), 6u);
    std::vector<std::string> warned;
    // Stops one short of the end, as the last line is the summary.
    for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
        EXPECT_THAT(lines_[i], ::testing::StartsWith(" WARN drelm_acme::order: Failed to load " + dir_.native()));
        // The space after the name makes the whole path field match. Names are gathered and
        // compared without order, because the directory may list its entries in any sequence.
        for (std::string_view name : {"broken.json", "dup.json", "no-id.json", "refused.json", "folder.json"})
            if (lines_[i].find("path=" + (dir_ / name).native() + " ") != std::string::npos) warned.emplace_back(name);
    }
    EXPECT_THAT(warned, UnorderedElementsAre("broken.json", "dup.json", "no-id.json", "refused.json", "folder.json"));
    // The directory appears twice: once in the default message and once as the path field that
    // follows it.
    EXPECT_EQ(lines_.back(), fmt::format(" INFO drelm_acme::order: Loaded 2 files from {} count=2 path={}",
                                         dir_.native(), dir_.native()));
}

TEST_F(DirLoad, CallerChoosesMessagesAndRecursion) {
    fs::create_directories(dir_ / "ab" / "cd");
    // Two levels down, so that descending a single level would not be enough to find it.
    put(dir_ / "ab" / "cd" / "deep.json", R"({"id": "deep"})");
    put(dir_ / "top.json", R"({"id": "refuse-me"})");
    JsonDirLoader loader{
        .target = "drelm_acme::server::types",
        .skipped_message = [](const fs::path& file, std::string_view error) {
            // Uses the bare file name, which shows that the caller's text replaces the default
            // message, full path included.
            return fmt::format("Failed to load certificate from {}: {}", file.filename().native(), error);
        },
        .summary_message = [](std::size_t n) { return fmt::format("Loaded {} certificates from persistent storage", n); },
        .recursive = true,
    };
    auto counts = load(dir_, loader);
    ASSERT_TRUE(counts.has_value());
    EXPECT_THAT(loaded_, ElementsAre("deep"));
    // The accepted file logs nothing of its own, so the warning precedes the summary whichever
    // file is listed first.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_THAT(lines_[0], ::testing::StartsWith(
                               " WARN drelm_acme::server::types: Failed to load certificate from top.json: refused by the store"));
    EXPECT_THAT(lines_[1], ::testing::StartsWith(
                               " INFO drelm_acme::server::types: Loaded 1 certificates from persistent storage count=1"));
}

TEST_F(DirLoad, MissingDirectoryLogsNothingEmptyOneLogsZeroAFileFails) {
    auto missing = load(dir_ / "orders", {.target = "t"});
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->directory_found);
    // log_summary is true by default, yet a missing directory returns before the summary. The
    // empty directory below does get its line, with a count of 0.
    EXPECT_TRUE(lines_.empty());

    fs::create_directory(dir_ / "accounts");
    auto empty = load(dir_ / "accounts", {.target = "t"});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->directory_found);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], HasSubstr("Loaded 0 files"));

    // A plain file passes the check for existence and then fails to be listed as a directory, so
    // the caller gets an error and not a set of empty counts.
    put(dir_ / "file", "x");
    EXPECT_FALSE(load(dir_ / "file", {.target = "t"}).has_value());
}

}  // namespace
}  // namespace drelm::base
