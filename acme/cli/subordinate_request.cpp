/*
 * Starts the enrolment of a subordinate CA: makes a key pair, writes a signing request for it and
 * leaves the state that the later import picks up. Arguments, passphrase, algorithm and any
 * existing configuration are checked first, so a refusal there leaves the disk untouched. After
 * that the order is directories, lockbox, key, request file, stored key and configuration, and the
 * first failure ends the run with its error. The private key goes only into the lockbox, while the
 * request and the configuration are plain files.
 */
#include "acme/cli/subordinate_request.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/state/ca_algorithm.hpp"
#include "acme/cli/subordinate_output.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "common/lockbox.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::cli {

namespace {

namespace fs = std::filesystem;
using core::algo::AlgorithmId;
using subordinate::cyan;
using subordinate::message_error;

constexpr std::string_view kTarget = "drelm_acme::commands";

// The names this command takes; the stored-name reader maps them, as the import reads them back.
constexpr std::array<std::string_view, 7> kRequestAlgorithms{
    "ecdsa-p256", "ecdsa-p384", "rsa-2048", "rsa2048", "rsa-4096", "rsa4096", "ml-dsa-65",
};

// The list decides what is accepted and the stored-name reader decides what it means, so a name
// that only the reader knows is still refused. Comparison is exact: "rsa2048" and "rsa-2048" pass,
// "RSA-2048" gives nullopt.
std::optional<AlgorithmId> request_algorithm(std::string_view name) {
    for (const std::string_view known : kRequestAlgorithms)
        if (known == name) return state::algorithm_from_stored_name(name);
    return std::nullopt;
}

// The environment variable's value when it is set and text.
std::optional<std::string_view> text_variable(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not UTF-8 counts as unset, which lets the caller go on to its next variable.
    if (value == nullptr || !base::is_valid_utf8(std::string_view(value))) return std::nullopt;
    // The view points into the environment's own storage, so it must not be used once the variable
    // has been changed or removed.
    return std::string_view(value);
}

// The passphrase the environment offers, checked before anything is created. An empty value is
// refused here by name rather than skipped over as unset.
base::Result<base::SecretString, DispatchError> environment_passphrase() {
    std::optional<std::string_view> offered = text_variable("DRELM_LOCKBOX_PASSPHRASE");
    // The second variable is consulted only when the first is unset or not text. An empty first
    // value stays in `offered` and is refused below, even if the second one is set.
    if (!offered) offered = text_variable("DRELM_KEYSTORE_PASSPHRASE");
    if (!offered)
        return base::Err(message_error("Missing DRELM_LOCKBOX_PASSPHRASE environment variable. Set it with:\n"
                                       "  export DRELM_LOCKBOX_PASSPHRASE='your-passphrase'"));
    if (offered->empty()) return base::Err(message_error("DRELM_LOCKBOX_PASSPHRASE cannot be empty"));
    // Takes the value out of the environment, so that no child process inherits it.
    std::optional<base::SecretString> taken = state::passphrase_from_environment(kTarget);
    // `offered` is no longer read from here on, as the call above may have ended the life of what
    // it points to. The result is an optional of its own and has to be tested before it is
    // dereferenced.
    if (!taken) return base::Err(message_error("DRELM_LOCKBOX_PASSPHRASE cannot be empty"));
    return std::move(*taken);
}

// A configuration file of a CA that is not waiting for its certificate belongs to a live CA.
base::Result<void, DispatchError> refuse_live_ca_config(const fs::path& config_path) {
    // Selects the overload of `exists` that reports through an error code, so a file system error
    // does not become an exception in a function that returns its errors.
    std::error_code ignored;
    if (!fs::exists(config_path, ignored)) return {};
    // Stays "unknown" when the file cannot be read as JSON, is not an object or has no text under
    // "type", and each of these is refused. A file holding `[]` is thus reported as "unknown", one
    // with "subordinate_ca" under that name.
    std::string type = "unknown";
    if (auto config = base::read_json_file(config_path)) {
        if (config->is_object()) {
            const auto member = config->find("type");
            if (member != config->end() && member->is_string()) {
                // A request still waiting for its certificate does not block the run, so the
                // command can go on over its own earlier configuration.
                if (*member == "pending_subordinate") return {};
                type = member->get<std::string>();
            }
        }
    }
    return base::Err(message_error(fmt::format(
        "ca/config.json at {} belongs to an existing CA (type \"{}\"); refusing to replace it", config_path.string(), type)));
}

DispatchError file_error(const base::FileError& error) { return DispatchError(error.to_string() + " (" + error.path.string() + ")"); }

void print_next_steps(const fs::path& state_dir, const fs::path& csr_path) {
    using subordinate::rule;
    using subordinate::yellow;
    fmt::print("\n       {} CSR generated: {}\n\n", subordinate::green("✓"), csr_path.string());
    fmt::print("{}\n{}\n{}\n\n", yellow("  " + rule(54)), yellow("  NEXT STEPS - Windows CA Subordination"),
               yellow("  " + rule(54)));
    fmt::print("  1. Copy CSR to Windows CA server:\n");
    fmt::print("     scp {} <user>@<windows-ca-host>:/tmp/\n\n", csr_path.string());
    fmt::print("  2. Submit to Windows CA:\n");
    // The file name is fixed text and has to match the last component of `csr_path`, because the
    // copy in step 1 keeps that name under /tmp/.
    fmt::print("     certreq -submit -attrib \"CertificateTemplate:SubCA\" /tmp/drelm-acme.csr\n\n");
    fmt::print("  3. Export signed certificate and root CA as PEM\n\n");
    fmt::print("  4. Import the signed certificate:\n");
    // The import must get the same state directory, since the pending configuration is stored
    // there.
    fmt::print("     ./drelm-acme --import-cert <signed.cer> --import-chain <root.pem> -s {}\n\n", state_dir.string());
    fmt::print("  5. Start the ACME server:\n");
    fmt::print("     ./drelm-acme -s {}\n\n", state_dir.string());
}

}  // namespace

