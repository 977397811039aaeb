#include "acme/server/startup_checks.hpp"

#include <argon2.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/server/start_server_files.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server_startup";

constexpr std::uint32_t kArgon2Passes = 2;
constexpr std::uint32_t kArgon2MemoryKib = 19'456;
constexpr std::uint32_t kArgon2Lanes = 1;
constexpr std::size_t kArgon2SaltBytes = 16;
constexpr std::size_t kArgon2OutputBytes = 32;

// Ends the process through `checks`; returns only where a test has replaced the exit.
ServerError exit_with_status_1(const StartupChecks& checks) {
    checks.exit_process(1);
    return ServerError("start-up ended with exit status 1");
}

std::string octal_bits(mode_t mode) { return fmt::format("{:o}", mode & 0777); }

}  // namespace

StartupChecks StartupChecks::process() {
    return StartupChecks{
        .lockbox_passphrase = [] { return state::get_lockbox_passphrase(); },
        .lockbox_contains = [](common::Lockbox& lockbox, std::string_view name) { return lockbox.contains(name); },
        .exit_process =
            [](int status) {
                std::fflush(stdout);
                std::fflush(stderr);
                // Not std::exit: the runtime's threads are still running, and static destructors
                // must not pull the ground from under them.
                std::_Exit(status);
            },
    };
}

base::Result<void, ServerError> unlock_lockbox(AcmeServerConfig& config, const StartupChecks& checks) {
    if (config.tls_key || !config.state_dir || !path_exists(*config.state_dir / "keystore.db")) return {};
    const std::filesystem::path& state_dir = *config.state_dir;

    std::fputs("Encrypted lockbox found. Passphrase required to start server.\n", stdout);
    std::fflush(stdout);
    auto passphrase = checks.lockbox_passphrase();
    if (!passphrase) return base::Err(ServerError(passphrase.error().to_string()));

    auto lockbox = state::open_lockbox(state_dir, passphrase->view());
    if (!lockbox) return base::Err(ServerError(lockbox.error().to_string()));

    const auto migrated = state::migrate_plaintext_keys(state_dir, *lockbox);
    if (!migrated) return base::Err(ServerError(migrated.error().to_string()));
    if (*migrated > 0) std::fputs(fmt::format("Migrated {} plaintext key(s) to encrypted lockbox\n", *migrated).c_str(), stdout);

    const auto holds_tls_key = checks.lockbox_contains(*lockbox, common::kLockboxTlsServerKey);
    if (!holds_tls_key)
        return base::Err(ServerError(fmt::format("Failed to look up '{}' in the lockbox: {}", common::kLockboxTlsServerKey,
                                                 holds_tls_key.error().to_string())));
    if (*holds_tls_key) {
        auto pem = state::load_key_from_lockbox(*lockbox, common::kLockboxTlsServerKey);
        if (!pem) return base::Err(ServerError(pem.error().to_string()));
        config.tls_key_pem = std::move(*pem);
    }
    config.lockbox_passphrase = std::move(*passphrase);
    std::fflush(stdout);
    return {};
}

void load_admin_token(AcmeServerConfig& config) {
    if (!config.state_dir) return;
    std::optional<nlohmann::json> document = read_settings_object(*config.state_dir, "webui-config.json");
    if (!document) return;
    const auto token = document->find("admin_pfx_password_hash");
    if (token == document->end() || !token->is_string()) return;
    auto& value = token->get_ref<std::string&>();
    if (value.empty()) return;
    config.admin_token = base::SecretString::take(value);
    base::log::info(kTarget, "Admin route authentication enabled from webui config");
}

