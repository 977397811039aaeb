/*
 * Exercises restore end to end against real files. Backups come either from `create_backup` or
 * from a Python script that builds one named special case at a time, and each restore runs against
 * directories under a scratch root. Most checks take a `snapshot` of a whole tree before the
 * restore and compare it afterwards, so a changed mode, a stray file or a leftover shows up as an
 * unequal map. Refusals are matched on their error text, usually by prefix because the messages go
 * on with varying details. The last test needs root and runs its restores in a forked child, which
 * reports back through a pipe.
 */
#include "common/backup_restore.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/backup_creation.hpp"

namespace drelm::common {
namespace {

namespace fs = std::filesystem;
using base::testing::run_command;
using base::testing::ScratchDir;
using base::testing::shell_quote;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The mode is set by a separate chmod, so the umask has no influence on it. Callers pass paths
// whose directories do not exist yet and rely on `write_text` to create them. The fatal assertion
// returns from this helper only; the calling test goes on.
void write_file(const fs::path& path, std::string_view text, mode_t mode) {
    base::testing::write_text(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a link reports its own mode and not that of what it points to. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type. If lstat fails, the failure
// is recorded and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Everything under `dir` (links not followed): path -> mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code error;
    // The error code covers opening `dir` only: a directory that cannot be opened gives the end
    // iterator and so an empty map, while a failing increment throws.
    for (auto it = fs::recursive_directory_iterator(dir, error); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(dir);
        // The mode is printed in decimal, so a file of mode 0600 holding "root key" becomes
        // "384:root key". A directory has the mode and colon alone.
        std::string value = std::to_string(mode_of(it->path())) + ":";
        // The link test has to come first, since `is_regular_file` follows links and would record
        // the content of a linked file as if it stood here.
        if (it->is_symlink()) value += "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) value += base::testing::read_text(it->path());
        out[rel.string()] = value;
    }
    return out;
}

// The state directory of an installation: a CA key, a TLS certificate and a config file.
void make_state(const fs::path& state) {
    // Three different modes, so a restore that gave every file the same one would be noticed.
    write_file(state / "ca/root.key", "root key", 0600);
    write_file(state / "tls/server.crt", "server cert", 0644);
    write_file(state / "config.json", R"({"type": "root"})", 0640);
}

// Has the Python script build the case called `name` and returns the path it was told to write.
// The path is returned even when the script failed, as that is only a non-fatal failure here.
// Asking again for the same name in the same directory gives the same path. The passphrase is
// handed over for every case, including those that are restored without one.
fs::path hostile(const ScratchDir& dir, const std::string& name, const std::string& passphrase = "pw") {
    const fs::path out = dir / (name + ".tar.gz");
    const auto made = run_command("/usr/bin/python3 " + shell_quote(std::string(DRELM_SOURCE_DIR) + "/common/testing/hostile_backup.py") +
                                  " " + name + " " + shell_quote(out.string()) + " " + shell_quote(passphrase));
    EXPECT_TRUE(made.ok()) << made.output;
    return out;
}

TEST(RestoreBackup, ARoundTripBringsBackBytesAndModesAndLeavesOtherFilesAlone) {
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        ScratchDir state;
        make_state(state.path());
        ScratchDir backups;
        // The passphrase is given in both rounds; in the plain one neither creating nor restoring
        // may stumble over it.
        auto made = create_backup(state.path(), backups.path(), encrypt, "restore me");
        ASSERT_TRUE(made) << made.error().to_string();
        const auto before = snapshot(state.path());

        // One file missing, one with other content and another mode, and one the backup does not
        // know: the restore has to recreate, replace and leave alone in a single run.
        fs::remove(state / "ca/root.key");
        write_file(state / "config.json", "altered", 0666);
        write_file(state / "unrelated.txt", "not in the backup", 0600);
        auto restored = restore_backup(*made, state.path(), "restore me", false);
        ASSERT_TRUE(restored) << restored.error().to_string();
        EXPECT_EQ(restored->files.size(), 3u);
        auto after = snapshot(state.path());
        // Erasing reports 1 only if the unrelated file survived, and it also takes that file out
        // so the rest can be compared with the state before the damage.
        EXPECT_EQ(after.erase("unrelated.txt"), 1u);
        EXPECT_EQ(after, before);
        struct stat status {};
        // This file was deleted above, so its modification time can only come from the restore.
        ASSERT_EQ(::stat((state / "ca/root.key").c_str(), &status), 0);
        EXPECT_EQ(status.st_mtime, 1);  // backups keep no times
    }
}

TEST(RestoreBackup, VerifyingOnlyWritesNothing) {
    ScratchDir state;
    make_state(state.path());
    ScratchDir backups;
    auto made = create_backup(state.path(), backups.path(), false, std::nullopt);
    ASSERT_TRUE(made);
    // Neither the target nor its parent exists, so even creating a directory on the way would be
    // caught by the check on `absent`.
    auto checked = restore_backup(*made, backups / "absent/target", std::nullopt, true);
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(checked->backup_type, BackupType::Full);
    EXPECT_FALSE(fs::exists(backups / "absent"));
}

// Every refusal leaves the target exactly as it was, and nothing appears beside it.
TEST(RestoreBackup, HostileAndDamagedBackupsAreRefusedWithTheTargetUnchanged) {
    struct Case {
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"absolute", "Restore error: Path traversal detected in backup archive: /tmp/evil"},
        {"dotdot", "Restore error: Path traversal detected in backup archive: ../evil"},
        {"symlink", "Restore error: unsupported entry in backup archive: ca/link"},
        {"hardlink", "Restore error: unsupported entry in backup archive: ca/hard"},
        {"device", "Restore error: unsupported entry in backup archive: ca/dev"},
        {"fifo", "Restore error: unsupported entry in backup archive: ca/fifo"},
        {"unlisted", "Restore error: entry not listed in the backup manifest: ca/unlisted"},
        {"outside", "Restore error: entry outside the backed-up locations: bin/drelm-acme"},
        {"file_checksum", "Integrity check failed: File checksum mismatch for tls/server.crt: expected "},
        {"oversize", "Restore error: entry larger than its recorded size: tls/server.crt"},
        {"bomb_inner", "Restore error: entry larger than its recorded size: ca/big"},
        {"bomb_outer", "Restore error: data archive larger than its backup could hold"},
        {"upper_checksum", "Integrity check failed: Backup checksum mismatch: expected "},
        {"missing_encrypted", "JSON error: missing field `encrypted` at line "},
        {"duplicate_member", "JSON error: duplicate field `encrypted` at line "},
        {"variant", "JSON error: unknown variant `Full`, expected one of `full`, `caonly`, `configonly`, `preupgrade`"},
        {"huge_manifest", "Restore error: manifest exceeds 256 MiB"},
        {"no_manifest", "Restore error: Manifest not found in backup"},
        {"no_entries", "Restore error: Manifest not found in backup"},
        {"no_data", "Restore error: Data archive not found in backup"},
    };
    ScratchDir made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built in a directory of its own, so the backup file does not take part in the snapshots
        // of `scratch`.
        const fs::path file = hostile(made, c.name);
        ScratchDir scratch;
        const fs::path target = scratch / "target";
        make_state(target);
        // Taken one level above the target, so that an entry such as ../evil landing beside it
        // would change the map.
        const auto before = snapshot(scratch.path());
        auto refused = restore_backup(file, target, std::nullopt, false);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().to_string(), StartsWith(c.error));
        EXPECT_EQ(snapshot(scratch.path()), before);
        // The absolute path lies outside the scratch directory, where the snapshot cannot see it.
        // A file of that name already there would fail this too.
        EXPECT_FALSE(fs::exists("/tmp/evil"));
    }
}