base::Result<void, DispatchError> generate_subordinate_csr(const server::Cli& cli) {
    subordinate::print_banner("DRELM ACME Subordinate CA CSR Generation");

    if (!cli.org) return base::Err(message_error("Missing required argument: --org <organization name>"));
    if (!cli.cn) return base::Err(message_error("Missing required argument: --cn <CA common name>"));
    if (!cli.external_url) return base::Err(message_error("Missing required argument: --external-url <hostname>"));
    if (!cli.state_dir) return base::Err(message_error("Missing required argument: --state-dir <path> (use -s)"));
    // Comes after the argument checks, so a missing argument is reported while the passphrase is
    // still in the environment.
    base::SecretString passphrase = DRELM_TRY(environment_passphrase());
    const std::optional<AlgorithmId> algorithm = request_algorithm(cli.algorithm);
    if (!algorithm)
        return base::Err(message_error(
            fmt::format("Unknown algorithm: {}. Use: ecdsa-p256, ecdsa-p384, rsa-2048, rsa-4096", cli.algorithm)));

    const fs::path& state_dir = *cli.state_dir;
    const fs::path ca_dir = state_dir / "ca";
    const fs::path config_path = ca_dir / "config.json";
    const fs::path csr_path = state_dir / "drelm-acme.csr";
    // Has to precede the first write: further down the configuration at this path is replaced.
    DRELM_TRY(refuse_live_ca_config(config_path));

    fmt::print("  {} Creating state directory: {}\n", cyan("[1/5]"), state_dir.string());
    std::fflush(stdout);
    if (auto made = base::create_private_directories(state_dir); !made) return base::Err(file_error(made.error()));
    if (auto made = base::create_private_directories(ca_dir); !made) return base::Err(file_error(made.error()));

    fmt::print("  {} Initializing encrypted lockbox...\n", cyan("[2/5]"));
    std::fflush(stdout);
    // Opened before the key is generated, so a lockbox that fails to open ends the run with no new
    // key and no new request file.
    auto lockbox = state::open_lockbox(state_dir, passphrase.view());
    if (!lockbox) return base::Err(DispatchError(lockbox.error().to_string()));

    fmt::print("  {} Generating {} key pair...\n", cyan("[3/5]"), cli.algorithm);
    // Pushes the progress line out before the slow part; RSA generation can take noticeable time,
    // and output to a pipe would otherwise sit in the buffer.
    std::fflush(stdout);
    auto key = core::algo::KeyPair::generate(*algorithm);
    if (!key) return base::Err(DispatchError(key.error().to_string()));

    fmt::print("  {} Creating certificate signing request...\n", cyan("[4/5]"));
    std::fflush(stdout);
    // Only the common name and the organization enter the request. The external URL is merely
    // recorded in the configuration below.
    const core::cert::CsrParams params{.subject = core::cert::SubjectName(*cli.cn).with_organization(*cli.org)};
    auto csr = core::cert::build_csr_der(params, **key);
    if (!csr) return base::Err(message_error("Failed to create CSR: " + csr.error().to_string()));
    const std::string csr_pem = core::cert::csr_der_to_pem(*csr);
    if (auto written = base::write_file_atomically(csr_path, base::as_bytes(csr_pem)); !written)
        return base::Err(file_error(written.error()));

    fmt::print("  {} Storing private key in encrypted lockbox...\n", cyan("[5/5]"));
    std::fflush(stdout);
    auto key_pem = (*key)->private_key_pem();
    if (!key_pem) return base::Err(message_error("Failed to export private key: " + key_pem.error().to_string()));
    // Stores the algorithm name as it was typed, "rsa2048" for example, and the configuration
    // repeats the same text. Both spellings therefore have to stay readable to the stored-name
    // reader.
    if (auto stored = lockbox->store_key(common::kLockboxPendingSubordinateKey, base::as_bytes(key_pem->view()),
                                         cli.algorithm, "Pending subordinate CA key");
        !stored)
        return base::Err(DispatchError(stored.error().to_string()));

    // Every element is a pair that starts with a string, which makes the JSON library build an
    // object and not an array. The "type" text must equal the one `refuse_live_ca_config` lets
    // through, or a second run would be refused.
    const nlohmann::json pending = {
        {"algorithm", cli.algorithm},
        {"cn", *cli.cn},
        {"created", base::format_rfc3339_plus_offset(base::UtcTime::now())},
        {"csr_path", csr_path.string()},
        {"external_url", *cli.external_url},
        {"organization", *cli.org},
        {"type", "pending_subordinate"},
    };
    // Written last, so on a first run the pending configuration appears only once the request file
    // and the stored key are both in place.
    if (auto written = base::write_json_file(config_path, pending); !written)
        return base::Err(file_error(written.error()));

    print_next_steps(state_dir, csr_path);
    std::fflush(stdout);
    return {};
}

}  // namespace drelm::acme::cli
