/*
 * Makes a Full backup of a state directory as a single file. Files from the listed locations are
 * read, hashed, recorded in a map and appended to a compressed data archive. The manifest is built
 * only after that archive is finished, because it carries the archive's checksum; both then go
 * into an outer archive, which may be encrypted. Everything is held in memory until the final
 * write, so an error before it leaves no backup file behind.
 */
#include "common/backup_creation.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8_text.hpp"
#include "base/version.hpp"
#include "common/backup_restore.hpp"

namespace drelm::common {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;
constexpr std::string_view kTarget = "drelm_common::backup";

constexpr std::string_view kLockboxName = "keystore.db";

// Used for messages only, where a path with invalid bytes must still give valid UTF-8.
std::string shown(const fs::path& path) { return base::utf8_lossy(base::as_bytes(std::string_view(path.native()))); }

// `path` with the leading components of `base_dir` removed.
base::Result<fs::path, CommonError> relative_to(const fs::path& path, const fs::path& base_dir) {
    // Components are compared one by one rather than as text, so "/srv/state2/x" does not count as
    // inside "/srv/state". For "/srv/state/ca/root.pem" the result is "ca/root.pem".
    auto p = path.begin();
    for (auto b = base_dir.begin(); b != base_dir.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b)
            return base::Err(CommonError::backup(fmt::format("Path error: {} is not inside {}", shown(path), shown(base_dir))));
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

base::Result<void, CommonError> add_relative(TarWriter& data, std::map<std::string, FileInfo>& files,
                                             const fs::path& state_dir, const fs::path& full_path, bool sensitive) {
    // The path relative to the state directory becomes the archive name, so it does not depend on
    // where that directory lies.
    auto relative = relative_to(full_path, state_dir);
    if (!relative) return base::Err(std::move(relative).error());
    return add_file_to_backup(data, files, full_path, *relative, sensitive);
}

// The regular files under `dir`, depth first in the order the directories list them; links to
// directories below it are not followed and unreadable subdirectories are passed over.
base::Result<void, CommonError> add_directory(TarWriter& data, std::map<std::string, FileInfo>& files,
                                              const fs::path& state_dir, const fs::path& dir, bool sensitive) {
    std::error_code error;
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, error);
    if (error) return base::Ok{};
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        std::error_code type_error;
        // The check follows links, so a link to a regular file is stored with its target's
        // content, while directories, sockets and dangling links are passed over.
        if (!fs::is_regular_file(walk->path(), type_error)) continue;
        auto added = add_relative(data, files, state_dir, walk->path(), sensitive);
        if (!added) return added;
    }
    return base::Ok{};
}

