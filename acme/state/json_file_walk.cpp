#include "acme/state/json_file_walk.hpp"

#include <system_error>

#include <fmt/format.h>

namespace drelm::acme::state {

namespace fs = std::filesystem;

base::FileResult<void> collect_json_files(const fs::path& dir, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return base::Ok{};
    const auto fault = [&](std::string_view what) {
        return base::Err(base::FileError{base::FileErrorKind::Io, dir, fmt::format("{}: {}", what, ec.message())});
    };
    if (ec) return fault("cannot list directory");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            DRELM_TRY_VOID(collect_json_files(it->path(), out));
        } else if (base::is_json_file_name(it->path())) {
            out.push_back(it->path());
        }
    }
    if (ec) return fault("cannot read directory entry");
    return base::Ok{};
}

}  // namespace drelm::acme::state