TEST(RestoreBackup, ExtraMembersAndEntriesAreTolerated) {
    ScratchDir made;
    for (const std::string name : {"extra_entry", "version_99"}) {
        SCOPED_TRACE(name);
        ScratchDir target;
        // These backups are plain, and a passphrase given with a plain backup must not get in the
        // way.
        auto restored = restore_backup(hostile(made, name), target.path(), "ignored", false);
        ASSERT_TRUE(restored) << restored.error().to_string();
        EXPECT_EQ(base::testing::read_text(target / "ca/root.key"), "new root key");
        EXPECT_EQ(mode_of(target / "ca/root.key"), 0600u);
    }
}

TEST(RestoreBackup, EnvelopesAreOpenedByTheirFirstBytes) {
    ScratchDir made;
    struct Case {
        std::string name;
        std::string bytes_case;  // the hostile builder's case, or "" for raw bytes below
        std::string raw;
        std::optional<std::string> passphrase;
        std::string error;  // empty: restores
    };
    // 11 bytes of prefix, 16 of salt and 12 of nonce make 39, so cutting to 38 is one short. The
    // full 39 pass the length check and fail only in decryption, having nothing after the header.
    // In the legacy case the tenth byte is x instead of V, and 10 + 10 gives 20 bytes, one below
    // its limit.
    const std::string v2_header = std::string("DRELM_ENCV2") + std::string(16, 's') + std::string(12, 'n');
    const std::vector<Case> cases = {
        {"current envelope", "v2", "", "pw", ""},
        {"legacy envelope", "v1", "", "pw", ""},
        {"wrong passphrase", "v2", "", "not it", "Decryption error: Decryption failed: AES-256-GCM failure"},
        {"no passphrase", "v2", "", std::nullopt, "Decryption error: Passphrase required for decryption"},
        {"9 bytes", "", "DRELM_ENC", "pw", "Decryption error: Encrypted data too short"},
        {"10 bytes", "", "DRELM_ENCV", "pw", "Decryption error: Encrypted data too short"},
        {"38 bytes", "", v2_header.substr(0, 38), "pw", "Decryption error: Encrypted data too short"},
        {"39 bytes", "", v2_header, "pw", "Decryption error: Decryption failed: "},
        {"legacy under 21 bytes", "", "DRELM_ENCx" + std::string(10, 'n'), "pw", "Decryption error: Encrypted data too short"},
        {"not gzip", "", "plain text, not an archive", std::nullopt, "IO error: Failed to read backup archive: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file;
        if (c.bytes_case.empty()) {
            file = made / (c.name + ".bin");
            base::testing::write_text(file, c.raw);
        } else {
            file = hostile(made, c.bytes_case);
        }
        ScratchDir target;
        // A fresh capture for each case, so a warning logged by an earlier one is not counted
        // here.
        base::testing::LogCapture log;
        auto result = restore_backup(file, target.path(), c.passphrase, false);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(base::testing::read_text(target / "tls/server.crt"), "new server cert");
            // Compared with a condition, so it checks both ways: the warning must appear for the
            // legacy envelope and must be absent for the current one.
            EXPECT_EQ(log.has(base::log::Level::Warn, "drelm_common::backup",
                              "Decrypting legacy v1 backup — re-encrypt with current version for stronger key derivation"),
                      c.bytes_case == "v1");
        } else {
            ASSERT_FALSE(result);
            EXPECT_THAT(result.error().to_string(), StartsWith(c.error));
            EXPECT_TRUE(fs::is_empty(target.path()));
        }
    }
    // Flipping any byte of salt, nonce, body or tag fails the same way.
    const fs::path good = hostile(made, "v2");
    const std::string bytes = base::testing::read_text(good);
    // With the 39-byte header, 11 is the first byte of the salt, 27 (11 + 16) the first of the
    // nonce, 60 lies 21 bytes into what follows, and the last byte belongs to the tag. The prefix
    // is left intact, as it decides how the file is read.
    for (const std::size_t at : {std::size_t{11}, std::size_t{27}, std::size_t{60}, bytes.size() - 1}) {
        SCOPED_TRACE(at);
        std::string flipped = bytes;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        base::testing::write_text(made / "flipped.bin", flipped);
        ScratchDir target;
        auto result = restore_backup(made / "flipped.bin", target.path(), "pw", false);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().to_string(), StartsWith("Decryption error: Decryption failed: "));
    }
    // A plain backup under a name holding ".enc" is still plain.
    ScratchDir enc_dir;
    // Both the directory and the file name hold ".enc", and no passphrase is given, so judging by
    // the name would end in a refusal.
    fs::create_directories(enc_dir / "kept.enc");
    fs::copy_file(hostile(made, "extra_entry"), enc_dir / "kept.enc/drelm_backup_full_x.enc.tar.gz");
    ScratchDir target;
    EXPECT_TRUE(restore_backup(enc_dir / "kept.enc/drelm_backup_full_x.enc.tar.gz", target.path(), std::nullopt, false));
}

