#include "base/json_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

// A fresh directory per test, removed afterwards, and the process umask restored.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    static void put(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
    static std::string get(const fs::path& path) { return *read_file(path); }
    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    base::testing::ScratchDir scratch_{"drelm-json"};
    const fs::path dir_ = scratch_.path();
    mode_t old_umask_ = 0;
};

TEST(PrettyJson, MatchesTheStateFileLayout) {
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
    ordered["serial"] = "0a";
    ordered["reason"] = 1;
    EXPECT_EQ(*to_pretty_ordered_json(ordered), "{\n  \"serial\": \"0a\",\n  \"reason\": 1\n}");

    auto broken = to_pretty_json(std::string("\xff\xfe"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, FileErrorKind::Json);
}

TEST(StrictJson, RefusesDuplicateMemberNamesAtAnyDepth) {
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
    for (std::string_view text : {"", "[] []", "[1,]", "{\"a\": 1} x", "// comment\n{}", "\"\xff\"", "NaN"}) {
        auto r = parse_json_strict(text);
        EXPECT_FALSE(r.has_value()) << text;
        if (!r) {
            EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("JSON error: "));
        }
    }
    EXPECT_TRUE(parse_json_strict(" \n{\"a\": [1, 2]}\n ").has_value());
}

TEST_F(TempDir, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    const fs::path path = dir_ / "revocations.json";
    put(dir_ / "revocations.json.tmp", "left over from an interrupted write, and longer than the new text");
    ASSERT_TRUE(write_file_atomically(path, as_bytes("[]"), {.temp = TempName::JsonTmp}).has_value());
    EXPECT_EQ(get(path), "[]");
    ASSERT_TRUE(write_json_file(path, json::array({1, 2})).has_value());
    EXPECT_EQ(get(path), "[\n  1,\n  2\n]");
    EXPECT_THAT(names(), ElementsAre("revocations.json"));
}

TEST_F(TempDir, AtomicWriteSetsTheRequestedPermissions) {
    ::umask(0);
    ASSERT_TRUE(write_file_atomically(dir_ / "key", as_bytes("s"), {.mode = kSensitiveFileMode}).has_value());
    EXPECT_EQ(mode_of(dir_ / "key"), 0600u);
    ::umask(027);
    ASSERT_TRUE(write_file_atomically(dir_ / "order.json", as_bytes("{}")).has_value());
    EXPECT_EQ(mode_of(dir_ / "order.json"), 0640u);  // 0666 less the umask
    // Replacing a file gives the new permissions, not the old ones.
    ASSERT_TRUE(write_file_atomically(dir_ / "order.json", as_bytes("{}"), {.mode = 0600}).has_value());
    EXPECT_EQ(mode_of(dir_ / "order.json"), 0600u);
    // Nor does a fixed temporary left over from an interrupted write pass its own on.
    put(dir_ / "revocations.json.tmp", "[");
    ::chmod((dir_ / "revocations.json.tmp").c_str(), 0400);
    ASSERT_TRUE(write_file_atomically(dir_ / "revocations.json", as_bytes("[]"), {.temp = TempName::JsonTmp}));
    EXPECT_EQ(mode_of(dir_ / "revocations.json"), 0640u);
    EXPECT_EQ(get(dir_ / "revocations.json"), "[]");
}

TEST_F(TempDir, FailedWriteKeepsTheOldFileAndCleansUp) {
    fs::create_directory(dir_ / "target.json");  // a directory cannot be replaced by a file
    auto unique = write_file_atomically(dir_ / "target.json", as_bytes("new"));
    ASSERT_FALSE(unique.has_value());
    EXPECT_EQ(unique.error().kind, FileErrorKind::Rename);
    EXPECT_EQ(unique.error().path, dir_ / "target.json");
    EXPECT_THAT(names(), ElementsAre("target.json"));
    // The fixed temporary stays behind, whole, when only the rename failed.
    auto fixed = write_file_atomically(dir_ / "target.json", as_bytes("new"), {.temp = TempName::JsonTmp});
    ASSERT_FALSE(fixed.has_value());
    EXPECT_EQ(fixed.error().kind, FileErrorKind::Rename);
    EXPECT_THAT(fixed.error().to_string(), ::testing::StartsWith("I/O error: cannot replace: "));
    EXPECT_THAT(names(), ElementsAre("target.json", "target.json.tmp"));
    EXPECT_EQ(get(dir_ / "target.json.tmp"), "new");
    auto missing = write_file_atomically(dir_ / "no-such-dir" / "x.json", as_bytes("x"), {.temp = TempName::JsonTmp});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, FileErrorKind::Io);
    EXPECT_EQ(missing.error().path, dir_ / "no-such-dir" / "x.json.tmp");
    EXPECT_THAT(missing.error().to_string(), HasSubstr("No such file or directory"));
}

