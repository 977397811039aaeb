#include "common/lockbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.hpp"
#include "common/aes_gcm.hpp"

namespace drelm::common {
namespace {

// Every open, get_key and store_key pays a real Argon2id derivation (64 MiB, a few tenths of a
// second); the cases below are arranged to need few of them.

// A second, plain connection to the same file, to look at and damage what the lockbox wrote.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    ~RawDb() { sqlite3_close(db_); }

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) ADD_FAILURE() << sql << ": " << message;
        sqlite3_free(message);
    }
    // Each row's columns as text ("NULL" for null), joined by "|".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += "|";
                const auto* text = sqlite3_column_text(st, i);
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

    // Replaces the stored blob of `name` with `damage` applied to it.
    template <typename Damage>
    void rewrite_blob(const std::string& name, Damage damage) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT encrypted_data FROM keys WHERE name = ?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
        base::Bytes blob(data, data + sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        damage(blob);
        sqlite3_prepare_v2(db_, "UPDATE keys SET encrypted_data = ?1 WHERE name = ?2", -1, &st, nullptr);
        sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }

private:
    sqlite3* db_ = nullptr;
};

std::string text_of(const base::SecretBytes& bytes) { return std::string(base::as_text(bytes.view())); }

class LockboxTest : public ::testing::Test {
protected:
    base::testing::ScratchDir dir{"drelm-lockbox"};
    std::filesystem::path path = dir / "keystore.db";
};

TEST_F(LockboxTest, FirstOpenCreatesThePrivateFileAndFixesThePassphrase) {
    {
        auto box = Lockbox::open(path, "first passphrase");
        ASSERT_TRUE(box.has_value()) << box.error().to_string();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    RawDb raw(path);
    EXPECT_EQ(raw.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(raw.rows("SELECT name, algorithm, description, length(encrypted_data) FROM keys"),
              std::vector<std::string>{"__sentinel__|NULL|Passphrase verification sentinel|61"});

    EXPECT_TRUE(Lockbox::open(path, "first passphrase").has_value());
    auto wrong = Lockbox::open(path, "first passphrase ");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), LockboxError::Kind::WrongPassphrase);
    EXPECT_EQ(wrong.error().to_string(), "Wrong passphrase");
}

