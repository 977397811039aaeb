/*
 * Restores a backup in stages, so that the target changes only after everything has been checked.
 * The bytes are decrypted if they start with the envelope magic, the outer archive yields a
 * manifest and a data archive, and the data archive's checksum is compared with the manifest. Its
 * entries are then written to a staging directory inside the target, each checked against its own
 * size and checksum, and flushed to disk. Only then does Commit rename them into place, undoing
 * its work if a step fails. Staging must outlive Commit, because the replaced files wait there.
 */
#include "common/backup_restore.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/utf8_text.hpp"
#include "common/aes_gcm.hpp"
#include "common/passphrase_encryption.hpp"

namespace drelm::common {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;
constexpr std::string_view kTarget = "drelm_common::backup";
// 11 + 16 + 12 bytes; the ciphertext with its tag starts at this offset.
constexpr std::size_t kV2Header = 39;  // magic, salt, nonce
// 9 + 12 bytes: this form has no salt and no version letters.
constexpr std::size_t kV1Header = 21;  // "DRELM_ENC", nonce

// Paths may hold bytes that are not UTF-8, which are replaced here. restore_files also uses this
// form of an entry's name as its key into the manifest.
std::string shown(const fs::path& path) { return base::utf8_lossy(base::as_bytes(std::string_view(path.native()))); }
// Reads errno, so call it directly after the failed system call, before anything else can change
// it.
std::string system_error(std::string_view what, const fs::path& path) {
    return fmt::format("{} {}: {}", what, shown(path), std::strerror(errno));
}

// The length test comes first so that memcmp never reads past a short file.
bool starts_with(base::ByteView bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// ---- the envelope ----

base::Result<base::SecretBytes, CommonError> decrypt(base::ByteView data, std::string_view passphrase) {
    // The version test below reads bytes 9 and 10, so at least 11 bytes must be there before the
    // layout is known.
    if (data.size() < 11) return base::Err(CommonError::decryption("Encrypted data too short"));
    // The key is owned here, while nonce and sealed are only views into `data`.
    base::SecretBytes key;
    base::ByteView nonce;
    base::ByteView sealed;
    if (data[9] == 'V' && data[10] == '2') {
        if (data.size() < kV2Header) return base::Err(CommonError::decryption("Encrypted data too short"));
        std::array<std::uint8_t, kPassphraseSaltSize> salt{};
        std::memcpy(salt.data(), data.data() + 11, salt.size());
        auto derived = derive_key_from_passphrase(passphrase, salt);
        if (!derived) return base::Err(std::move(derived).error());
        key = std::move(derived).value();
        // The nonce follows the 11 bytes of magic and the 16 of salt, hence offset 27.
        nonce = data.subspan(27, kPassphraseNonceSize);
        sealed = data.subspan(kV2Header);
    } else {
        if (data.size() < kV1Header) return base::Err(CommonError::decryption("Encrypted data too short"));
        // The first envelope keyed AES with a bare SHA-256 of the passphrase: still read, never written.
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        EVP_Digest(passphrase.data(), passphrase.size(), digest.data(), &length, EVP_sha256(), nullptr);
        key = base::SecretBytes(base::ByteView(digest.data(), digest.size()));
        // The digest is the key itself, so the copy on the stack is wiped once the SecretBytes has
        // been made from it.
        base::secure_wipe(digest.data(), digest.size());
        log::warn(kTarget, std::string_view("Decrypting legacy v1 backup — re-encrypt with current version for stronger key derivation"));
        nonce = data.subspan(9, kPassphraseNonceSize);
        sealed = data.subspan(kV1Header);
    }
    // GCM authenticates what it decrypts, so a wrong passphrase and damaged data look alike here
    // and give the same error.
    auto plain = aes256gcm_open(key.view(), nonce, sealed);
    if (!plain) return base::Err(CommonError::decryption(fmt::format("Decryption failed: {}", kCipherFailureText)));
    return std::move(*plain);
}

// ---- reading archives ----

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// libarchive's error text, which it may not have.
CommonError reader_error(archive* reader, std::string_view what) {
    const char* text = archive_error_string(reader);
    return CommonError::io(fmt::format("{}: {}", what, text != nullptr ? text : "damaged archive"));
}

// A gzip-compressed tar in memory: the gzip filter and the tar format only.
base::Result<Archive, CommonError> open_tar_gz(base::ByteView bytes, std::string_view what) {
    // libarchive reads straight from the caller's memory, so `bytes` must stay alive as long as
    // the returned reader.
    Archive reader(archive_read_new());
    if (!reader) return base::Err(CommonError::io("cannot allocate an archive reader"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return base::Err(reader_error(reader.get(), what));
    return reader;
}

// The next entry, nothing at the end of the archive.
base::Result<archive_entry*, CommonError> next_entry(archive* reader, std::string_view what) {
    // The entry belongs to the reader and is valid only until the next header is read; callers
    // must not free or keep it.
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    // Anything but a clean result counts as failure, including libarchive's warnings, after which
    // it could have gone on.
    if (rc != ARCHIVE_OK) return base::Err(reader_error(reader, what));
    return entry;
}

// The entry's content, refused once it grows past `limit`.
base::Result<std::string, CommonError> read_entry(archive* reader, std::size_t limit, std::string_view what,
                                                  std::string_view too_large) {
    std::string out;
    std::array<char, 65536> chunk{};
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, chunk.data(), chunk.size());
        if (n < 0) return base::Err(reader_error(reader, what));
        if (n == 0) return out;
        // Checked before appending, so the string never exceeds the limit. Content of exactly
        // `limit` bytes is accepted.
        if (out.size() + static_cast<std::size_t>(n) > limit) return base::Err(CommonError::restore(std::string(too_large)));
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// The data archive is kept compressed, as it was stored, because the manifest's checksum covers
// those bytes.
struct Contents {
    BackupManifest manifest;
    std::string data_archive;
};

// Takes the manifest and the data archive out of the outer archive in whichever order they come.
// Other entries are skipped, and if a name occurs twice the later one replaces the earlier.
base::Result<Contents, CommonError> read_plain_archive(base::ByteView plain) {
    auto reader = open_tar_gz(plain, "Failed to read backup archive");
    if (!reader) return base::Err(std::move(reader).error());
    std::optional<std::string> manifest_text;
    std::optional<std::string> data;
    // A data archive deflated once more inside the outer gzip cannot shrink much; anything far
    // larger than the file that carries it is a decompression bomb, not a backup.
    const std::size_t data_limit = plain.size() * 4 + (1u << 20);
    for (;;) {
        auto entry = next_entry(reader->get(), "Failed to read backup archive");
        if (!entry) return base::Err(std::move(entry).error());
        if (*entry == nullptr) break;
        // An entry without a readable name becomes the empty string, which matches neither wanted
        // name and is passed over.
        const std::string_view name = archive_entry_pathname(*entry) ? archive_entry_pathname(*entry) : "";
        if (name == kManifestEntry) {
            auto text = read_entry(reader->get(), kMaxManifestBytes, "Failed to read backup archive",
                                   fmt::format("manifest exceeds {} MiB", kMaxManifestBytes >> 20));
            if (!text) return base::Err(std::move(text).error());
            manifest_text = std::move(text).value();
        } else if (name == kDataEntry) {
            // For a backup of 10 MiB the limit is 41 MiB: four times the file plus 1 MiB. The
            // fixed part leaves room for very small files.
            auto bytes = read_entry(reader->get(), data_limit, "Failed to read backup archive",
                                    "data archive larger than its backup could hold");
            if (!bytes) return base::Err(std::move(bytes).error());
            data = std::move(bytes).value();
        }
    }
    if (!manifest_text) return base::Err(CommonError::restore("Manifest not found in backup"));
    if (!data) return base::Err(CommonError::restore("Data archive not found in backup"));
    auto manifest = manifest_from_json(*manifest_text);
    if (!manifest) return base::Err(std::move(manifest).error());
    return Contents{std::move(manifest).value(), std::move(*data)};
}

// ---- staging and commit ----

// An entry path that stays inside the target: relative, no "..", no empty name.
bool is_contained(const fs::path& path) {
    // Refusing the empty path also protects in_collected_location, which looks at the first
    // component without checking that there is one.
    if (path.empty() || path.is_absolute()) return false;
    // Compares whole components: "ca/a..b" passes, while "ca/../ca/x" is refused even though it
    // would end up inside the target.
    for (const fs::path& part : path)
        if (part == "..") return false;
    return true;
}

// Only the first component counts and it must match exactly: "ca/sub/x.crt" is judged by "ca", and
// "config.json.bak" does not pass as "config.json". The path must not be empty.
bool in_collected_location(const fs::path& path) {
    const std::string first = path.begin()->string();
    for (const BackupLocation& location : full_backup_locations())
        if (location.name == first) return true;
    return false;
}

// One verified file waiting for its move: `relative` is its place below the target, `staged` where
// its content lies now.
struct StagedFile {
    fs::path relative;
    fs::path staged;
};

// Writes one data-archive entry into the staging directory while hashing it; refuses it when it
// grows past the size the manifest gives or hashes to anything but the manifest's checksum.
base::Result<void, CommonError> stage_entry(archive* reader, const fs::path& relative, const FileInfo& info,
                                            const fs::path& staged, unsigned header_mode) {
    std::error_code error;
    fs::create_directories(staged.parent_path(), error);
    if (error) return base::Err(CommonError::io(fmt::format("Failed to create {}: {}", shown(staged.parent_path()), error.message())));
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first. Mode
    // 0600 keeps the content private until the final mode is set below.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::Err(CommonError::io(system_error("Failed to create", staged)));
    // Closes the descriptor on each early return. Once close has been called by hand, the field is
    // set to -1 so that it is not closed twice.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::uint64_t written = 0;
    std::array<char, 65536> chunk{};
    for (;;) {
        const la_ssize_t n = archive_read_data(reader, chunk.data(), chunk.size());
        if (n < 0) return base::Err(reader_error(reader, "Failed to read data archive"));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        // Tested before the chunk is written, so an oversized entry cannot fill the disk beyond
        // its recorded size. An entry that is too short is not caught here but by the checksum.
        if (written > info.size)
            return base::Err(CommonError::restore(fmt::format("entry larger than its recorded size: {}", shown(relative))));
        EVP_DigestUpdate(digest.get(), chunk.data(), static_cast<std::size_t>(n));
        // write may take only part of the chunk, so the rest is offered again. An interrupted call
        // is repeated; a result of zero counts as failure, or the loop could spin forever.
        for (la_ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, chunk.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return base::Err(CommonError::io(system_error("Failed to write", staged)));
            done += w;
        }
    }
    std::array<std::uint8_t, 32> sum{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
    const std::string got = base::hex_encode(base::ByteView(sum.data(), sum.size()));
    if (got != info.checksum)
        return base::Err(CommonError::integrity_check(
            fmt::format("File checksum mismatch for {}: expected {}, got {}", shown(relative), info.checksum, got)));
    // The manifest's mode wins over the tar header's. The mask drops the file type and any setuid,
    // setgid or sticky bit: 0100640 becomes 0640.
    const mode_t mode = static_cast<mode_t>(info.mode ? *info.mode : header_mode) & 0777;
    // Backups store time 0; a restored file carries one second past the epoch.
    const struct timespec times[2] = {{1, 0}, {1, 0}};
    // Mode and times are set after the last write, since writing would change the modification
    // time again. Both go through the descriptor, not the path.
    if (::fchmod(fd, mode) != 0 || ::futimens(fd, times) != 0)
        return base::Err(CommonError::io(system_error("Failed to finish", staged)));
    // Some file systems report a failed write only at close, so its result counts as part of
    // writing the file.
    if (::close(fd) != 0) {
        closer.fd = -1;
        return base::Err(CommonError::io(system_error("Failed to write", staged)));
    }
    closer.fd = -1;
    return base::Ok{};
}

// Flushes the file system that holds `directory` to the disk.
base::Result<void, CommonError> sync_file_system(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Err(CommonError::io(system_error("Failed to open", directory)));
    const bool synced = ::syncfs(fd) == 0;
    // close may change errno, and system_error below must report the cause of the failed flush.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!synced) return base::Err(CommonError::io(system_error("Failed to flush", directory)));
    return base::Ok{};
}

// Whether any directory between the target and `relative`'s file is a symbolic link.
bool link_on_the_way(const fs::path& target, const fs::path& relative) {
    // The file's own name is left out: for "ca/sub/x.crt" only target/ca and target/ca/sub are
    // examined. A link at the file's own place does no harm, because move_in renames the link
    // itself aside. Directories that do not exist yet are not links and pass.
    fs::path at = target;
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        at /= *part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(at, error))) return true;
    }
    return false;
}

// Moves the staged files into place. The files they replace go aside first; on any failure the
// new files are taken out again and the old ones put back, so the target ends as it began.
class Commit {
public:
    // `aside` must already exist and be on the same file system as the target, because rename
    // cannot cross file systems.
    Commit(fs::path target, fs::path aside) : target_(std::move(target)), aside_(std::move(aside)) {}
    // Rolling back in the destructor covers every way out before finish(), including an early
    // return in the caller.
    ~Commit() {
        if (!done_) roll_back();
    }

    // Puts one file in place and records what is needed to undo it: the directories it had to
    // create and where the old file went.
    base::Result<void, CommonError> move_in(const StagedFile& file) {
        const fs::path destination = target_ / file.relative;
        Step step{destination, std::nullopt, {}};
        std::error_code error;
        // Climbs from the file's directory to the first one that exists. Inserting at the front
        // lists them outermost first, for example ca and then ca/sub.
        for (fs::path dir = destination.parent_path(); dir != target_ && !fs::exists(fs::symlink_status(dir, error));
             dir = dir.parent_path())
            step.made_dirs.insert(step.made_dirs.begin(), dir);
        fs::create_directories(destination.parent_path(), error);
        if (error) return base::Err(CommonError::io(fmt::format("Failed to create {}: {}", shown(destination.parent_path()), error.message())));
        // symlink_status does not follow links, so a dangling link at the destination is also seen
        // and moved aside.
        if (fs::exists(fs::symlink_status(destination, error))) {
            // Named by the number of the step, so files of the same name from different
            // directories cannot collide: the third file moved uses "2".
            const fs::path kept = aside_ / std::to_string(steps_.size());
            if (::rename(destination.c_str(), kept.c_str()) != 0)
                return base::Err(CommonError::io(system_error("Failed to move aside", destination)));
            step.kept = kept;
        }
        // Recorded before the second rename: if that fails, the old file is already aside and
        // roll_back has to know about it.
        steps_.push_back(step);
        if (::rename(file.staged.c_str(), destination.c_str()) != 0) {
            // Nothing of ours is at the destination, so roll_back must not remove anything there,
            // only bring back the old file.
            steps_.back().placed = false;
            return base::Err(CommonError::io(system_error("Failed to move into place", destination)));
        }
        return base::Ok{};
    }

    // From here on the destructor leaves the new files alone, and the old ones disappear together
    // with the staging directory.
    void finish() { done_ = true; }

private:
    // The undo record of one file. `kept` is empty when nothing stood at the destination.
    struct Step {
        fs::path destination;
        std::optional<fs::path> kept;
        std::vector<fs::path> made_dirs;
        bool placed = true;
    };

    void roll_back() {
        // Newest step first, so a directory is emptied of later files before the step that created
        // it tries to remove it.
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            std::error_code ignored;
            // Removal comes before the rename because what was set aside may be a directory, which
            // cannot be renamed over a file.
            if (step->placed) fs::remove(step->destination, ignored);
            if (step->kept) ::rename(step->kept->c_str(), step->destination.c_str());
            // Deepest directory first. fs::remove takes only empty directories, so one that has
            // gained other content stays.
            for (auto dir = step->made_dirs.rbegin(); dir != step->made_dirs.rend(); ++dir) fs::remove(*dir, ignored);
        }
    }

    fs::path target_;
    fs::path aside_;
    std::vector<Step> steps_;
    bool done_ = false;
};

// A private directory inside the target, removed with what it holds when the restore ends.
class Staging {
public:
    static base::Result<Staging, CommonError> create(const fs::path& target) {
        // Placed inside the target so that staged files can be renamed into place without copying.
        // mkdtemp replaces the X's in this string and creates the directory for the owner alone.
        std::string pattern = (target / ".drelm-restore-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return base::Err(CommonError::io(system_error("Failed to create a staging directory in", target)));
        return Staging(pattern);
    }
    // Leaves the source with an empty path. Otherwise the destructor of the moved-from object
    // would delete the directory while it is still in use.
    Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ~Staging() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Stages and checks every entry first, then commits them all. An error before the commit leaves
// the existing files untouched; the target directory itself may have been created.
base::Result<void, CommonError> restore_files(const BackupManifest& manifest, base::ByteView data_archive,
                                              const fs::path& target) {
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return base::Err(CommonError::io(fmt::format("Failed to create {}: {}", shown(target), error.message())));

    std::uint64_t needed = 0;
    for (const auto& [name, info] : manifest.files) needed += info.size;
    struct statvfs space {};
    // The check is an early refusal only: if statvfs fails, the restore goes ahead and a full disk
    // shows up as a write error during staging. f_bavail counts the blocks open to ordinary users.
    if (::statvfs(target.c_str(), &space) == 0) {
        const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        if (needed > available)
            return base::Err(CommonError::restore(fmt::format("not enough free space in {}: {} bytes needed, {} available",
                                                              shown(target), needed, available)));
    }

    auto staging = Staging::create(target);
    if (!staging) return base::Err(std::move(staging).error());
    const fs::path files_dir = staging->path() / "files";
    const fs::path aside_dir = staging->path() / "aside";
    fs::create_directory(files_dir, error);
    if (!error) fs::create_directory(aside_dir, error);
    if (error) return base::Err(CommonError::io(fmt::format("Failed to prepare {}: {}", shown(staging->path()), error.message())));

    auto reader = open_tar_gz(data_archive, "Failed to read data archive");
    if (!reader) return base::Err(std::move(reader).error());
    std::vector<StagedFile> staged;
    for (;;) {
        auto entry = next_entry(reader->get(), "Failed to read data archive");
        if (!entry) return base::Err(std::move(entry).error());
        if (*entry == nullptr) break;
        const char* raw = archive_entry_pathname(*entry);
        const fs::path relative = fs::path(raw != nullptr ? raw : "").lexically_normal();
        const std::string text = shown(fs::path(raw != nullptr ? raw : ""));
        // The raw name is tested, not the normalised one, since normalising would fold
        // "ca/../config.json" into "config.json" and hide the "..".
        if (!is_contained(fs::path(raw != nullptr ? raw : "")))
            return base::Err(CommonError::restore(fmt::format("Path traversal detected in backup archive: {}", text)));
        // Directories, links and devices are refused; the directories that files need are created
        // while staging.
        if (archive_entry_filetype(*entry) != AE_IFREG || archive_entry_hardlink(*entry) != nullptr)
            return base::Err(CommonError::restore(fmt::format("unsupported entry in backup archive: {}", text)));
        // Looked up under the name as the archive spells it, while the normalised form is used for
        // the paths on disk.
        const auto listed = manifest.files.find(text);
        if (listed == manifest.files.end())
            return base::Err(CommonError::restore(fmt::format("entry not listed in the backup manifest: {}", text)));
        // Being listed is not enough, because the manifest comes out of the same backup file as
        // the entries. The first component must also be one of the fixed locations.
        if (!in_collected_location(relative))
            return base::Err(CommonError::restore(fmt::format("entry outside the backed-up locations: {}", text)));
        // If target/ca were a link to another directory, a file restored as ca/root.key would land
        // there, outside the target.
        if (link_on_the_way(target, relative))
            return base::Err(CommonError::restore(fmt::format("symbolic link on the way to {}", text)));
        const fs::path staged_path = files_dir / relative;
        auto written = stage_entry(reader->get(), relative, listed->second, staged_path,
                                   static_cast<unsigned>(archive_entry_perm(*entry)));
        if (!written) return base::Err(std::move(written).error());
        staged.push_back({relative, staged_path});
    }

    // Every staged file is on the disk before the first one replaces an old file. One flush of
    // the file system for all of them: a flush per file made a large restore ten times slower
    // than unpacking the same tree with tar.
    if (auto flushed = sync_file_system(files_dir); !flushed) return flushed;
    // Declared after `staging`, so it is destroyed first: a rollback still finds the old files in
    // the aside directory before that directory is deleted.
    Commit commit(target, aside_dir);
    for (const StagedFile& file : staged) {
        auto moved = commit.move_in(file);
        // Returning here destroys `commit` unfinished, which takes back the files already moved.
        if (!moved) return moved;
    }
    commit.finish();
    // The renames themselves; the restore has happened either way, so a failure here is only
    // the disk's to report.
    (void)sync_file_system(target);
    return base::Ok{};
}

}  // namespace

// Works on a backup already in memory; `shown_path` is used only for the log. The manifest is
// returned both after a restore and after a check with `verify_only`.
base::Result<BackupManifest, CommonError> restore_backup_bytes(base::ByteView file, std::string_view shown_path,
                                                               const fs::path& target_dir,
                                                               std::optional<std::string_view> passphrase,
                                                               bool verify_only) {
    log::info(kTarget, "Restoring backup from {}", shown_path);
    // The file's first bytes decide, not its name: a plain backup kept under a name or in a
    // directory holding ".enc" is still plain.
    std::optional<base::SecretBytes> decrypted;
    // `plain` views either the caller's bytes or `decrypted`, which is declared at function level
    // so that the decrypted bytes outlive the block that fills it.
    base::ByteView plain = file;
    if (starts_with(file, kEnvelopeMagicPrefix)) {
        if (!passphrase) return base::Err(CommonError::decryption("Passphrase required for decryption"));
        auto opened = decrypt(file, *passphrase);
        if (!opened) return base::Err(std::move(opened).error());
        decrypted = std::move(opened).value();
        plain = decrypted->view();
    }
    auto contents = read_plain_archive(plain);
    if (!contents) return base::Err(std::move(contents).error());
    // Covers the compressed data archive as a whole, before any of its entries is read.
    const std::string got = compute_checksum(base::as_bytes(std::string_view(contents->data_archive)));
    if (got != contents->manifest.checksum)
        return base::Err(CommonError::integrity_check(
            fmt::format("Backup checksum mismatch: expected {}, got {}", contents->manifest.checksum, got)));
    log::info(kTarget, std::string_view("Backup integrity verified"));
    // Stops before the target is touched. The checksums of the single files are compared only
    // while staging, so this check rests on the one over the whole data archive.
    if (verify_only) return std::move(contents->manifest);

    auto restored = restore_files(contents->manifest, base::as_bytes(std::string_view(contents->data_archive)), target_dir);
    if (!restored) return base::Err(std::move(restored).error());
    log::info(kTarget, "Restore complete: {} files restored to {}", contents->manifest.files.size(), shown(target_dir));
    return std::move(contents->manifest);
}

base::Result<BackupManifest, CommonError> restore_backup(const fs::path& backup_path, const fs::path& target_dir,
                                                         std::optional<std::string_view> passphrase, bool verify_only) {
    auto file = base::read_file(backup_path);
    if (!file) {
        // restore_backup_bytes is not reached when the file cannot be read, so its opening log
        // message is written here instead.
        log::info(kTarget, "Restoring backup from {}", shown(backup_path));
        return base::Err(CommonError::io(file.error().to_string()));
    }
    return restore_backup_bytes(base::as_bytes(std::string_view(*file)), shown(backup_path), target_dir, passphrase,
                                verify_only);
}

}  // namespace drelm::common
