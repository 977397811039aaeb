#pragma once
// The files of the stores in the state directory: one JSON record per file, or one whole list.
//
// Every file is written to a uniquely named sibling temporary that is flushed and then renamed
// over the old file, so a crash at any moment leaves either the previous complete file or the new
// one, never a part of either, and two writers of the same file never write into one temporary.
// The temporaries end in ".tmp" and are therefore never taken for records by the loaders.

#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "acme/state/state_error.hpp"
#include "base/json_file.hpp"
#include "base/result.hpp"

namespace drelm::acme::state {

// Whether an object id may become a file name: not empty, and no "/", "\", NUL or "..". Objects
// under other ids are kept in memory only.
bool is_safe_file_id(std::string_view id);

// The pretty text of `record` replaces `path` (mode 0666 less the umask for a new file). Errors
// are Io with the file error's text.
base::Result<void, StateError> write_record_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& record);

// Creates `dir` and its missing parents (0777 less the umask); Io "I/O error: cannot create
// directory: ..." when that fails.
base::Result<void, StateError> create_record_directory(const std::filesystem::path& dir);

// A per-object file: `dir`/"<id>.json".
std::filesystem::path record_file_path(const std::filesystem::path& dir, std::string_view id);
// Writes the record of object `id` to its file in `dir` and logs DEBUG "Saved <noun> <id> to
// <path>" under `log_target`; failures are returned, not logged.
base::Result<void, StateError> write_object_file(const std::filesystem::path& dir, std::string_view id,
                                                 const nlohmann::ordered_json& record, std::string_view log_target,
                                                 std::string_view noun);

// How a store writes one object's file before it changes its memory: `write` is called, and a
// failure is logged at ERROR under `log_target` and returned, both with `failure_message` ("{}"
// for the id, "{}" for the error text) and the write's kind. An id that cannot name a file is
// such a failure too (Internal, "the id cannot name a file"), and `write` is then not called. The
// store changes nothing in memory after a failure, so that it never answers with an object its
// files do not hold; the caller need not log the error again.
base::Result<void, StateError> persist_record(std::string_view id,
                                              const std::function<base::Result<void, StateError>()>& write,
                                              std::string_view log_target, std::string_view failure_message);

// The index of `text` in a table of names (the text forms of an enumeration).
template <typename Names>
std::optional<std::size_t> index_of_name(const Names& names, std::string_view text) {
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (names[i] == text) return i;
    }
    return std::nullopt;
}

// Calls `visit` with every entry of `dir` whose name has the extension "json", in the order the
// directory lists them; directories so named too, to be reported when they cannot be read as
// files (base::walk_json_files, flat). Returns false, having visited nothing, when the directory
// does not exist; fails when it cannot be listed or an entry cannot be read.
base::FileResult<bool> for_each_json_entry(const std::filesystem::path& dir,
                                           const std::function<void(const std::filesystem::path&)>& visit);

// The record in `text`: Damaged, with the reader's message and its position, when the text is
// not one.
template <typename T>
base::Result<T, StateError> read_record_text(std::string_view text,
                                             const std::function<json::ReadResult<T>(const json::Node&)>& read) {
    auto record = json::read_document<T>(text, read);
    if (!record) return base::Err(StateError::damaged(std::move(record).error()));
    return std::move(record).value();
}

// Reads the whole file and hands its parsed document to `read`: Io with the file error's text
// when the file cannot be read, Damaged when it does not hold the record.
template <typename T>
base::Result<T, StateError> read_record_file(const std::filesystem::path& path,
                                             const std::function<json::ReadResult<T>(const json::Node&)>& read) {
    auto text = base::read_file(path);
    if (!text) return base::Err(StateError::from_file(text.error()));
    return read_record_text<T>(*text, read);
}

}  // namespace drelm::acme::state
