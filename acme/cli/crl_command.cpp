#include "acme/cli/crl_command.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"
#include "acme/state/ca_loader.hpp"
#include "acme/state/crl_entries.hpp"
#include "acme/state/crl_number.hpp"
#include "acme/state/lockbox_access.hpp"
#include "acme/state/revocation.hpp"
#include "base/file.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "core/crl/crl.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::cli {

using setup::kCommandsLogTarget;
using setup::path_present;
namespace {

namespace fs = std::filesystem;

// An error of another layer, carried with its own text.
DispatchError failed(std::string message) { return DispatchError(std::move(message)); }
// A message of this command's own.
DispatchError message(std::string text) { return DispatchError::message(std::move(text)); }

void print(std::FILE* out, std::string_view text) {
    setup::write_text(out, text);
    std::fflush(out);
}

// The key algorithm of the CA certificate, refused in the words operators know from this
// command: any key the setup makes is served, P-521 and unknown keys are not.
base::Result<core::algo::AlgorithmId, DispatchError> ca_algorithm(base::ByteView certificate_der) {
    auto algorithm = state::algorithm_from_spki_oid(certificate_der);
    if (algorithm) return *algorithm;
    std::string message = algorithm.error().to_string();
    constexpr std::string_view kLoaderPrefix = "Unknown public key algorithm OID: ";
    if (message.starts_with(kLoaderPrefix))
        message = "Unknown algorithm OID: " + message.substr(kLoaderPrefix.size());
    return base::Err(failed(std::move(message)));
}

// The certificate's DER after the checks the command makes before touching any key.
base::Result<base::Bytes, DispatchError> read_ca_certificate(const fs::path& path) {
    if (!path_present(path)) return base::Err(message(fmt::format("CA certificate not found at {}", path.native())));
    auto text = base::read_file(path);
    if (!text) return base::Err(failed(fmt::format("Failed to read {}: {}", path.native(), text.error().detail)));
    auto block = core::der::pem_decode(*text);
    if (!block) return base::Err(failed(fmt::format("Failed to decode {}: {}", path.native(), block.error().to_string())));
    return std::move(block->der);
}

base::Result<state::LoadedCa, DispatchError> load_ca(const fs::path& state_dir, const fs::path& key_file,
                                                     std::FILE* out) {
    std::optional<base::SecretString> passphrase = state::passphrase_from_environment(kCommandsLogTarget);
    std::optional<std::string_view> given;
    if (passphrase) given = passphrase->view();
    auto from_lockbox = state::load_ca_from_lockbox(state_dir, given);
    if (!from_lockbox) return base::Err(failed(from_lockbox.error().to_string()));
    if (*from_lockbox) {
        print(out, "Loaded CA from encrypted lockbox\n");
        return std::move(**from_lockbox);
    }
    if (!path_present(key_file))
        return base::Err(message(fmt::format("CA key not found (no lockbox passphrase and no key file at {})", key_file.native())));
    // With the certificate and its key file both present, the files' loader takes exactly these.
    auto from_files = state::load_ca_from_state_dir(state_dir, "default");
    if (!from_files) return base::Err(failed(from_files.error().to_string()));
    print(out, "Loaded CA from file-based keys\n");
    return std::move(from_files).value();
}

// "Some(<RFC 3339 time>)" or "None", as the report has always shown the end of validity.
std::string valid_until_text(const std::optional<base::UtcTime>& next_update) {
    if (!next_update) return "None";
    return fmt::format("Some({})", base::format_rfc3339(*next_update));
}

base::Result<void, DispatchError> write_replacing(const fs::path& path, base::ByteView bytes) {
    if (auto written = base::write_file_atomically(path, bytes); !written)
        return base::Err(failed(fmt::format("Failed to write {}: {}", path.native(), written.error().detail)));
    return {};
}

}  // namespace

base::Result<CrlUpdateOutcome, DispatchError> regenerate_crl(const fs::path& state_dir, std::FILE* out, std::FILE* err) {
    print(out, "DRELM ACME CRL Update\n");
    print(out, fmt::format("State directory: {}\n", state_dir.native()));

    const fs::path ca_dir = state_dir / "ca";
    if (!path_present(ca_dir)) {
        print(err, fmt::format("ERROR: CA not initialized at {}\n", ca_dir.native()));
        return CrlUpdateOutcome::CaMissing;
    }
    const bool issuing = path_present(ca_dir / "issuing.crt");
    const fs::path certificate_file = ca_dir / (issuing ? "issuing.crt" : "root.crt");
    const fs::path key_file = ca_dir / (issuing ? "issuing.key" : "root.key");

    const base::Bytes certificate_der = DRELM_TRY(read_ca_certificate(certificate_file));
    DRELM_TRY_VOID(ca_algorithm(certificate_der));
    const state::LoadedCa ca = DRELM_TRY(load_ca(state_dir, key_file, out));

    auto revocations = state::load_revocations(state_dir);
    if (!revocations) return base::Err(failed(revocations.error().to_string()));
    print(out, fmt::format("Revocations loaded: {}\n", revocations->size()));

    auto key = ca.authority.key_pair();
    if (!key) return base::Err(failed(key.error().to_string()));
    // Taken and saved only once the CA can sign: a refused key leaves the counter where it was.
    // The lock stays held until the files are replaced, so parallel runs replace them in the
    // order of their numbers and crl.der never goes back to an older CRL.
    auto lock = state::CrlNumberLock::acquire(state_dir);
    if (!lock) return base::Err(failed(lock.error().to_string()));
    auto number = lock->advance();
    if (!number) return base::Err(failed(number.error().to_string()));

    core::crl::CrlParams params = core::crl::CrlParams::for_authority(ca.authority, *number, base::UtcTime::now());
    params = std::move(params).with_next_update_in_7_days();
    params.entries = state::crl_entries_from_revocations(*revocations, kCommandsLogTarget);
    auto crl = core::crl::build_crl(std::move(params), **key);
    if (!crl) return base::Err(failed(crl.error().to_string()));

    // Each file is replaced whole, so the CRL endpoint never serves a part of one.
    const fs::path der_file = ca_dir / "crl.der";
    const fs::path pem_file = ca_dir / "crl.pem";
    DRELM_TRY_VOID(write_replacing(der_file, crl->der));
    DRELM_TRY_VOID(write_replacing(pem_file, base::as_bytes(crl->pem)));
    const std::string last_update = base::format_rfc3339_plus_offset(base::UtcTime::now());
    DRELM_TRY_VOID(write_replacing(ca_dir / "crl-last-update", base::as_bytes(last_update)));

    print(out, fmt::format("CRL #{} generated successfully\n", crl->crl_number));
    print(out, fmt::format("  Revoked certificates: {}\n", crl->entry_count));
    print(out, fmt::format("  Valid until: {}\n", valid_until_text(crl->next_update)));
    print(out, fmt::format("  DER: {}\n", der_file.native()));
    print(out, fmt::format("  PEM: {}\n", pem_file.native()));
    return CrlUpdateOutcome::Written;
}

base::Result<void, DispatchError> update_crl(const server::Cli& cli) {
    const fs::path state_dir = cli.state_dir.value_or(fs::path("/opt/drelm-acme"));
    const CrlUpdateOutcome outcome = DRELM_TRY(regenerate_crl(state_dir, stdout, stderr));
    if (outcome == CrlUpdateOutcome::CaMissing) {
        std::fflush(stdout);
        std::_Exit(1);
    }
    return {};
}

}  // namespace drelm::acme::cli