TEST(RestoreBackup, ALinkPlantedInTheTargetIsNotFollowed) {
    ScratchDir made;
    const fs::path file = hostile(made, "extra_entry");
    ScratchDir scratch;
    const fs::path target = scratch / "target";
    fs::create_directories(target);
    // The place a followed link would write to lies inside `scratch`, so the snapshot covers it.
    fs::create_directories(scratch / "elsewhere");
    fs::create_directory_symlink(scratch / "elsewhere", target / "ca");
    const auto before = snapshot(scratch.path());
    auto refused = restore_backup(file, target, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Restore error: symbolic link on the way to ca/root.key");
    EXPECT_EQ(snapshot(scratch.path()), before);
}

TEST(RestoreBackup, AFailureWhileMovingFilesIntoPlacePutsTheOldOnesBack) {
    ScratchDir made;
    const fs::path file = hostile(made, "extra_entry");
    ScratchDir scratch;
    const fs::path target = scratch / "target";
    // A file the backup also holds, with other content: were it replaced and not put back, the
    // snapshots would differ.
    write_file(target / "ca/root.key", "old root key", 0600);
    write_file(target / "tls", "a file where the directory must go", 0644);  // tls/server.crt cannot be placed
    const auto before = snapshot(scratch.path());
    auto refused = restore_backup(file, target, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), StartsWith("IO error: Failed to create "));
    EXPECT_EQ(snapshot(scratch.path()), before);
}