// A lockbox made before its modes were kept, its companions left behind by a connection still
// open: opening it narrows all three files before anything is read from them.
TEST_F(LockboxTest, OpeningNarrowsAnExistingFileAndItsCompanionsToTheOwner) {
    { ASSERT_TRUE(Lockbox::open(path, "pw").has_value()); }
    RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM keys"), std::vector<std::string>{"1"});  // opens the WAL
    const std::vector<std::filesystem::path> files = {path, path.native() + "-wal", path.native() + "-shm"};
    for (const auto& file : files) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    auto box = Lockbox::open(path, "pw");
    ASSERT_TRUE(box.has_value()) << box.error().to_string();
    for (const auto& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(LockboxTest, StoresReadsAndReplacesValues) {
    auto box = Lockbox::open(path, "pw");
    ASSERT_TRUE(box.has_value());
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";

    EXPECT_EQ(box->contains("tls-server").value(), false);
    ASSERT_TRUE(box->store_key("tls-server", base::as_bytes(pem), "ecdsa-p256", "TLS server key").has_value());
    ASSERT_TRUE(box->store_key("empty", {}, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(box->contains("tls-server").value(), true);
    EXPECT_EQ(text_of(box->get_key("tls-server").value()), pem);
    EXPECT_TRUE(box->get_key("empty").value().empty());

    RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT length(encrypted_data) FROM keys WHERE name = 'empty'"), std::vector<std::string>{"44"});
    EXPECT_EQ(raw.rows("SELECT algorithm, description FROM keys WHERE name = 'tls-server'"),
              std::vector<std::string>{"ecdsa-p256|TLS server key"});

    // A second store replaces the whole row: value, algorithm and description alike.
    ASSERT_TRUE(box->store_key("tls-server", base::as_bytes(std::string_view("second")), std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(text_of(box->get_key("tls-server").value()), "second");
    EXPECT_EQ(raw.rows("SELECT algorithm, description FROM keys WHERE name = 'tls-server'"),
              std::vector<std::string>{"NULL|NULL"});
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM keys"), std::vector<std::string>{"3"});

    auto missing = box->get_key("root-ca");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), LockboxError::Kind::KeyNotFound);
    EXPECT_EQ(missing.error().to_string(), "Key not found: root-ca");
    EXPECT_EQ(missing.error().debug_string(), "KeyNotFound(\"root-ca\")");
}

// Storing under the sentinel's name would replace the marker the passphrase is checked against
// and lock the lockbox for good.
TEST_F(LockboxTest, TheSentinelNameIsRefusedAndTheLockboxStillOpens) {
    {
        auto box = Lockbox::open(path, "pw");
        ASSERT_TRUE(box.has_value());
        auto refused = box->store_key(kLockboxSentinelName, base::as_bytes(std::string_view("key")), std::nullopt, "x");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), LockboxError::Kind::Sqlite);
        EXPECT_EQ(refused.error().to_string(),
                  "SQLite error: the name \"__sentinel__\" is reserved for the passphrase check");
    }
    RawDb raw(path);
    EXPECT_EQ(raw.rows("SELECT description FROM keys"), std::vector<std::string>{"Passphrase verification sentinel"});
    auto again = Lockbox::open(path, "pw");
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
}

TEST_F(LockboxTest, DamagedValuesAreEncryptionErrorsAndNonBlobsAreMissing) {
    {
        auto box = Lockbox::open(path, "pw");
        ASSERT_TRUE(box.has_value());
        for (const char* name : {"cut-short", "cut-to-header", "flipped", "text"})
            ASSERT_TRUE(box->store_key(name, base::as_bytes(std::string_view("value")), std::nullopt, std::nullopt).has_value());
    }
    {
        RawDb raw(path);
        raw.rewrite_blob("cut-short", [](base::Bytes& b) { b.resize(27); });
        raw.rewrite_blob("cut-to-header", [](base::Bytes& b) { b.resize(30); });
        raw.rewrite_blob("flipped", [](base::Bytes& b) { b[30] ^= 0xff; });
        raw.exec("UPDATE keys SET encrypted_data = 'not a blob' WHERE name = 'text'");
    }
    const std::string cipher = "Encryption error: Decryption error: " + std::string(kCipherFailureText);
    const std::pair<const char*, std::string> cases[] = {
        {"cut-short", "Encryption error: Decryption error: Encrypted data too short"},
        {"cut-to-header", cipher},
        {"flipped", cipher},
    };
    auto box = Lockbox::open(path, "pw");
    ASSERT_TRUE(box.has_value());
    for (const auto& [name, shown] : cases) {
        auto got = box->get_key(name);
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error().kind(), LockboxError::Kind::Encryption) << name;
        EXPECT_EQ(got.error().to_string(), shown) << name;
    }
    // A value stored as text is no sealed value at all: the key counts as not found.
    auto text = box->get_key("text");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), LockboxError::Kind::KeyNotFound);
    EXPECT_EQ(text.error().to_string(), "Key not found: text");
    EXPECT_TRUE(box->contains("text").value());
}

TEST_F(LockboxTest, DatabaseFailuresAreNeverAWrongPassphraseOrAMissingKey) {
    {
        auto box = Lockbox::open(path, "pw");
        ASSERT_TRUE(box.has_value());
        ASSERT_TRUE(box->store_key("root-ca", base::as_bytes(std::string_view("k")), std::nullopt, std::nullopt).has_value());
        // The table disappears under an open lockbox.
        RawDb(path).exec("DROP TABLE keys");
        auto got = box->get_key("root-ca");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), LockboxError::Kind::Sqlite) << got.error().to_string();
        EXPECT_EQ(box->contains("root-ca").error().kind(), LockboxError::Kind::Sqlite);
    }
    // A `keys` table of some other shape: CREATE TABLE IF NOT EXISTS keeps it, the sentinel
    // cannot be read.
    RawDb(path).exec("CREATE TABLE keys (name TEXT PRIMARY KEY, other BLOB)");
    auto reopened = Lockbox::open(path, "pw");
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().kind(), LockboxError::Kind::Sqlite);
    EXPECT_NE(reopened.error().to_string().find("encrypted_data"), std::string::npos) << reopened.error().to_string();
}