// Writers that share a target never share a temporary: the file always holds one whole version.
TEST_F(TempDir, ConcurrentWritersOfOneFileLeaveOneWholeVersion) {
    const fs::path path = dir_ / "account.json";
    std::vector<std::string> versions;
    for (char c = 'a'; c < 'a' + 6; ++c) versions.emplace_back(200'000, c);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const auto& v : versions)
        writers.emplace_back([&, &v = v] {
            for (int i = 0; i < 5; ++i)
                if (!write_file_atomically(path, as_bytes(v))) ++failures;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    EXPECT_NE(std::find(versions.begin(), versions.end(), get(path)), versions.end());
    EXPECT_THAT(names(), ElementsAre("account.json"));
}

TEST_F(TempDir, SecretFilesReadWholeAtEverySizeAroundTheBufferSteps) {
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 70000u}) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        const auto path = dir_ / ("key-" + std::to_string(size) + ".pem");
        put(path, text);
        auto read = read_secret_file(path);
        ASSERT_TRUE(read.has_value()) << size;
        EXPECT_EQ(std::string(as_text(read->view())), text) << size;
    }
    auto missing = read_secret_file(dir_ / "absent.key");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().to_string(), HasSubstr("No such file or directory"));
}

TEST_F(TempDir, ReadFileNamesTheFault) {
    auto missing = read_file(dir_ / "absent.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().path, dir_ / "absent.json");
    EXPECT_THAT(missing.error().to_string(), HasSubstr("No such file or directory"));
    EXPECT_THAT(read_file(dir_).error().to_string(), HasSubstr("Is a directory"));
    put(dir_ / "dup.json", R"({"id": 1, "id": 2})");
    auto dup = read_json_file(dir_ / "dup.json");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind, FileErrorKind::Json);
    EXPECT_EQ(dup.error().path, dir_ / "dup.json");
}

TEST_F(TempDir, PrivateDirectoriesGetExactlyTheMode) {
    ::umask(077);
    fs::create_directory(dir_ / "existing");
    fs::permissions(dir_ / "existing", fs::perms(0755));
    ASSERT_TRUE(create_private_directories(dir_ / "existing" / "ca" / "keys").has_value());
    EXPECT_EQ(mode_of(dir_ / "existing"), 0755u);
    EXPECT_EQ(mode_of(dir_ / "existing" / "ca"), 0750u);
    EXPECT_EQ(mode_of(dir_ / "existing" / "ca" / "keys"), 0750u);
    EXPECT_TRUE(create_private_directories(dir_ / "existing" / "ca").has_value());  // already there

    put(dir_ / "plain", "x");
    auto through_file = create_private_directories(dir_ / "plain" / "sub");
    ASSERT_FALSE(through_file.has_value());
    EXPECT_EQ(through_file.error().path, dir_ / "plain");
}

TEST(JsonFileName, OnlyALowerCaseJsonExtensionCounts) {
    struct Case { std::string_view name; bool read; };
    const Case cases[] = {{"a.json", true},      {"dir/b.json", true}, {"a.b.json", true},
                          {"..json", true},      {"a.JSON", false},    {"a.Json", false},
                          {"a.json.bak", false}, {".json", false},     {"json", false},
                          {"a.json.tmp", false}, {"a.jsonl", false},   {"a.", false}};
    for (const auto& c : cases) EXPECT_EQ(is_json_file_name(c.name), c.read) << c.name;
}

