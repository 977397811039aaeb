/*
 * Signs certificate requests at a Windows CA by running PowerShell scripts over WinRM. Creation
 * checks the settings and turns them into scripts and a runner, without running a script. A
 * signing then checks the request locally, gets the CA certificate, submits the request, retrieves
 * the certificate under the ID the CA gave, and compares it with the request before handing it on.
 * Concurrent calls share a semaphore, which limits the signings and CA certificate fetches under
 * way, and a cell that holds the CA certificate. A signing must get the CA certificate before it
 * takes its permit, because the fetch takes a permit of its own.
 */
#include "acme/signer/windows_ca_signer.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/signer/returned_certificate_check.hpp"
#include "acme/signer/windows_output.hpp"
#include "base/log.hpp"

namespace drelm::acme::signer {
namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::signer::windows";
constexpr std::string_view kStartupTarget = "drelm_acme::server";

// True for whatever stat can reach, a directory included; a path that cannot be examined counts as
// absent.
bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Both paths must be set, since they are dereferenced unchecked; prepare calls this only under
// certificate login. The empty path is caught first so that the error names the setting rather
// than a file with no name.
base::Result<void, SignerError> check_client_files(const WindowsCaConfig& config) {
    for (const auto& [key, path] : {std::pair{"client_cert_path", &*config.client_cert_path},
                                    std::pair{"client_key_path", &*config.client_key_path}}) {
        if (path->empty()) return base::Err(SignerError::configuration(fmt::format("{} cannot be empty", key)));
        if (!file_exists(*path))
            return base::Err(SignerError::configuration(fmt::format("{} does not exist: {}", key, *path)));
    }
    return base::Ok{};
}

// The checks of construction, in order, and the bridge settings they lead to.
struct Prepared {
    PowerShellScripts scripts;
    WinRmConfig winrm;
};
// Stops at the first fault. Both factories go through here, so a signer with a supplied runner
// meets the same checks as one with a real client. The config is only read, which lets the caller
// move it into the signer afterwards.
base::Result<Prepared, SignerError> prepare(const WindowsCaConfig& config) {
    auto target = check_windows_ca_target(config);
    if (!target) return base::Err(target.error());
    const bool certificate_auth = config.uses_certificate_auth();
    if (certificate_auth) {
        auto files = check_client_files(config);
        if (!files) return base::Err(files.error());
    }
    // Logged only after the target check, so host and CA name can hold no line break that would
    // split the log line.
    log::debug(kTarget, "Creating WindowsCASigner for {}\\{} (auth={})", config.hostname, config.ca_name,
               certificate_auth ? "certificate" : "ntlm");
    std::optional<WinRmConfig> winrm;
    if (certificate_auth) {
        winrm = WinRmConfig::with_certificate(config.hostname, config.port, *config.client_cert_path,
                                              *config.client_key_path, config.ca_cert_path);
    } else {
        // The password is cloned because the config, still holding its own, later moves into the
        // signer. Unlike the certificate branch, this one passes use_https on and can fail.
        auto made = WinRmConfig::create(config.hostname, config.port, config.use_https, config.username,
                                        config.password.clone(), config.ca_cert_path);
        if (!made) return base::Err(SignerError::connection_failed(made.error().to_string()));
        winrm = std::move(made).value();
    }
    // Set after the branches so that it applies to both kinds of login.
    winrm->timeout_secs = config.timeout_secs;
    // from_json lets a zero through. It would make a semaphore without permits, on which a signing
    // would wait for ever.
    if (config.max_concurrent_requests == 0)
        return base::Err(SignerError::configuration("max_concurrent_requests must be at least 1"));
    log::info(kTarget, "WindowsCASigner configured with max_concurrent_requests={}", config.max_concurrent_requests);
    return Prepared{PowerShellScripts(std::move(target).value()), std::move(*winrm)};
}

// The submission script is the longest run of a signing; its length depends on the request, so
// a request whose script the Windows command line cannot carry is refused before anything is
// sent. The tag has the fixed length of every submission tag.
base::Result<void, SignerError> check_fits_command_line(const PowerShellScripts& scripts, const Base64Text& request,
                                                        bool auto_approve) {
    // The nil UUID and zero take the place of the random tag that sign draws later. This script is
    // only measured, never run, so auto_approve must be the value used for the real submission.
    const std::string script = scripts.submission(FileTag::submission(base::Uuid{}, 0), request, auto_approve);
    if (WinRmClient::check_command_line(script)) return base::Ok{};
    return base::Err(SignerError::invalid_csr(fmt::format(
        "Request too large for the Windows CA host: its submission script makes a {}-character command line, at "
        "most {} allowed",
        WinRmClient::encoded_command_length(script), WinRmClient::kMaxCommandLineChars)));
}

}  // namespace

