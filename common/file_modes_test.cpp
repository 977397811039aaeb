/*
 * Runs the permission and file-writing functions against real files in scratch directories, then
 * reads back modes, contents and error texts. Lines captures what the code logs while it is in
 * scope, so a test creates it after its setup and just before the call under test. Failure cases
 * also check that nothing else changed: a link's target keeps its mode, and no directory appears.
 */
#include "common/file_modes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::common {
namespace {

using base::testing::ScratchDir;

mode_t mode_of(const std::filesystem::path& path) {
    // stat follows links, so for a link this gives the target's mode. The mask drops the file type
    // bits: a directory's 040750 becomes 0750.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The lines this test's code logs, at every level.
class Lines {
public:
    // The sink captures this, so the object has to stay at one address while the logger holds it.
    Lines() {
        base::log::configure({base::log::Filter(base::log::Level::Debug), false,
                              [this](std::string_view line) {
                                  std::lock_guard lock(mutex_);
                                  lines_.emplace_back(line);
                              }});
    }
    // Replaces the configuration that points here before the mutex and the vector are destroyed.
    ~Lines() { base::log::configure({}); }
    std::vector<std::string> get() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Requires exactly one line, so an extra event fails as well. Only the tail is compared, which
// leaves out whatever the logger puts in front.
bool ends_with_one(const std::vector<std::string>& lines, const std::string& tail) {
    return lines.size() == 1 && lines[0].ends_with(tail);
}

TEST(SetFileMode, SetsTheBitsAndLogsTheModeInOctalDigits) {
    ScratchDir dir;
    const auto sub = dir / "state";
    std::filesystem::create_directory(sub);
    Lines log;
    ASSERT_TRUE(set_file_mode(sub, 0750));
    EXPECT_EQ(mode_of(sub), 0750u);
    EXPECT_TRUE(ends_with_one(log.get(), "DEBUG drelm_common::security: Set permissions on " + sub.string() + " to 750"))
        << log.get().size();
}

TEST(SetFileMode, RefusesASymbolicLinkAndLeavesItsTargetAsItWas) {
    // A link planted in the installation, as the service account could: to a file and to a
    // directory outside it, and a dangling one.
    ScratchDir dir;
    ScratchDir outside;
    outside.write("shadow", "root:*:19000:0:99999:7:::\n");
    ::chmod(outside.path("shadow").c_str(), 0640);
    std::filesystem::create_directory(outside / "etc");
    ::chmod((outside / "etc").c_str(), 0755);
    std::filesystem::create_symlink(outside / "shadow", dir / "server.key");
    std::filesystem::create_symlink(outside / "etc", dir / "tls");
    // lstat looks at the link itself, so even a link to nothing is refused as a link and not
    // reported as a missing file.
    std::filesystem::create_symlink(dir / "absent", dir / "dangling");
    Lines log;
    for (const char* name : {"server.key", "tls", "dangling"}) {
        SCOPED_TRACE(name);
        // 0777 differs from both targets' modes, 0640 and 0755, so bits passed through a link
        // would show below.
        auto result = set_file_mode(dir / name, 0777);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  "Permission error: Failed to set permissions on " + (dir / name).string() + ": is a symbolic link");
    }
    EXPECT_EQ(mode_of(outside / "shadow"), 0640u);
    EXPECT_EQ(mode_of(outside / "etc"), 0755u);
    EXPECT_TRUE(log.get().empty());
}

TEST(SetFileMode, AMissingPathFailsWithTheSystemTextAndLogsNothing) {
    ScratchDir dir;
    Lines log;
    const auto missing = dir / "absent";
    // lstat fails here, so the path does not count as a link and the text comes from the errno of
    // fchmodat.
    auto result = set_file_mode(missing, 0600);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Permission error: Failed to set permissions on " + missing.string() + ": No such file or directory");
    EXPECT_TRUE(log.get().empty());
}

TEST(WriteSensitiveFile, NarrowsAnExistingWiderFileAndLeavesOnlyTheNewContent) {
    ScratchDir dir;
    const auto path = dir / "server.key";
    // Longer than the new content, so overwriting in place without truncating would leave a tail
    // of the old secret.
    dir.write("server.key", "an older and much longer secret text");
    ::chmod(path.c_str(), 0644);
    Lines log;
    ASSERT_TRUE(write_sensitive_file(path, base::as_bytes(std::string_view("new"))));
    EXPECT_EQ(dir.read_text("server.key"), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(ends_with_one(log.get(), "Wrote sensitive file " + path.string() + " with mode 0600"));
}

TEST(WriteSensitiveFile, EmptyContentGivesAnEmpty0600File) {
    ScratchDir dir;
    const auto path = dir / "empty";
    ASSERT_TRUE(write_sensitive_file(path, {}));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(WriteSensitiveFile, AMissingDirectoryFailsAsACreationAndCreatesNothing) {
    ScratchDir dir;
    // The parent directory is missing, so not even the temporary file can be made. The message
    // says "create" because of how the error detail begins, and that step text is cut off before
    // the system message.
    const auto path = dir / "absent" / "key.pem";
    auto result = write_sensitive_file(path, base::as_bytes(std::string_view("k")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Permission error: Failed to create sensitive file " + path.string() + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(CrlTimerUnit, ReplacesAnExistingFileWithTheTenLineText) {
    ScratchDir dir;
    // 500 bytes against the unit's 140: without truncation, 360 old bytes would remain after the
    // new text.
    dir.write("drelm-acme-crl.timer", std::string(500, 'x'));
    ASSERT_TRUE(write_crl_timer_unit(dir / "drelm-acme-crl.timer"));
    const std::string text = dir.read_text("drelm-acme-crl.timer");
    EXPECT_EQ(text.size(), 140u);
    EXPECT_EQ(text,
              "[Unit]\nDescription=DRELM ACME CRL Update Timer\n\n[Timer]\nOnBootSec=5min\nOnUnitActiveSec=6h\n"
              "Persistent=true\n\n[Install]\nWantedBy=timers.target\n");
}

TEST(CrlTimerUnit, AnUnwritablePathGivesTheSystemError) {
    ScratchDir dir;
    // Opening the stream does not create the missing parent, so the first check returns the errno
    // left by the failed open.
    auto result = write_crl_timer_unit(dir / "absent" / "drelm-acme-crl.timer");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace drelm::common
