#pragma once
// The JSON files of the state directory: their text form, how they are written so that a crash
// never leaves half a file behind, and how a directory of one-object-per-file records is loaded.
//
// Text form: two spaces of indentation per level, ": " between key and value, one member or
// element per line, "[]" and "{}" for empty containers, no line break after the last bracket.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

    // "JSON error: " or (the other kinds) "I/O error: " followed by the detail.
    std::string to_string() const;
};

template <typename T>
using FileResult = Result<T, FileError>;

// Permissions of private keys, secrets and the lockbox, and of the directories that hold them.
inline constexpr mode_t kSensitiveFileMode = 0600;
inline constexpr mode_t kPrivateDirectoryMode = 0750;

// ---- text ----

// The pretty form described above. Fails (kind Json, no path) only on text that is not UTF-8.
FileResult<std::string> to_pretty_json(const nlohmann::json& value);
// The same for a document that keeps its members in insertion order.
FileResult<std::string> to_pretty_ordered_json(const nlohmann::ordered_json& value);

// Parses one JSON document, nothing but white space around it. Unlike the plain parser it refuses
// an object that names a member twice: which of the two a reader would see is not defined.
// Failures are of kind Json, without a path.
FileResult<nlohmann::json> parse_json_strict(std::string_view text);

// ---- files ----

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
FileResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value,
                                 WriteOptions options = {});
FileResult<void> write_ordered_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                         WriteOptions options = {});

FileResult<std::string> read_file(const std::filesystem::path& path);
// For key files and other secrets: the contents go straight into wiping storage, with no plain
// intermediate buffer left behind.
FileResult<SecretBytes> read_secret_file(const std::filesystem::path& path);
// `read_file` and `parse_json_strict`.
FileResult<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Creates the directory and any missing parents with exactly `mode`; existing ones keep theirs.
FileResult<void> create_private_directories(const std::filesystem::path& path, mode_t mode = kPrivateDirectoryMode);

// ---- directories of per-object files ----

// Whether a directory loader reads this file: its extension is exactly "json" in lower case
// ("a.json" yes; "a.JSON", "a.json.bak", ".json" no).
bool is_json_file_name(const std::filesystem::path& name);

// Takes one parsed file; an error text makes the loader skip the file with a warning.
using JsonFileHandler = std::function<Result<void, std::string>(const std::filesystem::path& file,
                                                                nlohmann::json document)>;

struct JsonDirLoader {
    std::string_view target{};  // log target of the lines below
    // The WARN message for a file that cannot be read, parsed or handled, given its path and the
    // error text. Default: "Failed to load <path>: <error>".
    std::function<std::string(const std::filesystem::path& file, std::string_view error)> skipped_message{};
    // The closing INFO message, given the number of files handled. Default: "Loaded <n> files from
    // <dir>". A loader whose count means something else leaves this and logs its own.
    std::function<std::string(std::size_t loaded)> summary_message{};
    bool log_summary = true;
    bool recursive = false;  // descend into sub-directories (sharded stores)
};

struct JsonDirCounts {
    bool directory_found = false;  // false: the directory does not exist; nothing was logged
    std::size_t loaded = 0;
    std::size_t skipped = 0;
};

// Hands every JSON file of `dir` (see `is_json_file_name`) to `handle`, in directory order. A file
// that cannot be read or parsed, or that `handle` refuses, is skipped with a WARN line naming it;
// the end is an INFO line with the count. Fails only when the directory itself cannot be listed.
FileResult<JsonDirCounts> load_json_dir(const std::filesystem::path& dir, const JsonDirLoader& loader,
                                        const JsonFileHandler& handle);

}  // namespace drelm::base
