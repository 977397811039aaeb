/*
 * Writes the stores' records to JSON files and turns file errors into StateError. A store calls
 * `persist_record` with a callback, which can call `write_object_file` to build the path, replace
 * the file and log the save. Only `persist_record` checks the id, so it must come before any path
 * is built from one.
 */
#include "acme/state/record_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/dir_walk.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {

bool is_safe_file_id(std::string_view id) {
    // The length 3 is given explicitly because the NUL would otherwise end the literal and not be
    // searched for. Any ".." is refused, so "a..b" is too.
    return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

base::FileResult<bool> for_each_json_entry(const std::filesystem::path& dir,
                                           const std::function<void(const std::filesystem::path&)>& visit) {
    return base::walk_json_files(dir, base::WalkDepth::Flat, visit);
}

base::Result<void, StateError> write_record_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& record) {
    if (auto written = base::write_ordered_json_file(path, record); !written)
        return base::Err(StateError::from_file(written.error()));
    return base::Ok{};
}

base::Result<void, StateError> create_record_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error code is tested and not the return value, which is false also when the directory
    // already exists.
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Err(StateError::io(fmt::format("I/O error: cannot create directory: {}", ec.message())));
    return base::Ok{};
}

std::filesystem::path record_file_path(const std::filesystem::path& dir, std::string_view id) {
    // The id must not start with "/": joining an absolute path would discard `dir`.
    return dir / fmt::format("{}.json", id);
}

base::Result<void, StateError> write_object_file(const std::filesystem::path& dir, std::string_view id,
                                                 const nlohmann::ordered_json& record, std::string_view log_target,
                                                 std::string_view noun) {
    const std::filesystem::path path = record_file_path(dir, id);
    // Returns early on failure, so the debug line below appears only for a file that was really
    // written.
    DRELM_TRY_VOID(write_record_file(path, record));
    base::log::debug(log_target, fmt::format("Saved {} {} to {}", noun, id, path.native()));
    return base::Ok{};
}

base::Result<void, StateError> persist_record(std::string_view id,
                                              const std::function<base::Result<void, StateError>()>& write,
                                              std::string_view log_target, std::string_view failure_message) {
    const auto failed = [&](StateError::Kind kind, std::string_view detail) {
        // The pattern is known only at run time, hence `fmt::runtime`; a malformed one throws when
        // a failure is reported. "Cannot save {}: {}" with id "a/b" gives "Cannot save a/b: the id
        // cannot name a file".
        std::string message = fmt::format(fmt::runtime(failure_message), id, detail);
        // Logged before the message is moved into the error.
        base::log::error(log_target, message);
        return base::Err(StateError(kind, std::move(message)));
    };
    if (!is_safe_file_id(id)) return failed(StateError::Kind::Internal, "the id cannot name a file");
    if (auto written = write(); !written) return failed(written.error().kind(), written.error().to_string());
    return base::Ok{};
}

}  // namespace drelm::acme::state
