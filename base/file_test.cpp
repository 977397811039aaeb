/*
 * Exercises the atomic write, the two readers and the directory maker on real files in a temporary
 * directory. Tests set up files under dir_, make one or more calls, then compare the returned
 * result with what is left on disk: contents, names and permissions. The umask belongs to the
 * whole process, so the tests that check modes set it themselves before the calls that depend on
 * it.
 */
#include "base/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/testing/temp_dir_test.hpp"

namespace drelm::base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Files = base::testing::TempDirTest;

TEST_F(Files, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    const fs::path path = dir_ / "revocations.json";
    // Longer than the new text on purpose: if the leftover were opened without being cut to zero
    // length, its tail would follow "[]".
    put(dir_ / "revocations.json.tmp", "left over from an interrupted write, and longer than the new text");
    ASSERT_TRUE(write_file_atomically(path, as_bytes("[]"), {.temp = TempName::JsonTmp}).has_value());
    EXPECT_EQ(get(path), "[]");
    // Default options this time, so the target now exists and the temporary gets a random name.
    // The listing below covers both naming schemes.
    ASSERT_TRUE(write_file_atomically(path, as_bytes("[1]")).has_value());
    EXPECT_EQ(get(path), "[1]");
    EXPECT_THAT(names(), ElementsAre("revocations.json"));
}

TEST_F(Files, AtomicWriteSetsTheRequestedPermissions) {
    ::umask(0);
    // With a umask of 0 nothing is masked off, so 0600 can come only from the requested mode.
    ASSERT_TRUE(write_file_atomically(dir_ / "key", as_bytes("s"), {.mode = kSensitiveFileMode}).has_value());
    EXPECT_EQ(mode_of(dir_ / "key"), 0600u);
    ::umask(027);
    // The mask 027 takes write from the group and everything from others: 0666 & ~027 = 0640.
    ASSERT_TRUE(write_file_atomically(dir_ / "order.json", as_bytes("{}")).has_value());
    EXPECT_EQ(mode_of(dir_ / "order.json"), 0640u);  // 0666 less the umask
    // Replacing a file gives the new permissions, not the old ones.
    ASSERT_TRUE(write_file_atomically(dir_ / "order.json", as_bytes("{}"), {.mode = 0600}).has_value());
    EXPECT_EQ(mode_of(dir_ / "order.json"), 0600u);
    // Nor does a fixed temporary left over from an interrupted write pass its own on.
    put(dir_ / "revocations.json.tmp", "[");
    ::chmod((dir_ / "revocations.json.tmp").c_str(), 0400);
    // The leftover is 0400. Reusing it would either fail to open for writing or hand 0400 on to
    // the target; 0640 follows from the umask 027 still in force.
    ASSERT_TRUE(write_file_atomically(dir_ / "revocations.json", as_bytes("[]"), {.temp = TempName::JsonTmp}));
    EXPECT_EQ(mode_of(dir_ / "revocations.json"), 0640u);
    EXPECT_EQ(get(dir_ / "revocations.json"), "[]");
}

TEST_F(Files, FailedWriteKeepsTheOldFileAndCleansUp) {
    // This lets the temporary be written in full and makes the rename the step that fails.
    fs::create_directory(dir_ / "target.json");  // a directory cannot be replaced by a file
    auto unique = write_file_atomically(dir_ / "target.json", as_bytes("new"));
    ASSERT_FALSE(unique.has_value());
    EXPECT_EQ(unique.error().kind, FileErrorKind::Rename);
    // A failed rename is reported under the target's path. The missing directory further down is
    // reported under the temporary's, as creating that was what failed.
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
TEST_F(Files, ConcurrentWritersOfOneFileLeaveOneWholeVersion) {
    const fs::path path = dir_ / "account.json";
    std::vector<std::string> versions;
    // Six versions of 200,000 equal letters each: a mixture of two, or a shortened one, equals
    // none of them.
    for (char c = 'a'; c < 'a' + 6; ++c) versions.emplace_back(200'000, c);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const auto& v : versions)
        writers.emplace_back([&, &v = v] {
            for (int i = 0; i < 5; ++i)
                if (!write_file_atomically(path, as_bytes(v))) ++failures;
        });
    // All writers must be done before the counter, the file and the listing are looked at.
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    // Which version wins depends on scheduling, so any of the six is accepted.
    EXPECT_NE(std::find(versions.begin(), versions.end(), get(path)), versions.end());
    EXPECT_THAT(names(), ElementsAre("account.json"));
}

TEST_F(Files, SecretFilesReadWholeAtEverySizeAroundTheBufferSteps) {
    // An empty file, then sizes just below, at and just above 4096, twice that, and one that needs
    // many steps.
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 70000u}) {
        std::string text(size, '\0');
        // 26 does not divide 4096 (157 * 26 + 14), so a block of that size lost or read twice
        // would break the alphabet's sequence and show up in the comparison.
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

TEST_F(Files, ReadFileNamesTheFault) {
    auto missing = read_file(dir_ / "absent.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().path, dir_ / "absent.json");
    EXPECT_THAT(missing.error().to_string(), HasSubstr("No such file or directory"));
    // The path exists but has no bytes to read, so the system's own message has to come through.
    EXPECT_THAT(read_file(dir_).error().to_string(), HasSubstr("Is a directory"));
}

TEST_F(Files, PrivateDirectoriesGetExactlyTheMode) {
    ::umask(077);
    // Under a umask of 077 a plain mkdir asking for 0750 would give 0700, so the 0750 expected
    // below shows that the mask does not decide.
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
    // The error names the component that is in the way, not the directory that was asked for.
    EXPECT_EQ(through_file.error().path, dir_ / "plain");
}

}  // namespace
}  // namespace drelm::base
