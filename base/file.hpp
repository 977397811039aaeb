#pragma once
// Files of the state directory: how they are written so that a crash never leaves half a file
// behind, how they and secret files are read, and how private directories are made.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::base {

enum class FileErrorKind : std::uint8_t {
    Io,      // reading, listing, creating or writing failed
    Json,    // the text is not the JSON document it should be
    Rename,  // a replacing write's temporary was complete but could not take the file's place
};

struct FileError {
    FileErrorKind kind;
    std::filesystem::path path;  // the file concerned
    std::string detail;          // what went wrong, without the path

    // Kind Io for `path`: "<what>: <the system's message for error>".
    static FileError io(const std::filesystem::path& path, std::string_view what, int error);

    // "JSON error: " or (the other kinds) "I/O error: " followed by the detail.
    std::string to_string() const;
};

template <typename T>
using FileResult = Result<T, FileError>;

// Permissions of private keys, secrets and the lockbox, and of the directories that hold them.
inline constexpr mode_t kSensitiveFileMode = 0600;
inline constexpr mode_t kPrivateDirectoryMode = 0750;

// How a replacing write names its temporary file, beside the target in the same directory.
enum class TempName : std::uint8_t {
    Unique,   // "<name>.<random>.tmp": concurrent writers of one file never share a temporary
    JsonTmp,  // "<name>.tmp", i.e. "revocations.json.tmp": one fixed, recognisable name
};

struct WriteOptions {
    // Exact permissions of the new file; none: 0666 less the umask.
    std::optional<mode_t> mode{};
    TempName temp = TempName::Unique;
};

// Replaces `path` with `bytes` in one step: the bytes go to a sibling temporary that is flushed to
// disk and then renamed over `path`, and the directory entry is flushed too. Readers see the old
// file or the new one, never a part. On failure the old file is untouched and the temporary is
// removed, except a `JsonTmp` temporary that failed only to be renamed: that one stays.
FileResult<void> write_file_atomically(const std::filesystem::path& path, ByteView bytes, WriteOptions options = {});

FileResult<std::string> read_file(const std::filesystem::path& path);
// For key files and other secrets: the contents go straight into wiping storage, with no plain
// intermediate buffer left behind.
FileResult<SecretBytes> read_secret_file(const std::filesystem::path& path);

// Creates the directory and any missing parents with exactly `mode`; existing ones keep theirs.
FileResult<void> create_private_directories(const std::filesystem::path& path, mode_t mode = kPrivateDirectoryMode);

}  // namespace drelm::base
