#include "common/file_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"

namespace drelm::common {
namespace {

constexpr std::string_view kSymbolicLinkRefusal = "is a symbolic link";

}  // namespace

base::Result<void, CommonError> set_file_mode(const std::filesystem::path& path, std::uint32_t mode) {
    const auto refuse = [&](std::string_view reason) {
        return base::Err(CommonError::permission(fmt::format("Failed to set permissions on {}: {}", path.string(), reason)));
    };
    // The modes are set as root in trees the service account may write: a link planted there
    // must not carry the new bits to whatever it points at. fchmodat without following works on
    // the inode it opened, so a link swapped in after the check is refused too (EOPNOTSUPP).
    const auto is_link = [&] {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    };
    if (is_link()) return refuse(kSymbolicLinkRefusal);
    int rc = 0;
    do {
        rc = ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        return refuse(error == EOPNOTSUPP && is_link() ? kSymbolicLinkRefusal : std::strerror(error));
    }
    base::log::debug(kSecurityLogTarget, "Set permissions on {} to {:o}", path.string(), mode);
    return base::Ok{};
}

base::Result<void, CommonError> write_sensitive_file(const std::filesystem::path& path, base::ByteView content) {
    auto written = base::write_file_atomically(path, content, {.mode = base::kSensitiveFileMode});
    if (!written) {
        const base::FileError& error = written.error();
        // The detail reads "<step>: <system message>"; the step tells creation from writing.
        const std::string& detail = error.detail;
        const auto colon = detail.find(": ");
        const std::string message = colon == std::string::npos ? detail : detail.substr(colon + 2);
        const bool creating = error.kind == base::FileErrorKind::Io &&
                              (detail.starts_with("cannot create") || detail.starts_with("cannot set permissions"));
        return base::Err(CommonError::permission(fmt::format("Failed to {} sensitive file {}: {}",
                                                             creating ? "create" : "write", path.string(), message)));
    }
    base::log::debug(kSecurityLogTarget, "Wrote sensitive file {} with mode 0600", path.string());
    return base::Ok{};
}

std::string_view crl_timer_unit_text() {
    return "[Unit]\n"
           "Description=DRELM ACME CRL Update Timer\n"
           "\n"
           "[Timer]\n"
           "OnBootSec=5min\n"
           "OnUnitActiveSec=6h\n"
           "Persistent=true\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

base::Result<void, std::error_code> write_crl_timer_unit(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::Err(std::error_code(errno ? errno : EIO, std::generic_category()));
    const std::string_view text = crl_timer_unit_text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return base::Err(std::error_code(errno ? errno : EIO, std::generic_category()));
    return base::Ok{};
}

}  // namespace drelm::common
