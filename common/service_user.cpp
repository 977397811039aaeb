#include "common/service_user.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/file_modes.hpp"
#include "common/system_command.hpp"

namespace drelm::common {
namespace {

// A look-up that fails to start counts as "not found": the creation is then tried and its own
// failure is what the caller sees.
bool lookup_succeeds(const std::vector<std::string>& argv) {
    const auto run = run_captured(argv);
    return run && exited_zero(run->status);
}

// Runs an account tool on the terminal: none on success, else the failure text.
std::optional<std::string> run_account_tool(const std::vector<std::string>& argv, std::string_view start_failure,
                                            std::string_view status_failure) {
    auto status = run_attached(argv);
    if (!status) return fmt::format("{}: {}", start_failure, status.error());
    if (!exited_zero(*status)) return std::string(status_failure);
    return std::nullopt;
}

}  // namespace

base::Result<void, CommonError> create_service_user(const SecurityConfig& config) {
    const std::string& group = config.service_group;
    const std::string& user = config.service_user;
    if (!lookup_succeeds({"getent", "group", group})) {
        base::log::info(kSecurityLogTarget, "Creating group: {}", group);
        if (auto failure = run_account_tool({"groupadd", "--system", group}, "Failed to create group",
                                            fmt::format("groupadd failed for {}", group)))
            return base::Err(CommonError::user_group(std::move(*failure)));
    }
    if (lookup_succeeds({"id", user})) return base::Ok{};
    base::log::info(kSecurityLogTarget, "Creating user: {}", user);
    if (auto failure = run_account_tool({"useradd", "--system", "--gid", group, "--shell",
                                         "/usr/sbin/nologin", "--home-dir", "/nonexistent", "--no-create-home", user},
                                        "Failed to create user", fmt::format("useradd failed for {}", user)))
        return base::Err(CommonError::user_group(std::move(*failure)));
    return base::Ok{};
}

}  // namespace drelm::common
