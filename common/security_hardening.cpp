#include "common/security_hardening.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/file_modes.hpp"
#include "common/security_audit.hpp"
#include "common/service_user.hpp"
#include "common/system_command.hpp"

namespace drelm::common {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRootDirectoryMode = 0755;

bool status_readable(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool entry_present(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

class Hardening {
public:
    explicit Hardening(HardeningReport& report) : report_(report) {}

    void record(std::string_view event, std::string_view prefix, const CommonError& error) {
        base::log::warn(kSecurityLogTarget, fmt::format(fmt::runtime(event), error.to_string()));
        report_.errors.push_back(fmt::format("{}{}", prefix, error.to_string()));
    }

    // "chown -R user:group path". chown -R does not follow symbolic links inside the tree, nor one
    // given as `path` itself, so a planted link never hands its target over.
    void give_tree(const fs::path& path, const std::string& user, const std::string& group) {
        auto status = run_attached({"chown", "-R", user + ":" + group, path.native()});
        if (status && exited_zero(*status)) {
            base::log::debug(kSecurityLogTarget, "Set ownership of {} to {}:{}", path.string(), user, group);
            return;
        }
        const CommonError error = CommonError::permission(
            status ? fmt::format("Failed to set ownership on {}", path.string()) : fmt::format("chown failed: {}", status.error()));
        record("Failed to set ownership: {}", "Ownership: ", error);
    }

    // The file itself to root:root; a link is changed, never its target.
    void give_entry_to_root(const fs::path& path) {
        if (::fchownat(AT_FDCWD, path.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) == 0) {
            base::log::debug(kSecurityLogTarget, "Set ownership of {} to {}:{}", path.string(), "root", "root");
            return;
        }
        const CommonError error =
            CommonError::permission(fmt::format("Failed to set ownership on {}: {}", path.string(), std::strerror(errno)));
        record("Failed to set ownership: {}", "Ownership: ", error);
    }

    void set_directory_mode(const fs::path& path, std::uint32_t mode) {
        if (auto done = set_file_mode(path, mode); !done)
            record("Failed to set directory permissions: {}", "Directory permissions: ", done.error());
    }

    void secure_files(const fs::path& installation_dir, const std::vector<std::string>& names, std::uint32_t mode) {
        for (const std::string& name : names) {
            const fs::path path = installation_dir / name;
            if (!status_readable(path)) continue;
            auto done = set_file_mode(path, mode);
            if (done) {
                ++report_.files_secured;
                continue;
            }
            base::log::warn(kSecurityLogTarget,
                            fmt::format("Failed to harden {}: {}", path.string(), done.error().to_string()));
            report_.errors.push_back(fmt::format("{}: {}", name, done.error().to_string()));
        }
    }

private:
    HardeningReport& report_;
};

}  // namespace

HardeningReport harden_installation(const fs::path& installation_dir, const SecurityConfig& config) {
    HardeningReport report;
    Hardening hardening(report);
    if (::geteuid() != 0) base::log::warn(kSecurityLogTarget, "Not running as root - some hardening steps may fail");

    if (auto created = create_service_user(config); !created)
        hardening.record("Failed to create user: {}", "User creation: ", created.error());

    if (status_readable(installation_dir)) {
        hardening.give_tree(installation_dir, config.service_user, config.service_group);
        // Root runs bin/drelm-acme and systemd reads the environment file as root: the service
        // account must not be able to replace either. The file's 0600 comes with the key files.
        const fs::path bin = installation_dir / "bin";
        if (entry_present(bin)) {
            hardening.give_tree(bin, "root", "root");
            hardening.set_directory_mode(bin, kRootDirectoryMode);
        }
        const fs::path environment = installation_dir / "drelm-acme.env";
        if (entry_present(environment)) hardening.give_entry_to_root(environment);
        hardening.set_directory_mode(installation_dir, config.dir_mode);
    }

    hardening.secure_files(installation_dir, key_file_names(installation_dir), config.key_file_mode);
    hardening.secure_files(installation_dir, config_file_names(), config.config_file_mode);
    report.success = report.errors.empty();
    return report;
}

const std::vector<std::string>& repaired_file_names() {
    static const std::vector<std::string> names = {"keystore.db", "ca/root.key", "ca/issuing.key", "tls/server.key",
                                                   "drelm.db"};
    return names;
}

}  // namespace drelm::common
