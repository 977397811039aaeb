/*
 * Checks the file-name rule on its own, then the directory walk against a small tree built on
 * disk. The fixture's walk() records what the callback receives, as paths relative to the
 * temporary directory, so expectations can be written as short literals. Flat and recursive walks
 * run over the same tree, which shows what each takes or leaves out. The remaining tests cover
 * absent, empty and non-directory arguments, and hold the collected list against the walk it is
 * built on.
 */
#include "base/dir_walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/result_matchers.hpp"
#include "base/testing/temp_dir_test.hpp"

namespace drelm::base {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// std::filesystem decides the odd cases: a name that starts with its only dot has no extension, so
// ".json" fails, while "..json" splits into the stem "." and the extension ".json" and passes.
TEST(JsonFileName, OnlyALowerCaseJsonExtensionCounts) {
    struct Case { std::string_view name; bool read; };
    const Case cases[] = {{"a.json", true},      {"dir/b.json", true}, {"a.b.json", true},
                          {"..json", true},      {"a.JSON", false},    {"a.Json", false},
                          {"a.json.bak", false}, {".json", false},     {"json", false},
                          {"a.json.tmp", false}, {"a.jsonl", false},   {"a.", false}};
    for (const auto& c : cases) EXPECT_EQ(is_json_file_name(c.name), c.read) << c.name;
}

// Walks the fixture's directory, giving the visited paths relative to it in visiting order.
class DirWalk : public base::testing::TempDirTest {
protected:
    FileResult<bool> walk(const fs::path& dir, WalkDepth depth) {
        // Cleared first, so a test may walk several times and see only the latest walk's paths.
        visited_.clear();
        return walk_json_files(dir, depth, [&](const fs::path& file) { visited_.push_back(file.lexically_relative(dir_)); });
    }
    // A tree with JSON files, other files, a directory named like a JSON file, a symbolic link to
    // a directory outside it and one to a file.
    void make_tree() {
        fs::create_directories(dir_ / "tree" / "ab" / "cd");
        fs::create_directories(dir_ / "tree" / "folder.json");
        fs::create_directories(dir_ / "outside");
        put(dir_ / "tree" / "top.json", "{}");
        put(dir_ / "tree" / "notes.txt", "");
        put(dir_ / "tree" / "upper.JSON", "{}");
        put(dir_ / "tree" / "ab" / "mid.json", "{}");
        put(dir_ / "tree" / "ab" / "cd" / "deep.json", "{}");
        put(dir_ / "tree" / "folder.json" / "inner.json", "{}");
        put(dir_ / "outside" / "linked.json", "{}");
        // The link's target lies beside "tree", so linked.json can be reached from "tree" only by
        // following the link.
        fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link");
        fs::create_symlink(dir_ / "tree" / "top.json", dir_ / "tree" / "alias.json");
    }
    std::vector<fs::path> visited_;
};

TEST_F(DirWalk, FlatTakesTheJsonNamedEntriesOfTheDirectoryItself) {
    make_tree();
    ASSERT_THAT(walk(dir_ / "tree", WalkDepth::Flat), base::testing::IsOkAndHolds(true));
    // A directory named like a JSON file is handed over, for the caller to report.
    EXPECT_THAT(visited_, UnorderedElementsAre("tree/top.json", "tree/alias.json", "tree/folder.json"));
}

TEST_F(DirWalk, RecursiveWalksEverySubdirectoryWhereItIsListedAndFollowsLinks) {
    make_tree();
    ASSERT_THAT(walk(dir_ / "tree", WalkDepth::Recursive), base::testing::IsOkAndHolds(true));
    // Files behind the link are reported under the link's own path, "tree/link/linked.json", not
    // under "outside". The directory folder.json is entered rather than visited, so only its
    // inner.json appears.
    EXPECT_THAT(visited_, UnorderedElementsAre("tree/top.json", "tree/alias.json", "tree/ab/mid.json",
                                               "tree/ab/cd/deep.json", "tree/folder.json/inner.json",
                                               "tree/link/linked.json"));
    // Depth first in listing order: a sub-directory's files come at the place the sub-directory
    // has in its parent's listing.
    std::vector<fs::path> preorder;
    // A std::function, because the lambda has to call itself by name. It is a second, plain walk
    // of the same unchanged tree, and comparing with it checks the order, which the unordered
    // matcher above ignores.
    const std::function<void(const fs::path&)> list = [&](const fs::path& d) {
        for (const auto& entry : fs::directory_iterator(d)) {
            if (entry.is_directory()) list(entry.path());
            else if (entry.path().extension() == ".json") preorder.push_back(entry.path().lexically_relative(dir_));
        }
    };
    list(dir_ / "tree");
    EXPECT_EQ(visited_, preorder);
}

TEST_F(DirWalk, MissingDirectoryIsNoneAndAFileInItsPlaceFails) {
    ASSERT_THAT(walk(dir_ / "absent", WalkDepth::Recursive), base::testing::IsOkAndHolds(false));
    ASSERT_THAT(walk(dir_ / "absent", WalkDepth::Flat), base::testing::IsOkAndHolds(false));
    EXPECT_THAT(visited_, IsEmpty());
    auto none = list_json_files(dir_ / "absent", WalkDepth::Recursive);
    ASSERT_THAT(none, base::testing::IsOk());
    EXPECT_THAT(*none, IsEmpty());

    // An existing directory without entries gives true, which tells it apart from an absent one.
    fs::create_directory(dir_ / "empty");
    EXPECT_THAT(walk(dir_ / "empty", WalkDepth::Flat), base::testing::IsOkAndHolds(true));

    // Opening a regular file as a directory fails with ENOTDIR rather than "no such file", so it
    // becomes an Io error instead of false. The text after the last colon is the system's own
    // message for that code.
    put(dir_ / "plain", "x");
    for (WalkDepth depth : {WalkDepth::Flat, WalkDepth::Recursive}) {
        auto r = walk(dir_ / "plain", depth);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FileErrorKind::Io);
        EXPECT_EQ(r.error().path, dir_ / "plain");
        EXPECT_EQ(r.error().to_string(), "I/O error: cannot list directory: Not a directory");
    }
}

TEST_F(DirWalk, ListGivesTheWalksPathsInItsOrder) {
    make_tree();
    auto listed = list_json_files(dir_ / "tree", WalkDepth::Recursive);
    ASSERT_THAT(listed, base::testing::IsOk());
    ASSERT_TRUE(walk(dir_ / "tree", WalkDepth::Recursive));
    // Sizes are asserted first because the loop below indexes both vectors with one counter.
    ASSERT_EQ(listed->size(), visited_.size());
    for (std::size_t i = 0; i < visited_.size(); ++i) EXPECT_EQ((*listed)[i].lexically_relative(dir_), visited_[i]);
}

}  // namespace
}  // namespace drelm::base