// A consistent copy of an SQLite database that the server may be writing (its WAL included),
// through SQLite's online backup into a private temporary file.
base::Result<std::string, CommonError> snapshot_database(const fs::path& path) {
    // The text comes from the database handle, so it must be built while that handle is still
    // open. SQLite normally supplies a handle even when opening fails; a null one means it could
    // not allocate memory.
    const auto failed = [&](std::string_view what, sqlite3* db) {
        return CommonError::io(fmt::format("Failed to copy {} ({}): {}", shown(path), what,
                                           db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
    };
    // mkdtemp replaces the X characters in place, so it needs a writable string. The directory it
    // makes is open to its owner alone, which matters because the copy holds the CA keys.
    std::string scratch = (fs::temp_directory_path() / "drelm-backup-XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr)
        return base::Err(CommonError::io(fmt::format("Failed to create a temporary directory: {}", std::strerror(errno))));
    const fs::path copy_path = fs::path(scratch) / "keystore.db";
    // Declared before the handles' guard and so destroyed after it: the databases are closed
    // before their directory is removed, on every way out of the function.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{scratch};
    sqlite3* source = nullptr;
    sqlite3* copy = nullptr;
    // Holds references to the pointers, so it sees the handles that the opens below store and the
    // null set after the early close. sqlite3_close accepts null.
    struct Close {
        sqlite3*& a;
        sqlite3*& b;
        ~Close() {
            sqlite3_close(a);
            sqlite3_close(b);
        }
    } close{source, copy};
    if (sqlite3_open_v2(path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return base::Err(failed("open", source));
    if (sqlite3_open_v2(copy_path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return base::Err(failed("open the copy", copy));
    // If the server holds a lock on the database, SQLite retries for up to five seconds before the
    // copy fails.
    sqlite3_busy_timeout(source, 5000);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    // SQLite's backup calls leave their errors on the destination connection, which is why `copy`,
    // not `source`, is passed here and below.
    if (backup == nullptr) return base::Err(failed("start", copy));
    // -1 copies all pages in one step, so success is SQLITE_DONE; SQLITE_OK would mean that pages
    // remain.
    const int stepped = sqlite3_backup_step(backup, -1);
    // Finishing comes before the result is checked, so the backup object is released on failure
    // too.
    sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) return base::Err(failed("copy", copy));
    // The copy is closed before its file is read, so that SQLite is done with it. The pointer is
    // then cleared to keep the guard from closing it a second time.
    sqlite3_close(copy);
    copy = nullptr;
    auto bytes = base::read_file(copy_path);
    if (!bytes) return base::Err(CommonError::io(bytes.error().to_string()));
    return std::move(bytes).value();
}

// A collected file's bytes: the lockbox through SQLite, every other file as it lies.
base::Result<std::string, CommonError> read_source(const fs::path& full_path, const fs::path& relative_path) {
    // The comparison uses the path relative to the state directory, so only the top-level
    // keystore.db goes through SQLite; a file of that name in a subdirectory is read plainly.
    if (relative_path == kLockboxName) return snapshot_database(full_path);
    auto read = base::read_file(full_path);
    if (!read) return base::Err(CommonError::io(read.error().to_string()));
    return std::move(read).value();
}

}  // namespace

base::Result<void, CommonError> add_file_to_backup(TarWriter& data, std::map<std::string, FileInfo>& files,
                                                   const fs::path& full_path, const fs::path& relative_path,
                                                   bool sensitive) {
    // The content is read once, and checksum, size and archive entry are all taken from these
    // bytes, so they agree even if the file changes meanwhile.
    auto content = read_source(full_path, relative_path);
    if (!content) return base::Err(std::move(content).error());
    const base::ByteView bytes = base::as_bytes(std::string_view(*content));
    const std::string checksum = compute_checksum(bytes);
    struct stat status {};
    // The mode is that of the original file, even for the lockbox, whose content comes from a
    // temporary copy.
    if (::stat(full_path.c_str(), &status) != 0)
        return base::Err(CommonError::io(fmt::format("Failed to read the status of {}: {}", shown(full_path), std::strerror(errno))));
    const std::string& raw_name = relative_path.native();
    // The archive keeps the name's raw bytes while the manifest needs valid UTF-8. The two differ
    // only for names with invalid sequences.
    const std::string path_text = base::utf8_lossy(base::as_bytes(std::string_view(raw_name)));
    files[path_text] = FileInfo{
        .path = path_text,
        .checksum = checksum,
        .size = bytes.size(),
        .mode = static_cast<std::uint32_t>(status.st_mode),
        .sensitive = sensitive,
    };
    // The manifest entry is already in the map at this point, so after a failure here the map and
    // archive no longer match and both must be abandoned, as create_backup does by returning.
    auto added = data.add(raw_name, static_cast<std::uint32_t>(status.st_mode), bytes);
    if (!added) return added;
    log::debug(kTarget, "Added to backup: {} ({})", path_text, checksum);
    return base::Ok{};
}

base::Result<fs::path, CommonError> create_backup(const fs::path& state_dir, const fs::path& backup_dir, bool encrypt,
                                                  std::optional<std::string_view> passphrase) {
    log::info(kTarget, "Creating {} backup of {}", backup_type_log_name(BackupType::Full), shown(state_dir));
    std::error_code error;
    fs::create_directories(backup_dir, error);
    if (error)
        return base::Err(CommonError::io(fmt::format("Failed to create {}: {}", shown(backup_dir), error.message())));
    // The name is fixed before any file is read, so it carries the start time; the manifest takes
    // its own time after collection and can be later.
    const fs::path backup_path = backup_dir / backup_file_name(BackupType::Full, base::UtcTime::now(), encrypt);

    std::map<std::string, FileInfo> files;
    GzipWriter data_gzip;
    TarWriter data(data_gzip);
    for (const BackupLocation& location : full_backup_locations()) {
        const fs::path joined = state_dir / location.name;
        // Links are followed, so a listed name that is a link to a directory is walked like a
        // directory.
        const fs::file_status status = fs::status(joined, error);
        if (error || !fs::exists(status)) {
            log::debug(kTarget, "Skipping non-existent path: {}", shown(joined));
            continue;
        }
        // The location's sensitive flag is passed down to the files found beneath it, whatever
        // their own names or modes.
        auto added = fs::is_directory(status) ? add_directory(data, files, state_dir, joined, location.sensitive)
                                              : add_relative(data, files, state_dir, joined, location.sensitive);
        if (!added) return base::Err(std::move(added).error());
    }
    // The tar end blocks must enter the gzip stream before that stream is closed.
    if (auto ended = data.finish(); !ended) return base::Err(std::move(ended).error());
    auto data_archive = data_gzip.finish();
    if (!data_archive) return base::Err(std::move(data_archive).error());

    // The checksum covers the compressed data archive as stored in the outer one, so it can be
    // verified without unpacking the files. The same holds for an encrypted backup, since
    // encryption comes afterwards.
    BackupManifest manifest{
        .version = 1,
        .created_at = base::UtcTime::now(),
        .source_dir = state_dir,
        .drelm_version = base::kVersion,
        .files = std::move(files),
        .checksum = compute_checksum(*data_archive),
        .encrypted = encrypt,
        .backup_type = BackupType::Full,
    };
    auto manifest_text = manifest_to_json(manifest);
    if (!manifest_text) return base::Err(std::move(manifest_text).error());
    // A backup that no restore would read is refused now rather than found out then.
    if (manifest_text->size() > kMaxManifestBytes)
        return base::Err(CommonError::backup(fmt::format("the manifest of {} files takes {} bytes, more than the {} MiB a "
                                                         "restore reads",
                                                         manifest.files.size(), manifest_text->size(),
                                                         kMaxManifestBytes >> 20)));

    GzipWriter plain_gzip;
    TarWriter plain(plain_gzip);
    // The manifest goes in first, so a sequential reader gets it before the much larger data. The
    // loop only views both buffers, which must stay alive until the archive is finished.
    for (const auto& [name, bytes] : {std::pair{kManifestEntry, base::as_bytes(std::string_view(*manifest_text))},
                                      std::pair{kDataEntry, base::ByteView(*data_archive)}}) {
        if (auto added = plain.add(name, 0644, bytes); !added) return base::Err(std::move(added).error());
    }
    if (auto ended = plain.finish(); !ended) return base::Err(std::move(ended).error());
    auto plain_archive = plain_gzip.finish();
    if (!plain_archive) return base::Err(std::move(plain_archive).error());

    base::Bytes written;
    if (encrypt) {
        // Only absence is checked here, and a passphrase given without `encrypt` is ignored.
        if (!passphrase) return base::Err(CommonError::encryption("Passphrase required for encryption"));
        auto envelope = encrypt_backup(*plain_archive, *passphrase);
        if (!envelope) return base::Err(std::move(envelope).error());
        written = std::move(envelope).value();
    } else {
        written = std::move(plain_archive).value();
    }
    // Through a flushed 0600 temporary renamed into place: a failed write leaves no partial file
    // and never cuts short a backup of the same name.
    auto stored = base::write_file_atomically(backup_path, written, {.mode = base::kSensitiveFileMode});
    if (!stored) return base::Err(CommonError::io(stored.error().to_string()));
    log::info(kTarget, "Backup created: {} ({} files, {} bytes)", shown(backup_path), manifest.files.size(), written.size());
    return backup_path;
}

}  // namespace drelm::common
