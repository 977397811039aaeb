#pragma once
// The external signer that hands requests to a Windows AD CS certification authority: PowerShell
// scripts run on the CA host through the WinRM bridge submit the request with certreq (and
// resubmit a pending one with certutil when auto-approval is on), then retrieve the certificate.
//
//   auto signer = WindowsCASigner::create(std::move(config));   // checks, connects to nothing
//   auto issued = co_await signer.value()->sign(csr_pem, {});
//
// At most `max_concurrent_requests` bridge runs of signing and CA-certificate fetches run at
// once; the rest wait (a WARN says so). The CA certificate is fetched once, on first use, and
// kept for the life of the process. What comes back is checked against the request: a
// certificate for another key or for names the request does not hold is refused.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/signer/async_once_cell.hpp"
#include "acme/signer/async_semaphore.hpp"
#include "acme/signer/external_signer.hpp"
#include "acme/signer/powershell_scripts.hpp"
#include "acme/signer/windows_ca_config.hpp"
#include "acme/signer/winrm_client.hpp"

namespace drelm::acme::signer {

// Runs one PowerShell script on the CA host and returns its standard output.
using PowerShellRunner =
    std::function<boost::asio::awaitable<base::Result<std::string, WinRmError>>(std::string script)>;

class WindowsCASigner final : public ExternalSigner {
public:
    static constexpr std::string_view kName = "Windows AD CS via WinRM";

    // Checks the settings (Configuration naming the first fault; password login over plain
    // HTTP is ConnectionFailed "HTTPS required (HTTP only allowed in test mode)") and builds the
    // signer on a WinRM bridge client. Opens no connection.
    static base::Result<std::shared_ptr<WindowsCASigner>, SignerError> create(WindowsCaConfig config);
    // The same with the scripts run by `runner` in place of the bridge.
    static base::Result<std::shared_ptr<WindowsCASigner>, SignerError> create_with_runner(WindowsCaConfig config,
                                                                                          PowerShellRunner runner);

    // `dns_names` is not used: the request itself says what it asks for, and the certificate
    // that comes back is checked against it.
    boost::asio::awaitable<base::Result<SignedCertificate, SignerError>> sign(
        std::string csr_pem, std::vector<std::string> dns_names) override;
    std::string ca_certificate_pem() const override;
    boost::asio::awaitable<base::Result<void, SignerError>> health_check() override;
    std::string_view name() const override { return kName; }

    // The CA certificate PEM: the cached one, else fetched (one fetch at a time) and cached.
    boost::asio::awaitable<base::Result<std::string, SignerError>> fetch_ca_certificate();

    // Free permits of the semaphore (tests).
    std::size_t available_permits() const { return semaphore_.available(); }

    WindowsCASigner(WindowsCaConfig config, PowerShellScripts scripts, PowerShellRunner runner);

private:
    boost::asio::awaitable<base::Result<std::string, SignerError>> fetch_ca_certificate_now();
    boost::asio::awaitable<std::optional<AsyncSemaphore::Permit>> take_permit(std::string_view queued_what);

    WindowsCaConfig config_;
    PowerShellScripts scripts_;
    PowerShellRunner runner_;
    AsyncSemaphore semaphore_;
    AsyncOnceCell<std::string> ca_certificate_;
};

// The Windows signer of server start-up: reads the "windows_ca" object and finds the password
// (`read_windows_ca_settings`), builds the signer and logs the outcome under
// `drelm_acme::server` (INFO "Windows CA Bridge signer initialized (lazy connect on first use):
// Windows AD CS via WinRM", or WARN "Failed to create Windows CA signer: {error}"). Nothing when
// no signer can be built; every such way logs its own WARN.
std::shared_ptr<ExternalSigner> build_windows_signer(const nlohmann::json& windows_ca,
                                                     const std::optional<std::filesystem::path>& state_dir,
                                                     const base::SecretString* lockbox_passphrase);

}  // namespace drelm::acme::signer