// The semaphore is sized from config_, so config_ must be declared before semaphore_ in the class:
// members are initialised in declaration order, whatever the order here.
WindowsCASigner::WindowsCASigner(WindowsCaConfig config, PowerShellScripts scripts, PowerShellRunner runner)
    : config_(std::move(config)),
      scripts_(std::move(scripts)),
      runner_(std::move(runner)),
      semaphore_(static_cast<std::size_t>(config_.max_concurrent_requests)) {}

base::Result<std::shared_ptr<WindowsCASigner>, SignerError> WindowsCASigner::create(WindowsCaConfig config) {
    auto prepared = prepare(config);
    if (!prepared) return base::Err(prepared.error());
    auto client = std::make_shared<WinRmClient>(std::move(prepared->winrm));
    // The lambda holds a share of the client, so the client lives as long as any copy of the
    // runner.
    PowerShellRunner runner = [client](std::string script) { return client->run_powershell(std::move(script)); };
    return std::make_shared<WindowsCASigner>(std::move(config), std::move(prepared->scripts), std::move(runner));
}

base::Result<std::shared_ptr<WindowsCASigner>, SignerError> WindowsCASigner::create_with_runner(
    WindowsCaConfig config, PowerShellRunner runner) {
    // The WinRM settings from prepare are dropped here, but their checks still count: with
    // certificate login, for instance, both client files must exist.
    auto prepared = prepare(config);
    if (!prepared) return base::Err(prepared.error());
    return std::make_shared<WindowsCASigner>(std::move(config), std::move(prepared->scripts), std::move(runner));
}

// Does not start a fetch; the result is empty until a fetch has filled the cell.
std::string WindowsCASigner::ca_certificate_pem() const { return ca_certificate_.get().value_or(std::string()); }

boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> WindowsCASigner::take_permit(
    std::string_view queued_what) {
    // Tried without waiting first, so the warning appears only when the caller really has to
    // queue. If the wait yields no permit either, the callers report the semaphore as closed.
    std::optional<AsyncSemaphore::Permit> permit = semaphore_.try_acquire();
    if (permit) co_return permit;
    log::warn(kTarget, "WinRM rate limit reached ({} max concurrent), {} queued", config_.max_concurrent_requests,
              queued_what);
    permit = co_await semaphore_.acquire();
    co_return permit;
}

boost::asio::awaitable<base::Result<std::string, SignerError>> WindowsCASigner::fetch_ca_certificate() {
    // The lambda uses this signer, so the signer must stay alive until the awaited fetch is done.
    auto fetched = co_await ca_certificate_.get_or_try_init<SignerError>([this] { return fetch_ca_certificate_now(); });
    co_return fetched;
}

// Takes its own permit, so a caller that already holds one could wait for itself.
boost::asio::awaitable<base::Result<std::string, SignerError>> WindowsCASigner::fetch_ca_certificate_now() {
    std::optional<AsyncSemaphore::Permit> permit = co_await take_permit("CA cert fetch");
    if (!permit) co_return base::Err(SignerError::internal("WinRM semaphore closed unexpectedly"));
    auto output = co_await runner_(scripts_.ca_certificate());
    if (!output) co_return base::Err(SignerError::connection_failed("Failed to get CA cert: " + output.error().to_string()));
    if (!holds_pem_certificate(*output)) co_return base::Err(SignerError::internal("CA certificate not found"));
    std::string pem = clean_certificate_output(*output);
    // Parsed before it is returned, so text that merely has the look of a PEM certificate ends as
    // an error and not as the CA certificate.
    auto parsed = parse_certificate_pem(pem);
    if (!parsed) co_return base::Err(parsed.error());
    log::info(kTarget, "Retrieved CA certificate with subject: {}", parsed->subject);
    co_return pem;
}

// Success means two things: the host ran a script and gave the expected answer, and a CA
// certificate is at hand. A run that succeeds with any other output still counts as a failed
// connection.
boost::asio::awaitable<base::Result<void, SignerError>> WindowsCASigner::health_check() {
    auto output = co_await runner_(scripts_.health());
    if (!output)
        co_return base::Err(SignerError::connection_failed("WinRM connection test failed: " + output.error().to_string()));
    if (!reports_winrm_ok(*output))
        co_return base::Err(SignerError::connection_failed(fmt::format("Unexpected response: {}", trim_output(*output))));
    auto ca = co_await fetch_ca_certificate();
    if (!ca) co_return base::Err(ca.error());
    co_return base::Ok{};
}

