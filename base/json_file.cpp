/*
 * Turns JSON values into indented text and back, and loads directories of JSON files one document
 * at a time. Writing makes the whole text first and then replaces the file atomically. Reading
 * parses into a node tree, searches that for repeated names and only then converts it, since an
 * nlohmann object holds each name once and could no longer show a repetition. Text functions
 * report faults without a path; the file functions add it. The directory loader turns the fault of
 * a single file into a warning and a count.
 */
#include "base/json_file.hpp"

#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/log.hpp"

namespace drelm::base {
namespace fs = std::filesystem;
namespace {

Err<FileError> io_fault(const fs::path& path, std::string_view what, int error) {
    return Err(FileError::io(path, what, error));
}
Err<FileError> json_fault(const fs::path& path, std::string detail) {
    return Err(FileError{FileErrorKind::Json, path, std::move(detail)});
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string exception_text(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        // In "[json.exception.type_error.316] invalid UTF-8 byte", the cut is made after the first
        // "] ", leaving "invalid UTF-8 byte". A message without the prefix or its end is passed on
        // whole.
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// The first member name, in text order, that an object of the document repeats.
const std::string* first_repeated_name(const json::Node& node) {
    // Scalars fall through to nullptr. The recursion goes as deep as the document, which the
    // reader limits to 128 levels.
    if (node.kind == json::Node::Kind::Array) {
        for (const json::Node& item : node.items)
            if (const std::string* name = first_repeated_name(item)) return name;
    } else if (node.kind == json::Node::Kind::Object) {
        // One set per object, so a name may recur in nested or sibling objects. The views point at
        // keys in the tree, which outlives the set.
        std::set<std::string_view> seen;
        for (const json::Node::Member& member : node.members) {
            // The name is checked before its value is searched. In {"a": {"b": 1, "b": 2}, "a": 3}
            // the first "a" is new, the search enters its value and returns "b" before the second
            // "a" is reached. The pointer is good as long as the tree.
            if (!seen.insert(member.key).second) return &member.key;
            if (const std::string* name = first_repeated_name(member.value)) return name;
        }
    }
    return nullptr;
}

template <typename Json>
FileResult<std::string> pretty(const Json& value) {
    try {
        // dump throws on a string that is not UTF-8; the catch turns that into a FileError, so
        // callers have one way of failing to deal with.
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return json_fault({}, exception_text(e));
    }
}

template <typename Json>
FileResult<void> write_json(const fs::path& path, const Json& value, WriteOptions options) {
    auto text = pretty(value);
    // Returning here, before the disk is touched, leaves the old file in place and no temporary
    // behind when the value has no text form.
    if (!text) return Err(FileError{FileErrorKind::Json, path, std::move(text).error().detail});
    return write_file_atomically(path, as_bytes(*text), options);
}

}  // namespace

FileResult<std::string> to_pretty_json(const nlohmann::json& value) { return pretty(value); }
FileResult<std::string> to_pretty_ordered_json(const nlohmann::ordered_json& value) { return pretty(value); }

FileResult<nlohmann::json> parse_json_strict(std::string_view text) {
    auto root = json::parse(text);
    if (!root) return json_fault({}, json::describe(root.error(), text));
    if (const std::string* name = first_repeated_name(*root))
        return json_fault({}, fmt::format("duplicate member name \"{}\"", *name));
    return json::to_json(*root);
}

FileResult<void> write_json_file(const fs::path& path, const nlohmann::json& value, WriteOptions options) {
    return write_json(path, value, options);
}
FileResult<void> write_ordered_json_file(const fs::path& path, const nlohmann::ordered_json& value,
                                         WriteOptions options) {
    return write_json(path, value, options);
}

FileResult<nlohmann::json> read_json_file(const fs::path& path) {
    const std::string text = DRELM_TRY(read_file(path));
    auto value = parse_json_strict(text);
    // The parser knows no file, so its error is rebuilt with the path and the same detail. A read
    // error from the line above already carries one.
    if (!value) return Err(FileError{FileErrorKind::Json, path, std::move(value).error().detail});
    return value;
}

FileResult<JsonDirCounts> load_json_dir(const fs::path& dir, const JsonDirLoader& loader,
                                        const JsonFileHandler& handle) {
    JsonDirCounts counts;
    std::error_code ec;
    // exists gives false both for a missing directory and for a failed check; ec tells them apart.
    // A missing one is no fault: the counts go back as zeros with directory_found false.
    if (!fs::exists(dir, ec)) {
        if (ec) return io_fault(dir, "cannot inspect", ec.value());
        return counts;
    }
    counts.directory_found = true;

    // Counts and logs one refused file. The path and error also go out as fields, so they are in
    // the log even if the caller's message leaves them out.
    const auto skip = [&](const fs::path& file, std::string_view error) {
        ++counts.skipped;
        if (loader.skipped_message)
            log::warn(loader.target, loader.skipped_message(file, error), {{"path", file}, {"error", error}});
        else
            log::warn(loader.target, log::message("Failed to load {}: {}", file.native(), error),
                      {{"path", file}, {"error", error}});
    };
    // Each file handed over ends up in exactly one count: skipped if reading, parsing or the
    // handler fails, loaded once the handler has accepted it. A bad file does not stop the walk.
    const auto load = [&](const fs::path& file) {
        auto document = read_json_file(file);
        if (!document) return skip(file, document.error().to_string());
        auto handled = handle(file, std::move(document).value());
        if (!handled) return skip(file, handled.error());
        ++counts.loaded;
    };

    // Entries are taken in the order the directory lists them, so that where two files describe
    // the same object the behaviour is that of a plain listing.
    DRELM_TRY_VOID(walk_json_files(dir, loader.recursive ? WalkDepth::Recursive : WalkDepth::Flat, load));

    // The summary belongs to a completed walk. It gives the loaded count alone; skipped files have
    // had their own warnings and are counted in the result.
    if (loader.log_summary) {
        if (loader.summary_message)
            log::info(loader.target, loader.summary_message(counts.loaded), {{"count", counts.loaded}, {"path", dir}});
        else
            log::info(loader.target, log::message("Loaded {} files from {}", counts.loaded, dir.native()),
                      {{"count", counts.loaded}, {"path", dir}});
    }
    return counts;
}

}  // namespace drelm::base
