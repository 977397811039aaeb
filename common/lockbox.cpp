#include "common/lockbox.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/passphrase_encryption.hpp"

namespace drelm::common {

namespace {

// The plaintext sealed in the sentinel row. It is part of the file format: changing it makes
// every existing lockbox refuse every passphrase.
constexpr std::string_view kSentinelMarker = "drelm-lockbox-v01";
static_assert(kSentinelMarker.size() == 17);
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);
constexpr std::string_view kSentinelDescription = "Passphrase verification sentinel";

// salt || nonce: the shortest prefix a blob must have before it can be split.
constexpr std::size_t kBlobHeaderSize = kPassphraseSaltSize + kPassphraseNonceSize;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS keys ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " encrypted_data BLOB NOT NULL,"
    " algorithm TEXT,"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " description TEXT"
    ")";
constexpr const char* kSelectValue = "SELECT encrypted_data FROM keys WHERE name = ?1";
constexpr const char* kCountName = "SELECT COUNT(*) FROM keys WHERE name = ?1";
constexpr const char* kCountAll = "SELECT COUNT(*) FROM keys";
constexpr const char* kInsertSentinel =
    "INSERT OR REPLACE INTO keys (name, encrypted_data, description) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertValue =
    "INSERT OR REPLACE INTO keys (name, encrypted_data, algorithm, description) VALUES (?1, ?2, ?3, ?4)";

LockboxError sqlite_error(sqlite3* db) { return LockboxError::sqlite(sqlite3_errmsg(db)); }

LockboxError damaged_value(std::string_view what) {
    return LockboxError::encryption(CommonError::decryption(std::string(what)).to_string());
}

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt* get() const { return stmt_; }