// The error kind tells where a signing stopped: connection_failed when a script run failed,
// issuance_denied when the CA answered without a request ID or a certificate. The DNS names are
// not used; the request itself is what the certificate is compared with.
boost::asio::awaitable<base::Result<SignedCertificate, SignerError>> WindowsCASigner::sign(
    std::string csr_pem, std::vector<std::string> /*dns_names*/) {
    // Nothing is sent for a request that is not one, or that no command line could carry.
    auto request = decode_request_pem(csr_pem);
    if (!request) co_return base::Err(request.error());
    // Encoded once and used for both the size check and the submission, so what was measured is
    // what is sent.
    const Base64Text request_text = Base64Text::encode(trim_output(csr_pem));
    auto fits = check_fits_command_line(scripts_, request_text, config_.auto_approve);
    if (!fits) co_return base::Err(fits.error());

    // Must come before take_permit. With max_concurrent_requests at 1, a signing that held the
    // only permit while the fetch asked for another would never finish.
    auto ca = co_await fetch_ca_certificate();
    if (!ca) co_return base::Err(ca.error());
    std::string ca_pem = std::move(ca).value();

    // One permit covers both submission and retrieval, so a signing counts once against the limit.
    std::optional<AsyncSemaphore::Permit> permit = co_await take_permit("request");
    if (!permit) co_return base::Err(SignerError::internal("WinRM semaphore closed unexpectedly"));

    const std::string config_string = scripts_.config_string();
    log::debug(kTarget, "Submitting CSR to {}", config_string);
    // A fresh random tag for each submission keeps signings that run at the same time apart.
    auto submitted =
        co_await runner_(scripts_.submission(FileTag::random_submission(), request_text, config_.auto_approve));
    if (!submitted)
        co_return base::Err(SignerError::connection_failed("CSR submission failed: " + submitted.error().to_string()));
    const std::optional<std::uint32_t> request_id = parse_request_id(*submitted);
    if (!request_id)
        co_return base::Err(
            SignerError::issuance_denied(fmt::format("Invalid response from CA: {}", trim_output(*submitted))));
    log::info(kTarget, "CSR submitted successfully, request ID: {}", *request_id);

    log::debug(kTarget, "Retrieving certificate for request ID {} from {}", *request_id, config_string);
    auto retrieved = co_await runner_(scripts_.retrieval(*request_id, FileTag::random_retrieval(*request_id)));
    if (!retrieved)
        co_return base::Err(
            SignerError::connection_failed("Certificate retrieval failed: " + retrieved.error().to_string()));
    // The run itself worked, so its output is the CA's answer and goes into the error. The request
    // ID is only in the log line, where an administrator can look it up.
    if (!holds_pem_certificate(*retrieved)) {
        const std::string_view said = trim_output(*retrieved);
        log::warn(kTarget, "Certificate not issued for request ID {}: {}", *request_id, said);
        co_return base::Err(SignerError::issuance_denied(fmt::format("Certificate not issued: {}", said)));
    }
    std::string pem = clean_certificate_output(*retrieved);
    auto parsed = parse_certificate_pem(pem);
    if (!parsed) co_return base::Err(parsed.error());
    // By now the CA has issued the certificate, so refusing it here does not undo it; the warning
    // therefore names the request ID.
    if (const std::optional<std::string> reason = certificate_mismatch(*request, parsed->certificate)) {
        log::warn(kTarget,
                  "Certificate of request ID {} does not match the request ({}); it was not handed on, revoke it "
                  "at the CA",
                  *request_id, *reason);
        co_return base::Err(mismatch_error(*reason));
    }
    log::info(kTarget, "Retrieved certificate for request ID {}, subject: {}", *request_id, parsed->subject);
    co_return SignedCertificate{std::move(pem), std::move(ca_pem)};
}

std::shared_ptr<ExternalSigner> build_windows_signer(const nlohmann::json& windows_ca,
                                                     const std::optional<std::filesystem::path>& state_dir,
                                                     const base::SecretString* lockbox_passphrase) {
    std::optional<WindowsCaConfig> config = read_windows_ca_settings(windows_ca, state_dir, lockbox_passphrase);
    // No log line here, because read_windows_ca_settings has already logged why it gave nothing.
    if (!config) return nullptr;
    auto signer = WindowsCASigner::create(std::move(*config));
    if (!signer) {
        log::warn(kStartupTarget, "Failed to create Windows CA signer: {}", signer.error().to_string());
        return nullptr;
    }
    // No script has run yet, so a wrong password or an unreachable host shows only at the first
    // health check or signing.
    log::info(kStartupTarget, "Windows CA Bridge signer initialized (lazy connect on first use): {}",
              WindowsCASigner::kName);
    return std::move(signer).value();
}

}  // namespace drelm::acme::signer
