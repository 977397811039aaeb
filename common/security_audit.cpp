#include "common/security_audit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/system_command.hpp"

namespace drelm::common {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kKeyFileBits = 0600;
constexpr std::uint32_t kConfigFileBits = 0640;

// The status of `path` as stat gives it (following a link), none when it cannot be read.
std::optional<struct stat> status_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// Adds a finding for each present file with a permission bit outside `allowed`.
void check_bits(const fs::path& installation_dir, const std::vector<std::string>& names, std::uint32_t allowed,
                Severity severity, std::string_view message_format, std::vector<SecurityIssue>& issues) {
    for (const std::string& name : names) {
        const auto status = status_of(installation_dir / name);
        if (!status) continue;
        const std::uint32_t bits = status->st_mode & 0777;
        if ((bits & ~allowed) == 0) continue;
        issues.push_back({fmt::format(fmt::runtime(message_format), name, fmt::format("{:o}", bits)), severity});
    }
}

}  // namespace

std::string_view severity_label(Severity severity) {
    switch (severity) {
        case Severity::Low: return "LOW";
        case Severity::Medium: return "MEDIUM";
        case Severity::High: return "HIGH";
        case Severity::Critical: return "CRITICAL";
    }
    return "LOW";
}

bool SecurityAudit::passed() const {
    return std::none_of(issues.begin(), issues.end(),
                        [](const SecurityIssue& issue) { return issue.severity >= Severity::High; });
}

std::vector<std::string> key_file_names(const fs::path& installation_dir) {
    std::vector<std::string> names = {"ca/root.key", "ca/issuing.key", "tls/server.key", "drelm.db",
                                      "est/enrollment.key", "scep/ra.key", "keystore.db", "drelm-acme.env",
                                      "admin/superadmin.pfx"};
    std::vector<std::string> admins;
    std::error_code ignored;
    for (fs::directory_iterator it(installation_dir / "admin" / "admins", ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        const std::string file = it->path().filename().string();
        if (file.size() > 4 && file.ends_with(".pfx")) admins.push_back("admin/admins/" + file);
    }
    std::sort(admins.begin(), admins.end());
    names.insert(names.end(), admins.begin(), admins.end());
    names.push_back("api-key-secret");
    return names;
}

const std::vector<std::string>& config_file_names() {
    static const std::vector<std::string> names = {"acme-config.json", "est-config.json", "scep-config.json",
                                                   "ocsp-config.json", "api-config.json", "web-config.json",
                                                   "config.json",      "ca/config.json"};
    return names;
}

SecurityAudit audit_security(const fs::path& installation_dir, const SecurityConfig& config) {
    SecurityAudit audit;
    audit.running_as_root = ::geteuid() == 0;
    const auto lookup = run_captured({"id", config.service_user});
    audit.user_exists = lookup && exited_zero(lookup->status);

    check_bits(installation_dir, key_file_names(installation_dir), kKeyFileBits, Severity::High,
               "Sensitive file {} has permissions {}, should be 600", audit.issues);
    check_bits(installation_dir, config_file_names(), kConfigFileBits, Severity::Medium,
               "Config file {} has permissions {}, should be 640 or less", audit.issues);
    if (const auto status = status_of(installation_dir); status && status->st_uid == 0) {
        audit.issues.push_back(
            {fmt::format("State directory owned by root, should be owned by {}", config.service_user), Severity::Medium});
    }
    return audit;
}

}  // namespace drelm::common