// The total the manifest announces must fit the target's file system before anything is staged
// there. The target is a 1 MiB tmpfs, mounted in a mount namespace of a child process so that
// nothing else sees it.
TEST(RestoreBackup, ATotalBeyondTheTargetsFreeSpaceIsRefusedWithTheTargetUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
    ScratchDir state;
    make_state(state.path());
    ScratchDir backups;
    // Made before config.json grows, so this backup fits the tmpfs, and the later success shows
    // that size alone caused the refusal.
    auto small = create_backup(state.path(), backups / "small", false, std::nullopt);
    ASSERT_TRUE(small) << small.error().to_string();
    // Two MiB of zeros: a tiny archive that announces more than the tmpfs holds.
    base::testing::write_text(state / "config.json", std::string(2u << 20, '\0'));
    // The contents add up to 2097152 + 8 + 11 = 2097171 bytes, which the pattern at the end allows
    // for.
    auto large = create_backup(state.path(), backups / "large", false, std::nullopt);
    ASSERT_TRUE(large) << large.error().to_string();
    ScratchDir mount_point;

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string out;
        // Assertions failing in the child would not reach the parent's test result, so the child
        // only collects lines of text and the parent judges them.
        const auto say = [&](const std::string& line) { out += line + "\n"; };
        // The order matters: first a mount namespace of its own, then every mount in it made
        // private, and only then the tmpfs. Without the second step a shared root would pass the
        // new mount on to the namespace the parent lives in.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
            say("setup failed");
        } else {
            const fs::path target = mount_point / "target";
            write_file(target / "ca/root.key", "old root key", 0600);
            const auto before = snapshot(mount_point.path());
            auto refused = restore_backup(*large, target, std::nullopt, false);
            say(refused ? "large: restored" : "large: " + refused.error().to_string());
            say(snapshot(mount_point.path()) == before ? "unchanged" : "changed");
            // The same target again, now with a backup that fits: the refusal must not have left
            // anything that blocks a later restore.
            auto restored = restore_backup(*small, target, std::nullopt, false);
            say(restored ? "small: restored" : "small: " + restored.error().to_string());
            say(base::testing::read_text(target / "ca/root.key"));
        }
        // The few lines fit into the pipe's buffer, so a single write suffices. Leaving by `_exit`
        // skips destructors, which would otherwise delete scratch directories the parent still
        // uses.
        const ssize_t ignored = ::write(report[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its own write end by now; were it open, the loop below would never see
    // the end of the data.
    std::string told;
    char buffer[4096];
    // Reads to the end before waiting for the child, so the child cannot hang on a full pipe while
    // the parent waits for it.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_NE(told, "setup failed\n");
    // The whole text must match, so a child that died early fails here through its missing lines.
    EXPECT_THAT(told, ::testing::MatchesRegex("large: Restore error: not enough free space in .*/target: 2097[0-9]+ "
                                              "bytes needed, [0-9]+ available\nunchanged\nsmall: restored\nroot key\n"));
}

}  // namespace
}  // namespace drelm::common
