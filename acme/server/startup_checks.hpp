#pragma once
// The start-up steps that deal with secrets and with settings that could make the server unsafe,
// in the order start-up runs them: unlocking the lockbox when the TLS key lives there, the admin
// token of the web interface, the admin Basic credentials, the auto-validate safety switch, and
// narrowing loose permissions of the state directory. Log target drelm_acme::server_startup.
//
// Each step reads and fills the configuration under construction. Two checks end the process at
// once with status 1 after their ERROR lines (an admin user without a password or the reverse,
// auto-validation without its acknowledgement): they call `StartupChecks::exit_process`, which
// tests replace; should it return, the step returns an error instead of going on.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acme/http/admin_credentials.hpp"
#include "acme/server/server_config.hpp"
#include "acme/server/server_error.hpp"
#include "acme/state/state_error.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::server {

// The acknowledgement that lets auto-validation run, printed whole by the refusal: it is a
// deliberate speed bump, not a secret.
inline constexpr std::string_view kAutoValidateAcknowledgement = "L-BQRTVGLPUB-EMV-IYUI";

// What the steps take from the process, so that tests can fix them.
struct StartupChecks {
    // The operator's lockbox passphrase: the environment, else a prompt on the terminal.
    std::function<base::Result<base::SecretString, state::StateError>()> lockbox_passphrase;
    // Whether the lockbox holds a value of that name.
    std::function<base::Result<bool, common::LockboxError>(common::Lockbox&, std::string_view)> lockbox_contains;
    // Ends the process with the status (flushing standard output and error first).
    std::function<void(int status)> exit_process;

    // The real ones.
    static StartupChecks process();
};

// Opens `<state_dir>/keystore.db` when no TLS key file is configured: asks for the passphrase,
// moves plaintext key files into the lockbox, takes the "tls-server" key into `tls_key_pem` and
// keeps the passphrase in `lockbox_passphrase`. Does nothing when `tls_key` is set, without a
// state directory, or without a lockbox file. Every failure ends start-up, a failing look-up of
// "tls-server" included (rather than serving without the key the operator stored).
base::Result<void, ServerError> unlock_lockbox(AcmeServerConfig& config, const StartupChecks& checks);

// `admin_token` from "admin_pfx_password_hash" of `<state_dir>/webui-config.json` when that is
// a non-empty string. A file that cannot be read or parsed is a WARN naming it; a missing one is
// silent.
void load_admin_token(AcmeServerConfig& config);

// The Argon2id PHC string of `password`: version 19, 19,456 KiB, 2 passes, 1 lane, a 32-byte
// output and a 16-byte salt from the operating system (whose failure ends the process).
base::Result<std::string, std::string> hash_admin_password(std::string_view password);

// `admin_credentials` from --admin-user with --admin-password-file (read first, trimmed) or
// DRELM_ADMIN_PASSWORD; only the hash is kept. A user without a password, or the reverse, ends
// the process.
base::Result<void, ServerError> load_admin_credentials(AcmeServerConfig& config,
                                                       const std::optional<std::string>& admin_user,
                                                       std::optional<base::SecretString> admin_password,
                                                       const std::optional<std::filesystem::path>& password_file,
                                                       const StartupChecks& checks);

// With auto-validation on: the boxed warning, then either the acknowledgement taken from
// DRELM_ALLOW_AUTO_VALIDATE (exactly, byte for byte) or the refusal and the end of the process.
base::Result<void, ServerError> check_auto_validate(const AcmeServerConfig& config, const StartupChecks& checks);

// Narrows "keystore.db" and "drelm.db" to 0600, the folders "ca", "tls" and "admin" to 0700,
// and the state directory to 0700 when group or others have any bit, each with a WARN. Entries
// that are absent, of the other kind, or whose mode cannot be read or changed are left alone.
void repair_state_permissions(const std::filesystem::path& state_dir);

}  // namespace drelm::acme::server
