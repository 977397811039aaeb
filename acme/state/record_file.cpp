#include "acme/state/record_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/dir_walk.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {

bool is_safe_file_id(std::string_view id) {
    return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

base::FileResult<bool> for_each_json_entry(const std::filesystem::path& dir,
                                           const std::function<void(const std::filesystem::path&)>& visit) {
    return base::walk_json_files(dir, base::WalkDepth::Flat, visit);
}

base::FileResult<void> write_record_file(const std::filesystem::path& path, const nlohmann::ordered_json& record) {
    return base::write_ordered_json_file(path, record);
}

std::filesystem::path record_file_path(const std::filesystem::path& dir, std::string_view id) {
    return dir / fmt::format("{}.json", id);
}

base::FileResult<void> write_object_file(const std::filesystem::path& dir, std::string_view id,
                                         const nlohmann::ordered_json& record, std::string_view log_target,
                                         std::string_view noun) {
    const std::filesystem::path path = record_file_path(dir, id);
    DRELM_TRY_VOID(write_record_file(path, record));
    base::log::debug(log_target, fmt::format("Saved {} {} to {}", noun, id, path.native()));
    return base::Ok{};
}

void persist_or_log(std::string_view id, const std::function<base::FileResult<void>()>& write,
                    std::string_view log_target, std::string_view failure_message) {
    if (!is_safe_file_id(id)) {
        base::log::error(log_target, fmt::format(fmt::runtime(failure_message), id, "the id cannot name a file"));
        return;
    }
    if (auto written = write(); !written)
        base::log::error(log_target, fmt::format(fmt::runtime(failure_message), id, written.error().to_string()));
}

}  // namespace drelm::acme::state
