#include "acme/cli/tls_renewal.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/state/ca_algorithm.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/state/ca_loader.hpp"
#include "acme/state/lockbox_access.hpp"
#include "acme/state/serial_counter.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "common/lockbox.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/key_pem.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/subject_name.hpp"
#include "core/cert/validity.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/pem.hpp"

extern char** environ;

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using core::algo::AlgorithmId;

constexpr std::string_view kTarget = "drelm_acme::commands";
constexpr std::string_view kDefaultStateDir = "/opt/drelm-acme";
constexpr std::string_view kServiceUnit = "drelm-acme.service";
constexpr std::int64_t kRenewalThresholdSeconds = 2'678'400;  // 31 days
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kValidityDays = 365;
constexpr std::string_view kRenewedKeyDescription = "TLS server private key (renewed)";
// The algorithm of a renewed key when the CA's own cannot serve TLS here.
constexpr AlgorithmId kFallbackTlsAlgorithm = AlgorithmId::EcdsaP256;

// Failures carry the text the process prints after "Error: ".
template <typename T>
using Step = base::Result<T, std::string>;

void say(std::string_view text) { setup::write_text(stdout, text); }

bool present(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The "ERROR:" outcomes end the run at once with status 1: the line is their whole report.
[[noreturn]] void stop_with_error_line(const std::string& line) {
    say(line);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

Step<std::string> read_text(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) return base::Err(text.error().to_string());
    if (!base::is_valid_utf8(*text)) return base::Err(std::string("I/O error: stream did not contain valid UTF-8"));
    return std::move(text).value();
}

Step<base::Bytes> first_pem_block(std::string_view text) {
    auto block = core::der::pem_decode(text);
    if (!block) return base::Err(block.error().to_string());
    return std::move(block->der);
}

// ---- which algorithm the CA signs with, and which the new key gets ----

// One-shot commands run under the FIPS policy, which refuses to generate RSA-2048, Ed25519 and
// the post-quantum algorithms; OpenSSL's TLS could not serve ML-DSA, SLH-DSA or composite keys
// anyway. Such a CA still signs; the server's own key is then P-256.
bool serves_tls(AlgorithmId id) { return core::algo::is_fips_approved(id); }

// ---- the names of the new certificate ----

// The first commonName of the subject, when its bytes are UTF-8; "localhost" otherwise.
std::string common_name_of(const core::cert::Certificate& certificate) {
    for (const auto& rdn : certificate.subject)
        for (const auto& attribute : rdn)
            if (attribute.type == core::cert::oids::common_name) {
                const base::Bytes& bytes = attribute.value.content;
                if (base::is_valid_utf8(base::ByteView(bytes))) return std::string(base::as_text(base::ByteView(bytes)));
                return "localhost";
            }
    return "localhost";
}

// Every DNS name and IP address of the old certificate, so that clients reaching the server by
// any of them keep working; the common name alone when it named none.
core::cert::SubjectAltNames names_of(const core::cert::Certificate& certificate, const std::string& common_name) {
    core::cert::SubjectAltNames names;
    if (const core::cert::Extension* san = certificate.find_extension(core::cert::oids::subject_alt_name)) {
        if (auto decoded = core::cert::decode_general_names(san->value)) {
            names.dns_names = std::move(decoded->dns_names);
            names.ip_addresses = std::move(decoded->ip_addresses);
        }
    }
    if (names.dns_names.empty() && names.ip_addresses.empty()) names.dns_names.push_back(common_name);
    return names;
}

// ---- systemctl ----

struct ChildResult {
    int status = 0;  // the wait status
    std::string output;
};

// Runs `systemctl <verb> drelm-acme.service`, found on the search path. With `capture` its
// standard output comes back; otherwise it writes to ours. Fails with the system's message when
// it cannot be started.
Step<ChildResult> run_systemctl(const char* verb, bool capture) {
    std::fflush(stdout);
    std::fflush(stderr);
    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Err(std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string program = "systemctl";
    std::string verb_text = verb;
    std::string unit(kServiceUnit);
    char* argv[] = {program.data(), verb_text.data(), unit.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) ::close(pipe_fds[1]);
    if (spawned != 0) {
        if (capture) ::close(pipe_fds[0]);
        return base::Err(std::string(std::strerror(spawned)));
    }
    ChildResult result;
    if (capture) {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(pipe_fds[0]);
    }
    while (::waitpid(pid, &result.status, 0) < 0) {
        if (errno != EINTR) return base::Err(std::string(std::strerror(errno)));
    }
    return result;
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

bool service_is_active() {
    auto ran = run_systemctl("is-active", true);
    if (!ran) return false;
    // Bytes that are not UTF-8 could never make "active", replaced or not.
    return trimmed(ran->output) == "active";
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("wait status {}", status);
}

// Reloads and restarts a running service; a restart that cannot be started or fails is an error.
Step<void> restart_service() {
    if (!service_is_active()) return base::Ok{};
    say("Reloading DRELM ACME service...\n");
    if (auto reloaded = run_systemctl("reload", false); !reloaded)
        base::log::warn(kTarget, fmt::format("Failed to reload {}: {}", kServiceUnit, reloaded.error()));
    auto restarted = run_systemctl("restart", false);
    if (!restarted) {
        const std::string text = fmt::format("Failed to restart {}: {}", kServiceUnit, restarted.error());
        base::log::warn(kTarget, text);
        return base::Err(text);
    }
    if (restarted->status != 0)
        return base::Err(fmt::format("Failed to restart {}: systemctl ended with {}", kServiceUnit, exit_text(restarted->status)));
    say("Service restarted with new certificate.\n");
    return base::Ok{};
}

// ---- the files of the TLS directory ----

struct TlsFiles {
    fs::path dir;
    fs::path certificate;  // server.crt
    fs::path chain;        // server-chain.crt, which start-up prefers
    fs::path key;          // server.key
};

// The key that start-up pairs with the current certificate: `tls/server.key` when it exists,
// else (with a lockbox) the lockbox's "tls-server" entry. Put back when a renewal fails half-way.
struct PreviousKey {
    std::optional<base::SecretBytes> pem;
};

std::string timestamp_now() {
    const base::CivilTime t = base::to_civil(base::UtcTime::now());
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

Step<void> write_file(const fs::path& path, base::ByteView bytes, std::optional<mode_t> mode = std::nullopt) {
    auto written = base::write_file_atomically(path, bytes, {.mode = mode});
    if (!written) return base::Err(written.error().to_string());
    return base::Ok{};
}

// The CA certificates of the old chain file: every block after the server certificate.
Step<std::string> chain_tail(const fs::path& chain) {
    auto text = DRELM_TRY(read_text(chain));
    auto blocks = core::der::pem_decode_all(text);
    if (!blocks) return base::Err(blocks.error().to_string());
    std::string tail;
    for (std::size_t i = 1; i < blocks->size(); ++i) tail += core::cert::certificate_der_to_pem((*blocks)[i].der);
    return tail;
}

// Where the key lives and how it is stored and put back.
class KeyHome {
public:
    KeyHome(fs::path state_dir, TlsFiles files, std::optional<base::SecretString> passphrase)
        : state_dir_(std::move(state_dir)), files_(std::move(files)), passphrase_(std::move(passphrase)) {}

    bool in_lockbox() const { return passphrase_.has_value(); }

    // The key start-up would use now.
    Step<PreviousKey> previous(common::Lockbox* lockbox) const {
        PreviousKey previous;
        if (present(files_.key)) {
            auto read = base::read_secret_file(files_.key);
            if (!read) return base::Err(read.error().to_string());
            previous.pem = std::move(read).value();
        } else if (lockbox != nullptr) {
            auto held = lockbox->contains(common::kLockboxTlsServerKey);
            if (!held) return base::Err(held.error().to_string());
            if (*held) {
                auto value = lockbox->get_key(common::kLockboxTlsServerKey);
                if (!value) return base::Err(value.error().to_string());
                previous.pem = std::move(value).value();
            }
        }
        return previous;
    }

    Step<void> store(const base::SecretString& key_pem) const {
        if (!in_lockbox()) return write_file(files_.key, key_pem.bytes(), base::kSensitiveFileMode);
        auto lockbox = open();
        if (!lockbox) return base::Err(lockbox.error());
        if (auto stored = lockbox->store_key(common::kLockboxTlsServerKey, key_pem.bytes(), std::nullopt,
                                             kRenewedKeyDescription);
            !stored)
            return base::Err(fmt::format("Failed to store renewed TLS key: {}", stored.error().to_string()));
        say("Stored renewed TLS key in encrypted lockbox\n");
        // A key file beside the lockbox would win at start-up over the key just stored.
        if (present(files_.key)) {
            if (auto destroyed = state::destroy_plaintext_key_file(files_.key); !destroyed)
                return base::Err(destroyed.error().to_string());
        }
        return base::Ok{};
    }

    // Puts the previous key back where start-up finds it.
    Step<void> restore(const PreviousKey& previous) const {
        if (!in_lockbox()) {
            if (previous.pem) return write_file(files_.key, previous.pem->view(), base::kSensitiveFileMode);
            if (::unlink(files_.key.c_str()) != 0 && errno != ENOENT) return base::Err(std::string(std::strerror(errno)));
            return base::Ok{};
        }
        // The previous key goes into the lockbox; only once it is there may a key file that was
        // not destroyed (perhaps already zero-filled, and winning over the lockbox) go.
        if (previous.pem) {
            auto lockbox = open();
            if (!lockbox) return base::Err(lockbox.error());
            if (auto stored = lockbox->store_key(common::kLockboxTlsServerKey, previous.pem->view(), std::nullopt,
                                                 "TLS server private key");
                !stored)
                return base::Err(stored.error().to_string());
        }
        if (::unlink(files_.key.c_str()) != 0 && errno != ENOENT) return base::Err(std::string(std::strerror(errno)));
        return base::Ok{};
    }

private:
    Step<common::Lockbox> open() const {
        auto lockbox = state::open_lockbox(state_dir_, passphrase_->view());
        if (!lockbox) return base::Err(lockbox.error().to_string());
        return std::move(lockbox).value();
    }

    fs::path state_dir_;
    TlsFiles files_;
    std::optional<base::SecretString> passphrase_;
};

// Replaces the certificate files; on a failure the ones already replaced get their old text back.
Step<void> replace_certificates(const TlsFiles& files, const std::string& certificate_pem,
                                const std::optional<std::string>& chain_rest, const std::string& old_certificate) {
    if (auto written = write_file(files.certificate, base::as_bytes(certificate_pem)); !written) return written;
    if (!chain_rest) return base::Ok{};
    if (auto written = write_file(files.chain, base::as_bytes(certificate_pem + *chain_rest)); !written) {
        // Start-up reads the chain first; server.crt goes back too, so both files agree again.
        (void)write_file(files.certificate, base::as_bytes(old_certificate));
        return written;
    }
    return base::Ok{};
}

// Everything of the run after its first lines; the "ERROR:" outcomes end the process in here.
Step<void> renew(const fs::path& state_dir) {
    const TlsFiles tls{state_dir / "tls", state_dir / "tls" / "server.crt", state_dir / "tls" / "server-chain.crt",
                       state_dir / "tls" / "server.key"};
    if (!present(tls.certificate)) {
        say(fmt::format("WARNING: No TLS certificate found at {}\n", tls.certificate.native()));
        say("TLS may not be configured for this installation.\n");
        return base::Ok{};
    }
    const std::string old_certificate_text = DRELM_TRY(read_text(tls.certificate));
    const base::Bytes old_certificate_der = DRELM_TRY(first_pem_block(old_certificate_text));
    auto old_certificate = core::cert::decode_certificate_der(old_certificate_der);
    if (!old_certificate) return base::Err(old_certificate.error().to_string());

    const std::int64_t remaining = base::seconds_between(base::UtcTime::now(), old_certificate->validity.not_after);
    if (remaining >= 0) {
        say(fmt::format("Certificate expires in {} days\n", remaining / kSecondsPerDay));
        if (remaining >= kRenewalThresholdSeconds) {
            say("Certificate is still valid, no renewal needed.\n");
            return base::Ok{};
        }
    } else {
        say("ERROR: Certificate has already expired!\n");
        say("Certificate expires in 0 days\n");
    }
    say("Certificate expiring soon, initiating renewal...\n");

    const fs::path ca_dir = state_dir / "ca";
    if (!present(ca_dir)) stop_with_error_line(fmt::format("ERROR: CA not found at {}\n", ca_dir.native()));

    const fs::path config_path = ca_dir / "config.json";
    nlohmann::json config = nlohmann::json::object();
    if (present(config_path)) {
        const std::string text = DRELM_TRY(read_text(config_path));
        auto parsed = base::parse_json_strict(text);
        if (!parsed) return base::Err(parsed.error().to_string());
        config = std::move(parsed).value();
    } else {
        say("WARNING: No CA config found, using defaults\n");
    }

    const bool issuing = present(ca_dir / "issuing.crt");
    const fs::path ca_certificate_path = issuing ? ca_dir / "issuing.crt" : ca_dir / "root.crt";
    if (!present(ca_certificate_path)) stop_with_error_line("ERROR: CA certificate not found\n");
    const std::string ca_certificate_text = DRELM_TRY(read_text(ca_certificate_path));
    base::Bytes ca_certificate_der = DRELM_TRY(first_pem_block(ca_certificate_text));

    // The CA key, and with a lockbox the passphrase for storing the new key: the environment
    // gives it once per process.
    std::optional<base::SecretString> passphrase;
    std::optional<common::Lockbox> lockbox;
    base::SecretString ca_key_text;
    if (present(state_dir / "keystore.db")) {
        say("Loading CA key from encrypted lockbox...\n");
        auto secret = state::get_lockbox_passphrase();
        if (!secret) return base::Err(secret.error().to_string());
        passphrase = std::move(secret).value();
        auto opened = state::open_lockbox(state_dir, passphrase->view());
        if (!opened) return base::Err(opened.error().to_string());
        lockbox.emplace(std::move(opened).value());
        auto key = state::load_key_from_lockbox(*lockbox, issuing ? common::kLockboxIssuingCaKey : common::kLockboxRootCaKey);
        if (!key) return base::Err(key.error().to_string());
        ca_key_text = std::move(key).value();
    } else {
        const fs::path key_path = present(ca_dir / "issuing.key") ? ca_dir / "issuing.key" : ca_dir / "root.key";
        if (!present(key_path)) stop_with_error_line("ERROR: CA key not found\n");
        auto read = base::read_secret_file(key_path);
        if (!read) return base::Err(read.error().to_string());
        ca_key_text = base::SecretString(base::as_text(read->view()));
    }
    auto ca_key = core::algo::decode_private_key_pem(ca_key_text.view());
    if (!ca_key) return base::Err(ca_key.error().to_string());

    const AlgorithmId algorithm = DRELM_TRY(state::detect_ca_algorithm(config, ca_certificate_der));
    auto authority = core::cert::CertificateAuthority::create(core::cert::CaKind::Intermediate,
                                                              std::move(ca_certificate_der), std::move(ca_key->der),
                                                              algorithm, state::serial_counter_of(config).value_or(1));
    if (!authority) return base::Err(authority.error().to_string());

    const std::string common_name = common_name_of(*old_certificate);
    say(fmt::format("Renewing certificate for: {}\n", common_name));
    const AlgorithmId key_algorithm = serves_tls(algorithm) ? algorithm : kFallbackTlsAlgorithm;
    if (key_algorithm != algorithm)
        say(fmt::format("The CA's algorithm {} cannot serve TLS here: the new server key is {}\n",
                        core::algo::display_name(algorithm), core::algo::display_name(key_algorithm)));

    auto issued = authority->issue_with_new_key(core::cert::SubjectName(common_name), key_algorithm,
                                                core::cert::Validity::for_days(kValidityDays),
                                                names_of(*old_certificate, common_name));
    if (!issued) return base::Err(issued.error().to_string());

    // Read everything a failure would put back before anything is replaced.
    const KeyHome home(state_dir, tls, std::move(passphrase));
    const PreviousKey previous = DRELM_TRY(home.previous(lockbox ? &*lockbox : nullptr));
    lockbox.reset();
    std::optional<std::string> chain_rest;
    if (present(tls.chain)) chain_rest = DRELM_TRY(chain_tail(tls.chain));

    const std::string stamp = timestamp_now();
    const fs::path certificate_copy = tls.dir / fmt::format("server.crt.{}", stamp);
    DRELM_TRY_VOID(write_file(certificate_copy, base::as_bytes(old_certificate_text)));
    if (present(tls.key) && previous.pem)  // then the key file's bytes
        DRELM_TRY_VOID(write_file(tls.dir / fmt::format("server.key.{}", stamp), previous.pem->view(),
                                  base::kSensitiveFileMode));
    say(fmt::format("Backed up old certificate to {}\n", certificate_copy.native()));

    // From here on a failure puts the previous key back, so that the key start-up finds always
    // belongs to the certificate it finds.
    const auto put_back = [&home, &previous](std::string text) -> Step<void> {
        if (auto restored = home.restore(previous); !restored)
            text += fmt::format(" (the previous key could not be put back: {})", restored.error());
        return base::Err(std::move(text));
    };
    if (auto stored = home.store(*issued->private_key_pem); !stored) return put_back(stored.error());
    if (auto replaced = replace_certificates(tls, issued->pem, chain_rest, old_certificate_text); !replaced)
        return put_back(replaced.error());
    say(fmt::format("Wrote new certificate to {}\n", tls.certificate.native()));

    // A missing configuration, or one that is not an object, has nowhere to keep the counter.
    if (auto persisted = state::persist_serial_counter(config_path, authority->serial_counter); !persisted) {
        const auto kind = persisted.error().kind();
        if (kind != state::StateError::Kind::NotFound && kind != state::StateError::Kind::Config)
            return base::Err(persisted.error().to_string());
    }

    DRELM_TRY_VOID(restart_service());
    say("TLS certificate renewed successfully!\n");
    return base::Ok{};
}

}  // namespace

base::Result<void, DispatchError> renew_tls_certificate(const server::Cli& cli) {
    const fs::path state_dir = cli.state_dir ? *cli.state_dir : fs::path(kDefaultStateDir);
    say("DRELM ACME TLS Certificate Renewal Check\n");
    say(fmt::format("State directory: {}\n", state_dir.native()));
    auto renewed = renew(state_dir);
    std::fflush(stdout);
    if (!renewed) return base::Err(DispatchError(renewed.error()));
    return base::Ok{};
}

}  // namespace drelm::acme::cli