base::Result<std::string, std::string> hash_admin_password(std::string_view password) {
    std::array<std::uint8_t, kArgon2SaltBytes> salt{};
    base::fill_random_or_exit(salt);
    const std::size_t length = argon2_encodedlen(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, kArgon2SaltBytes,
                                                 kArgon2OutputBytes, Argon2_id);
    std::vector<char> encoded(length);
    const int rc = argon2id_hash_encoded(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(),
                                         salt.data(), salt.size(), kArgon2OutputBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return base::Err(std::string(argon2_error_message(rc)));
    return std::string(encoded.data());
}

base::Result<void, ServerError> load_admin_credentials(AcmeServerConfig& config,
                                                       const std::optional<std::string>& admin_user,
                                                       std::optional<base::SecretString> admin_password,
                                                       const std::optional<std::filesystem::path>& password_file,
                                                       const StartupChecks& checks) {
    std::optional<base::SecretString> password;
    if (password_file) {
        auto text = read_utf8_file(*password_file);
        if (!text)
            return base::Err(ServerError(fmt::format("Failed to read admin password file '{}': {}", password_file->string(),
                                                     text.error().message)));
        const std::string_view trimmed = trim_white_space(text->view());
        if (trimmed.empty()) return base::Err(ServerError("Admin password file is empty"));
        password = base::SecretString(trimmed);
    } else if (admin_password) {
        password = std::move(admin_password);
    }
    admin_password.reset();

    if (admin_user.has_value() != password.has_value()) {
        base::log::error(kTarget,
                         "Both --admin-user and admin password must be set together (via DRELM_ADMIN_PASSWORD env, or "
                         "--admin-password-file)");
        return base::Err(exit_with_status_1(checks));
    }
    if (!admin_user) return {};

    auto hash = hash_admin_password(password->view());
    password.reset();
    if (!hash) return base::Err(ServerError(fmt::format("Failed to hash admin password: {}", hash.error())));
    config.admin_credentials = http::AdminCredentials{*admin_user, std::move(*hash)};
    base::log::info(kTarget, "Admin Basic Auth enabled for user '{}'", *admin_user);
    return {};
}

base::Result<void, ServerError> check_auto_validate(const AcmeServerConfig& config, const StartupChecks& checks) {
    if (!config.auto_validate_challenges) return {};
    constexpr std::string_view kRule = "===================================================================";
    base::log::error(kTarget, kRule);
    base::log::error(kTarget, "  SECURITY WARNING: auto_validate_challenges is ENABLED");
    base::log::error(kTarget, "  Domain ownership is NOT being verified for HTTP-01 challenges!");
    base::log::error(kTarget, "  An attacker can obtain certificates for ANY domain.");
    base::log::error(kTarget, "  This mode is ONLY for isolated testing environments.");
    base::log::error(kTarget, kRule);

    const char* acknowledgement = std::getenv("DRELM_ALLOW_AUTO_VALIDATE");
    if (acknowledgement != nullptr && base::is_valid_utf8(acknowledgement) &&
        std::string_view(acknowledgement) == kAutoValidateAcknowledgement) {
        base::log::warn(kTarget, "Auto-validate override accepted via DRELM_ALLOW_AUTO_VALIDATE");
        return {};
    }
    base::log::error(kTarget, "Refusing to start with auto_validate_challenges in release mode.");
    base::log::error(kTarget, "Set DRELM_ALLOW_AUTO_VALIDATE={} to override.", kAutoValidateAcknowledgement);
    return base::Err(exit_with_status_1(checks));
}

void repair_state_permissions(const std::filesystem::path& state_dir) {
    for (const char* name : {"keystore.db", "drelm.db"}) {
        const std::filesystem::path path = state_dir / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) == 0600) continue;
        base::log::warn(kTarget, "Fixing permissions on {}: {} -> {}", std::string_view(name), octal_bits(st.st_mode),
                        std::string_view("600"));
        (void)::chmod(path.c_str(), 0600);
    }
    for (const char* name : {"ca", "tls", "admin"}) {
        const std::filesystem::path path = state_dir / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) == 0700) continue;
        base::log::warn(kTarget, "Fixing permissions on {}/: {} -> {}", std::string_view(name), octal_bits(st.st_mode),
                        std::string_view("700"));
        (void)::chmod(path.c_str(), 0700);
    }
    struct stat st {};
    if (::stat(state_dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        base::log::warn(kTarget, "State directory has group/other permissions ({}), fixing to 0700", octal_bits(st.st_mode));
        (void)::chmod(state_dir.c_str(), 0700);
    }
}

}  // namespace drelm::acme::server