TEST_F(LockboxTest, UnreadableFilesAreSqliteErrors) {
    const auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; };
    {
        write("this is not an SQLite database, only some text that is long enough to fill a header......");
        auto box = Lockbox::open(path, "pw");
        ASSERT_FALSE(box.has_value());
        EXPECT_EQ(box.error().kind(), LockboxError::Kind::Sqlite);
        EXPECT_EQ(box.error().to_string(), "SQLite error: file is not a database");
    }
    {
        // A real lockbox cut off after its header: the rest of its pages are gone.
        std::filesystem::remove(path);
        {
            auto box = Lockbox::open(path, "pw");
            ASSERT_TRUE(box.has_value());
            ASSERT_TRUE(box->store_key("root-ca", base::Bytes(3000, 0x41), std::nullopt, std::nullopt).has_value());
        }
        ASSERT_GT(std::filesystem::file_size(path), 4096u);
        std::filesystem::resize_file(path, 4096);
        auto box = Lockbox::open(path, "pw");
        ASSERT_FALSE(box.has_value());
        EXPECT_EQ(box.error().kind(), LockboxError::Kind::Sqlite) << box.error().to_string();
    }
}

TEST_F(LockboxTest, AnEmptyFileIsInitialisedButALockboxWithoutItsSentinelIsRefused) {
    // A zero-byte file (or one whose first open stopped before the sentinel was written) holds
    // nothing that could be protected: it becomes a new lockbox instead of refusing every
    // passphrase for ever.
    std::ofstream(path).close();
    {
        auto box = Lockbox::open(path, "pw");
        ASSERT_TRUE(box.has_value()) << box.error().to_string();
        ASSERT_TRUE(box->store_key("root-ca", base::as_bytes(std::string_view("k")), std::nullopt, std::nullopt).has_value());
    }
    EXPECT_EQ(Lockbox::open(path, "other").error().kind(), LockboxError::Kind::WrongPassphrase);

    // Values sealed under a passphrase we can no longer check: no new sentinel is written, and
    // no passphrase opens the lockbox, the one it was made with included. A sentinel that is
    // not a blob is no sentinel either, and one cut short cannot be opened; one cut below its
    // salt and nonce is reported as damaged.
    const struct {
        const char* damage;
        std::string shown;
    } cases[] = {
        {"DELETE FROM keys WHERE name = '__sentinel__'", "Wrong passphrase"},
        {"UPDATE keys SET encrypted_data = 'marker' WHERE name = '__sentinel__'", "Wrong passphrase"},
        {"UPDATE keys SET encrypted_data = substr(encrypted_data, 1, 30) WHERE name = '__sentinel__'", "Wrong passphrase"},
        {"UPDATE keys SET encrypted_data = substr(encrypted_data, 1, 27) WHERE name = '__sentinel__'",
         "Encryption error: Decryption error: Encrypted data too short"},
    };
    for (const auto& [damage, shown] : cases) {
        std::filesystem::remove(path);
        {
            auto box = Lockbox::open(path, "pw");
            ASSERT_TRUE(box.has_value()) << damage;
            ASSERT_TRUE(box->store_key("root-ca", base::as_bytes(std::string_view("k")), std::nullopt, std::nullopt).has_value());
        }
        RawDb(path).exec(damage);
        const auto names = RawDb(path).rows("SELECT name FROM keys ORDER BY name");
        for (const char* passphrase : {"pw", "other"}) {
            auto box = Lockbox::open(path, passphrase);
            ASSERT_FALSE(box.has_value()) << damage;
            EXPECT_EQ(box.error().to_string(), shown) << damage;
        }
        EXPECT_EQ(RawDb(path).rows("SELECT name FROM keys ORDER BY name"), names) << damage;
    }
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
pid_t spawn(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    return pid;
}

TEST_F(LockboxTest, ProcessesShareOneFile) {
    // Several processes race to create the same lockbox, each storing its own value; a later
    // process reads them all.
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(spawn([&, i] {
            auto box = Lockbox::open(path, "shared");
            if (!box) {
                std::fprintf(stderr, "writer %d: %s\n", i, box.error().to_string().c_str());
                return false;
            }
            const std::string value = "value of writer " + std::to_string(i);
            auto stored = box->store_key("key-" + std::to_string(i), base::as_bytes(value), std::nullopt, std::nullopt);
            if (!stored) std::fprintf(stderr, "writer %d: %s\n", i, stored.error().to_string().c_str());
            return stored.has_value();
        }));
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto box = Lockbox::open(path, "shared");
    ASSERT_TRUE(box.has_value()) << box.error().to_string();
    for (int i = 0; i < 3; ++i) {
        auto value = box->get_key("key-" + std::to_string(i));
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        EXPECT_EQ(text_of(*value), "value of writer " + std::to_string(i));
    }
    EXPECT_EQ(RawDb(path).rows("SELECT COUNT(*) FROM keys WHERE name = '__sentinel__'"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace drelm::common