// Captures what the loader logs.
class DirLoad : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        log::configure(log::Settings{log::Filter{log::Level::Debug}, false, [this](std::string_view line) {
                                         std::lock_guard lock(mutex_);
                                         lines_.emplace_back(line.substr(line.find(' ') + 1));
                                     }});
    }
    void TearDown() override {
        log::configure(log::Settings{});
        TempDir::TearDown();
    }
    // Loads `dir`, accepting objects with an "id" and refusing the id "refuse-me".
    FileResult<JsonDirCounts> load(const fs::path& dir, JsonDirLoader loader) {
        return load_json_dir(dir, loader, [this](const fs::path&, json doc) -> Result<void, std::string> {
            if (!doc.is_object() || !doc.contains("id")) return Err(std::string("missing field `id`"));
            if (doc["id"] == "refuse-me") return Err(std::string("refused by the store"));
            loaded_.push_back(doc["id"].get<std::string>());
            return Ok{};
        });
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> loaded_;
};

TEST_F(DirLoad, ReadsOnlyJsonFilesAndSkipsBadOnesWithAWarning) {
    put(dir_ / "one.json", R"({"id": "one"})");
    put(dir_ / "two.json", R"({"id": "two", "extra": [1, 2]})");
    put(dir_ / "upper.JSON", R"({"id": "upper"})");
    put(dir_ / "backup.json.bak", R"({"id": "backup"})");
    put(dir_ / ".json", R"({"id": "hidden"})");
    put(dir_ / "broken.json", R"({"id": )");
    put(dir_ / "dup.json", R"({"id": "dup", "id": "dup2"})");
    put(dir_ / "no-id.json", R"({"name": "x"})");
    put(dir_ / "refused.json", R"({"id": "refuse-me"})");
    fs::create_directory(dir_ / "folder.json");  // named like a file: cannot be read
    fs::create_directory(dir_ / "shard");
    put(dir_ / "shard" / "deep.json", R"({"id": "deep"})");

    auto counts = load(dir_, {.target = "drelm_acme::order"});
    ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
    EXPECT_TRUE(counts->directory_found);
    EXPECT_EQ(counts->loaded, 2u);
    EXPECT_EQ(counts->skipped, 5u);
    EXPECT_THAT(loaded_, UnorderedElementsAre("one", "two"));

    ASSERT_EQ(lines_.size(), 6u);
    std::vector<std::string> warned;
    for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
        EXPECT_THAT(lines_[i], ::testing::StartsWith(" WARN drelm_acme::order: Failed to load " + dir_.native()));
        for (std::string_view name : {"broken.json", "dup.json", "no-id.json", "refused.json", "folder.json"})
            if (lines_[i].find("path=" + (dir_ / name).native() + " ") != std::string::npos) warned.emplace_back(name);
    }
    EXPECT_THAT(warned, UnorderedElementsAre("broken.json", "dup.json", "no-id.json", "refused.json", "folder.json"));
    EXPECT_EQ(lines_.back(), fmt::format(" INFO drelm_acme::order: Loaded 2 files from {} count=2 path={}",
                                         dir_.native(), dir_.native()));
}

TEST_F(DirLoad, CallerChoosesMessagesAndRecursion) {
    fs::create_directories(dir_ / "ab" / "cd");
    put(dir_ / "ab" / "cd" / "deep.json", R"({"id": "deep"})");
    put(dir_ / "top.json", R"({"id": "refuse-me"})");
    JsonDirLoader loader{
        .target = "drelm_acme::server::types",
        .skipped_message = [](const fs::path& file, std::string_view error) {
            return fmt::format("Failed to load certificate from {}: {}", file.filename().native(), error);
        },
        .summary_message = [](std::size_t n) { return fmt::format("Loaded {} certificates from persistent storage", n); },
        .recursive = true,
    };
    auto counts = load(dir_, loader);
    ASSERT_TRUE(counts.has_value());
    EXPECT_THAT(loaded_, ElementsAre("deep"));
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
    EXPECT_TRUE(lines_.empty());

    fs::create_directory(dir_ / "accounts");
    auto empty = load(dir_ / "accounts", {.target = "t"});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->directory_found);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], HasSubstr("Loaded 0 files"));

    put(dir_ / "file", "x");
    EXPECT_FALSE(load(dir_ / "file", {.target = "t"}).has_value());
}

}  // namespace
}  // namespace drelm::base
