#include "acme/state/lockbox_access.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>

#include <fmt/format.h>

#include "acme/state/testing/state_seams.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::lockbox_utils";
constexpr std::string_view kDeprecation =
    "Using deprecated DRELM_KEYSTORE_PASSPHRASE — please migrate to DRELM_LOCKBOX_PASSPHRASE";

// Sets the two passphrase variables (nullptr: unset) for as long as it lives.
class PassphraseEnv {
public:
    PassphraseEnv(const char* current, const char* older) {
        set("DRELM_LOCKBOX_PASSPHRASE", current);
        set("DRELM_KEYSTORE_PASSPHRASE", older);
    }
    ~PassphraseEnv() {
        ::unsetenv("DRELM_LOCKBOX_PASSPHRASE");
        ::unsetenv("DRELM_KEYSTORE_PASSPHRASE");
    }

private:
    static void set(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

// Standard input from /dev/null for as long as it lives, so that no test waits on a terminal.
class StdinFromNull {
public:
    StdinFromNull() : saved_(::dup(STDIN_FILENO)) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    ~StdinFromNull() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(LockboxPassphrase, EnvironmentSourcesInOrder) {
    StdinFromNull no_terminal;
    struct Case {
        const char* current;
        const char* older;
        std::optional<std::string> expected;
        bool deprecation_logged;
    };
    const Case cases[] = {
        {"current", "older", "current", false},
        {"", "older", "older", true},
        {nullptr, " spaced ", " spaced ", true},  // used byte for byte
        {"\xff\xfe", "older", "older", true},      // not UTF-8: as if unset
        {"", "", std::nullopt, false},
        {nullptr, nullptr, std::nullopt, false},
    };
    for (const Case& c : cases) {
        PassphraseEnv env(c.current, c.older);
        testing::LogCapture log;
        auto passphrase = get_lockbox_passphrase();
        if (c.expected) {
            ASSERT_TRUE(passphrase) << passphrase.error().to_string();
            EXPECT_EQ(passphrase->view(), *c.expected);
        } else {
            ASSERT_FALSE(passphrase);
            EXPECT_EQ(passphrase.error().kind(), StateError::Kind::LockboxLocked);
            EXPECT_EQ(passphrase.error().to_string(),
                      "No TTY available and DRELM_LOCKBOX_PASSPHRASE environment variable not set. Set the "
                      "environment variable or run interactively.");
        }
        EXPECT_EQ(log.has(Level::Info, kTarget, kDeprecation), c.deprecation_logged);
    }
}

// What a child process (a hook, a client a command starts) sees of the two variables.
std::string passphrase_variables_in_a_child() {
    FILE* child = ::popen("printf '%s|%s' \"${DRELM_LOCKBOX_PASSPHRASE-unset}\" \"${DRELM_KEYSTORE_PASSPHRASE-unset}\"", "r");
    if (child == nullptr) return "popen failed";
    std::string seen;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, child) != nullptr) seen += chunk;
    ::pclose(child);
    return seen;
}

// Once read, the passphrase is nowhere in the environment: no child process inherits it.
TEST(LockboxPassphrase, ReadingTakesBothVariablesOutOfTheEnvironment) {
    StdinFromNull no_terminal;
    const std::pair<const char*, const char*> cases[] = {
        {"current secret", "older secret"},
        {"", "older secret"},
        {"current secret", nullptr},
    };
    for (const auto& [current, older] : cases) {
        PassphraseEnv env(current, older);
        ASSERT_EQ(passphrase_variables_in_a_child(), fmt::format("{}|{}", current ? current : "unset",
                                                                 older ? older : "unset"));
        auto passphrase = get_lockbox_passphrase();
        ASSERT_TRUE(passphrase) << passphrase.error().to_string();
        EXPECT_EQ(passphrase->view(), *current ? current : older);
        EXPECT_EQ(std::getenv("DRELM_LOCKBOX_PASSPHRASE"), nullptr);
        EXPECT_EQ(std::getenv("DRELM_KEYSTORE_PASSPHRASE"), nullptr);
        EXPECT_EQ(passphrase_variables_in_a_child(), "unset|unset");
    }
}

TEST(LockboxPassphrase, TerminalPromptHidesTheEntryAndAsksAgainWhenEmpty) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The prompt runs as it would for a person: each line is typed only once the prompt for it
    // is on the screen.
    std::optional<base::Result<base::SecretString, StateError>> passphrase;
    std::thread prompt([&] { passphrase.emplace(prompt_lockbox_passphrase(slave, slave)); });
    std::string shown;
    // Reads one piece of terminal output; false once nothing came within the time.
    auto read_some = [&](int timeout_ms) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, timeout_ms) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0) return false;
        shown.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    auto read_until_prompts = [&](std::size_t prompts) {
        const std::string_view needle = "Enter lockbox passphrase: ";
        auto count = [&] {
            std::size_t found = 0;
            for (auto at = shown.find(needle); at != std::string::npos; at = shown.find(needle, at + 1)) ++found;
            return found;
        };
        while (count() < prompts)
            if (!read_some(10000)) return false;
        return true;
    };
    auto type = [&](std::string_view text) {
        return ::write(master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    const bool dialogue =
        read_until_prompts(1) && type("\n") && read_until_prompts(2) && type("s3cret phrase\n");
    if (!dialogue) {  // let the prompt's read end instead of waiting for input forever
        ::close(master);
        master = -1;
    }
    prompt.join();
    ASSERT_TRUE(dialogue) << shown;
    ASSERT_TRUE(*passphrase) << passphrase->error().to_string();
    EXPECT_EQ((*passphrase)->view(), "s3cret phrase");
    while (read_some(200)) {
    }
    EXPECT_THAT(shown, HasSubstr("Enter lockbox passphrase: \r\nEnter lockbox passphrase: [hidden]"));
    EXPECT_THAT(shown, ::testing::Not(HasSubstr("s3cret")));

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto refused = prompt_lockbox_passphrase(slave, pipe_fds[1]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "not a terminal");
    EXPECT_EQ(refused.error().kind(), StateError::Kind::LockboxLocked);
    for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST(OpenLockbox, CreatesAPrivateFileAndReportsAWrongPassphrase) {
    testing::ScratchDir state;
    const mode_t old_mask = ::umask(0);
    {
        auto lockbox = open_lockbox(state.path(), "first");
        ASSERT_TRUE(lockbox) << lockbox.error().to_string();
    }
    ::umask(old_mask);
    struct stat info {};
    ASSERT_EQ(::stat((state / "keystore.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ::chmod((state / "keystore.db").c_str(), 0644);
    auto wrong = open_lockbox(state.path(), "second");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "Failed to open lockbox: Wrong passphrase");
    EXPECT_EQ(wrong.error().kind(), StateError::Kind::WrongPassphrase);
    ASSERT_TRUE(open_lockbox(state.path(), "first"));
    ASSERT_EQ(::stat((state / "keystore.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LoadKeyFromLockbox, TextValuesAndTheirRefusals) {
    testing::ScratchDir state;
    auto lockbox = open_lockbox(state.path(), "pass");
    ASSERT_TRUE(lockbox);
    ASSERT_TRUE(lockbox->store_key("bin", base::Bytes{0xC3, 0x28}, std::nullopt, std::nullopt));
    ASSERT_TRUE(lockbox->store_key("empty", base::Bytes{}, std::nullopt, std::nullopt));

    auto missing = load_key_from_lockbox(*lockbox, "tls-server");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Failed to load key 'tls-server' from lockbox: Key not found: tls-server");
    EXPECT_EQ(missing.error().kind(), StateError::Kind::NotFound);
    const auto binary = load_key_from_lockbox(*lockbox, "bin");
    EXPECT_EQ(binary.error().to_string(), "Key 'bin' is not valid UTF-8");
    EXPECT_EQ(binary.error().kind(), StateError::Kind::Damaged);
    auto empty = load_key_from_lockbox(*lockbox, "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The algorithm and description columns of a stored row, read straight from the file.
std::pair<std::string, std::string> row_columns(const fs::path& db_path, const char* name) {
    sqlite3* db = nullptr;
    std::pair<std::string, std::string> out{"<none>", "<none>"};
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT algorithm, description FROM keys WHERE name = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto column = [&](int i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            return text ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL");
        };
        out = {column(0), column(1)};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

TEST(MigratePlaintextKeys, MovesNewKeysDestroysCopiesAndKeepsConflictingFiles) {
    ::setenv("NO_COLOR", "1", 1);
    testing::ScratchDir state;
    const std::string root_key = "-----BEGIN PRIVATE KEY-----\nroot\n-----END PRIVATE KEY-----\n";
    testing::write_text(state / "ca" / "root.key", root_key);
    testing::write_text(state / "ca" / "issuing.key", "same issuing key");
    testing::write_text(state / "tls" / "server.key", "file tls key");
    // A second name for the root key's file shows what was left in its blocks.
    fs::create_hard_link(state / "ca" / "root.key", state / "root-key-blocks");

    auto lockbox = open_lockbox(state.path(), "pass");
    ASSERT_TRUE(lockbox);
    ASSERT_TRUE(lockbox->store_key("issuing-ca", base::as_bytes("same issuing key"), std::nullopt, std::nullopt));
    ASSERT_TRUE(lockbox->store_key("tls-server", base::as_bytes("other tls key"), std::nullopt, std::nullopt));

    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    auto moved = migrate_plaintext_keys(state.path(), *lockbox);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(printed, "    ✓ Migrated Root CA key to lockbox\n");

    EXPECT_EQ(load_key_from_lockbox(*lockbox, "root-ca")->view(), root_key);
    EXPECT_EQ(row_columns(state / "keystore.db", "root-ca"), (std::pair<std::string, std::string>{"NULL", "Root CA key"}));
    EXPECT_FALSE(fs::exists(state / "ca" / "root.key"));
    EXPECT_EQ(testing::read_text(state / "root-key-blocks"), std::string(root_key.size(), '\0'));
    EXPECT_FALSE(fs::exists(state / "ca" / "issuing.key"));  // the lockbox holds the same key
    EXPECT_EQ(testing::read_text(state / "tls" / "server.key"), "file tls key");
    EXPECT_EQ(load_key_from_lockbox(*lockbox, "tls-server")->view(), "other tls key");
    EXPECT_TRUE(log.has(Level::Warn, kTarget,
                        "Plaintext key file kept: the lockbox holds a different key path=" +
                            (state / "tls" / "server.key").native() + " key=tls-server"));
    EXPECT_TRUE(log.has(Level::Info, kTarget,
                        "Removed plaintext key file: the lockbox already holds its key path=" +
                            (state / "ca" / "issuing.key").native() + " key=issuing-ca"));

    ::testing::internal::CaptureStdout();
    auto again = migrate_plaintext_keys(state.path(), *lockbox);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    ::unsetenv("NO_COLOR");
}

// Where on the device a file's bytes lie: (physical offset, length) of each extent, flushed to
// disk first; nothing when the file system cannot tell.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> physical_extents(const fs::path& path) {
    constexpr std::size_t kMaxExtents = 64;
    std::vector<std::uint64_t> storage((sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kMaxExtents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (rc != 0 || map->fm_mapped_extents == 0) return std::nullopt;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& extent = map->fm_extents[i];
        if (extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED))
            return std::nullopt;
        out.emplace_back(extent.fe_physical, extent.fe_length);
    }
    return out;
}

// The zeros go over the blocks that held the key. Truncating the file first would free those
// blocks with the key still in them and write the zeros into new ones.
TEST(MigratePlaintextKeys, OverwritesTheBlocksThatHeldTheKey) {
    testing::ScratchDir state;
    std::string key = "-----BEGIN PRIVATE KEY-----\n";
    while (key.size() < 20'000) key += "MIIJQgIBADANBgkqhkiG9w0BAQEFAASCCSwwggkoAgEAAoICAQC7\n";
    key += "-----END PRIVATE KEY-----\n";
    testing::write_text(state / "ca" / "issuing.key", key);
    // A second name for the file keeps its blocks reachable after the key file is gone.
    fs::create_hard_link(state / "ca" / "issuing.key", state / "issuing-key-blocks");
    const auto before = physical_extents(state / "issuing-key-blocks");
    if (!before) GTEST_SKIP() << "the file system does not say where a file's blocks are";

    auto lockbox = open_lockbox(state.path(), "pass");
    ASSERT_TRUE(lockbox);
    ::testing::internal::CaptureStdout();
    auto moved = migrate_plaintext_keys(state.path(), *lockbox);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, 1u);
    EXPECT_FALSE(fs::exists(state / "ca" / "issuing.key"));
    EXPECT_EQ(testing::read_text(state / "issuing-key-blocks"), std::string(key.size(), '\0'));
    EXPECT_EQ(physical_extents(state / "issuing-key-blocks"), before);
}

TEST(MigratePlaintextKeys, NothingToMoveAndAnUnreadableFileStopsTheMigration) {
    testing::ScratchDir state;
    auto lockbox = open_lockbox(state.path(), "pass");
    ASSERT_TRUE(lockbox);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(*migrate_plaintext_keys(state.path(), *lockbox), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    fs::create_directories(state / "ca" / "root.key");  // there, but cannot be read as a file
    auto failed = migrate_plaintext_keys(state.path(), *lockbox);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StateError::Kind::Io);
    EXPECT_FALSE(*lockbox->contains("root-ca"));
}

}  // namespace
}  // namespace drelm::acme::state
