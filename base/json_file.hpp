#pragma once
// The JSON files of the state directory: their text form, strict parsing, whole-file reads and
// replacing writes (see base/file.hpp), and how a directory of one-object-per-file records is
// loaded.
//
// Text form: two spaces of indentation per level, ": " between key and value, one member or
// element per line, "[]" and "{}" for empty containers, no line break after the last bracket.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/dir_walk.hpp"
#include "base/file.hpp"
#include "base/result.hpp"

namespace drelm::base {

// ---- text ----

// The pretty form described above. Fails (kind Json, no path) only on text that is not UTF-8.
FileResult<std::string> to_pretty_json(const nlohmann::json& value);
// The same for a document that keeps its members in insertion order.
FileResult<std::string> to_pretty_ordered_json(const nlohmann::ordered_json& value);

// Parses one JSON document, nothing but white space around it, with the one strict reader
// (base/json_reader, nesting up to 128 levels). Unlike nlohmann's plain parser it refuses an
// object that names a member twice: which of the two a reader would see is not defined. Failures
// are of kind Json, without a path: the reader's message with its position ("trailing characters
// at line 3 column 2"), or "duplicate member name \"<name>\"" for the first repetition in text.
FileResult<nlohmann::json> parse_json_strict(std::string_view text);

// ---- files ----

// `write_file_atomically` with the pretty text of `value`.
FileResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value,
                                 WriteOptions options = {});
FileResult<void> write_ordered_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                         WriteOptions options = {});
// `read_file` and `parse_json_strict`.
FileResult<nlohmann::json> read_json_file(const std::filesystem::path& path);

// ---- directories of per-object files ----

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

// Hands every JSON file of `dir` to `handle` in the order `walk_json_files` gives them (flat, or
// recursive for a sharded store). A file that cannot be read or parsed, or that `handle` refuses,
// is skipped with a WARN line naming it; the end is an INFO line with the count. Fails only when
// a directory cannot be listed.
FileResult<JsonDirCounts> load_json_dir(const std::filesystem::path& dir, const JsonDirLoader& loader,
                                        const JsonFileHandler& handle);

}  // namespace drelm::base