    bool bind_text(int index, std::string_view text) {
        return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind_optional_text(int index, std::optional<std::string_view> text) {
        if (!text) return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
        return bind_text(index, *text);
    }
    bool bind_blob(int index, base::ByteView blob) {
        return sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    int step() { return sqlite3_step(stmt_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

base::Result<void, LockboxError> exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return base::Err(sqlite_error(db));
    return {};
}

// Switching a new file to write-ahead logging needs the file to itself, and SQLite answers
// "database is locked" at once, without its busy handler, while another connection has it
// open (two processes creating the same lockbox). Wait for it here, for as long as any other
// lock would be waited for.
base::Result<void, LockboxError> enable_wal(sqlite3* db) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (;;) {
        const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return {};
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return base::Err(sqlite_error(db));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The blob stored under `name`; nothing when no row has it or its value is not a blob (a row
// we did not write counts as no value at all: no key to hand out, no sentinel to trust).
base::Result<std::optional<base::Bytes>, LockboxError> read_blob(sqlite3* db, std::string_view name) {
    Statement st(db, kSelectValue);
    if (!st.ok() || !st.bind_text(1, name)) return base::Err(sqlite_error(db));
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<base::Bytes>{};
    if (rc != SQLITE_ROW) return base::Err(sqlite_error(db));
    if (sqlite3_column_type(st.get(), 0) != SQLITE_BLOB) return std::optional<base::Bytes>{};
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 0));
    const int size = sqlite3_column_bytes(st.get(), 0);
    if (size > 0 && data == nullptr) return base::Err(sqlite_error(db));
    return std::optional<base::Bytes>(base::Bytes(data, data + size));
}

base::Result<std::int64_t, LockboxError> count(sqlite3* db, const char* sql,
                                               std::optional<std::string_view> name) {
    Statement st(db, sql);
    if (!st.ok() || (name && !st.bind_text(1, *name))) return base::Err(sqlite_error(db));
    if (st.step() != SQLITE_ROW) return base::Err(sqlite_error(db));
    return static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
}

base::Bytes to_blob(const EncryptedData& data) {
    base::Bytes blob;
    blob.reserve(kBlobHeaderSize + data.ciphertext.size());
    base::append(blob, data.salt);
    base::append(blob, data.nonce);
    base::append(blob, data.ciphertext);
    return blob;
}

base::Result<EncryptedData, LockboxError> from_blob(base::ByteView blob) {
    if (blob.size() < kBlobHeaderSize) return base::Err(damaged_value("Encrypted data too short"));
    EncryptedData data;
    std::memcpy(data.salt.data(), blob.data(), kPassphraseSaltSize);
    std::memcpy(data.nonce.data(), blob.data() + kPassphraseSaltSize, kPassphraseNonceSize);
    data.ciphertext.assign(blob.begin() + kBlobHeaderSize, blob.end());
    return data;
}

base::Result<base::Bytes, LockboxError> seal(std::string_view passphrase, base::ByteView value) {
    auto sealed = encrypt_with_passphrase(passphrase, value);
    if (!sealed) return base::Err(LockboxError::encryption(sealed.error().to_string()));
    return to_blob(*sealed);
}

// Checks the passphrase against the sentinel's blob. A blob too short to split is reported as
// damaged; a passphrase that cannot open the marker, for whatever reason the derivation or the
// cipher gives, is a wrong passphrase.
base::Result<void, LockboxError> verify_sentinel(std::string_view passphrase, base::ByteView blob) {
    const EncryptedData data = DRELM_TRY(from_blob(blob));
    auto plain = decrypt_with_passphrase(data, passphrase);
    if (!plain) return base::Err(LockboxError::wrong_passphrase());
    if (!base::constant_time_equal(plain->view(), base::as_bytes(kSentinelMarker)))
        return base::Err(LockboxError::wrong_passphrase());
    return {};
}

// Writes the sentinel into a lockbox that holds nothing yet: a new file, or one whose first
// open stopped before the sentinel was written. A lockbox that already holds values is never
// given a new sentinel, since its values are sealed under a passphrase we cannot check. When
// another opener wins the race to write it, the passphrase is checked against theirs. A lockbox
// with values but no readable sentinel opens under no passphrase.
base::Result<void, LockboxError> ensure_sentinel(sqlite3* db, std::string_view passphrase) {
    auto existing = DRELM_TRY(read_blob(db, kLockboxSentinelName));
    if (existing) return verify_sentinel(passphrase, *existing);

    const base::Bytes blob = DRELM_TRY(seal(passphrase, base::as_bytes(kSentinelMarker)));
    DRELM_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    auto write = [&]() -> base::Result<std::optional<base::Bytes>, LockboxError> {
        auto raced = DRELM_TRY(read_blob(db, kLockboxSentinelName));
        if (raced) return raced;
        if (DRELM_TRY(count(db, kCountAll, std::nullopt)) != 0)
            return base::Err(LockboxError::wrong_passphrase());
        Statement st(db, kInsertSentinel);
        if (!st.ok() || !st.bind_text(1, kLockboxSentinelName) || !st.bind_blob(2, blob) ||
            !st.bind_text(3, kSentinelDescription) || st.step() != SQLITE_DONE)
            return base::Err(sqlite_error(db));
        return std::optional<base::Bytes>{};
    };
    auto written = write();
    if (!written) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return base::Err(std::move(written).error());
    }
    DRELM_TRY_VOID(exec(db, "COMMIT"));
    if (*written) return verify_sentinel(passphrase, **written);
    return {};
}

// Makes the database and its write-ahead-log companions owner-only before SQLite opens them: a
// new file is created 0600 (SQLite gives the companions it creates the database file's mode), and
// an existing one, with the companions an earlier run may have left, is narrowed to 0600 first,
// so that no key is ever readable by others through a file made before these modes were kept.
base::Result<void, LockboxError> make_private(const std::filesystem::path& path) {
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.native() + suffix;
        if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
            return base::Err(LockboxError::io(std::error_code(errno, std::system_category())));
    }
    return {};
}

}  // namespace

std::string_view kind_name(LockboxError::Kind kind) { return LockboxError::name_of(kind); }

base::Result<Lockbox, LockboxError> Lockbox::open(const std::filesystem::path& path,
                                                  std::string_view passphrase) {
    DRELM_TRY_VOID(make_private(path));
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // From here on the lockbox owns the connection (and its passphrase copy): an early return
    // closes the one and wipes the other.
    Lockbox box(raw, base::SecretString(passphrase));
    if (rc != SQLITE_OK) {
        if (raw == nullptr) return base::Err(LockboxError::sqlite(sqlite3_errstr(rc)));
        return base::Err(sqlite_error(raw));
    }
    sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
    DRELM_TRY_VOID(enable_wal(raw));
    DRELM_TRY_VOID(exec(raw, kCreateTable));
    DRELM_TRY_VOID(ensure_sentinel(raw, box.passphrase_.view()));
    return box;
}

base::Result<bool, LockboxError> Lockbox::contains(std::string_view name) {
    return DRELM_TRY(count(db_, kCountName, name)) > 0;
}

base::Result<base::SecretBytes, LockboxError> Lockbox::get_key(std::string_view name) {
    auto blob = DRELM_TRY(read_blob(db_, name));
    if (!blob) return base::Err(LockboxError::key_not_found(name));
    const EncryptedData data = DRELM_TRY(from_blob(*blob));
    auto plain = decrypt_with_passphrase(data, passphrase_.view());
    if (!plain) return base::Err(LockboxError::encryption(plain.error().to_string()));
    return std::move(*plain);
}

base::Result<void, LockboxError> Lockbox::store_key(std::string_view name, base::ByteView value,
                                                    std::optional<std::string_view> algorithm,
                                                    std::optional<std::string_view> description) {
    // A value in the sentinel's row would replace the marker the passphrase is checked against,
    // and no passphrase would open the lockbox again.
    if (name == kLockboxSentinelName)
        return base::Err(LockboxError::sqlite(fmt::format("the name \"{}\" is reserved for the passphrase check", name)));
    const base::Bytes blob = DRELM_TRY(seal(passphrase_.view(), value));
    Statement st(db_, kInsertValue);
    if (!st.ok() || !st.bind_text(1, name) || !st.bind_blob(2, blob) ||
        !st.bind_optional_text(3, algorithm) || !st.bind_optional_text(4, description) ||
        st.step() != SQLITE_DONE)
        return base::Err(sqlite_error(db_));
    return {};
}

Lockbox::Lockbox(Lockbox&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), passphrase_(std::move(other.passphrase_)) {}

Lockbox& Lockbox::operator=(Lockbox&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        passphrase_ = std::move(other.passphrase_);
    }
    return *this;
}

Lockbox::~Lockbox() { sqlite3_close_v2(db_); }

}  // namespace drelm::common
