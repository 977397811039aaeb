#pragma once
// Running PowerShell scripts on a Windows host over WinRM. The system does not speak WinRM itself:
// each script is run by a short-lived child, the host's Python interpreter running the bridge
// program (winrm_bridge.py, carried inside the executable) on top of pywinrm. The child gets its
// arguments on the command line, the password (if any) on standard input, and answers with one
// JSON line on standard output, which is turned into the script's output or a WinRmError.
//
//   auto config = WinRmConfig::create("ca.corp.example", 5986, true, "CORP\\svc", std::move(password), ca_file);
//   WinRmClient client(std::move(config).value());
//   auto output = co_await client.run_powershell("Write-Output 'WinRM OK:'");

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/kind_error.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::acme::signer {

struct WinRmErrorKinds {
    enum class Kind {
        ConnectionFailed,
        AuthenticationFailed,
        CommandFailed,
        Timeout,
        InvalidResponse,
        TlsConfiguration,
        ScriptValidation,
        HttpsRequired,
        SubprocessFailed,
    };
    static constexpr std::array<base::ErrorKindText, 9> kTexts{{
        {"ConnectionFailed", "Connection failed"},
        {"AuthenticationFailed", "Authentication failed"},
        {"CommandFailed", "Command execution failed"},
        {"Timeout", "Timeout waiting for response"},
        {"InvalidResponse", "Invalid response from server"},
        {"TlsConfiguration", "TLS configuration error"},
        {"ScriptValidation", "Script validation failed: {}"},
        {"HttpsRequired", "HTTPS required (HTTP only allowed in test mode)"},
        {"SubprocessFailed", "pywinrm subprocess failed: {}"},
    }};
};

class WinRmError : public base::KindError<WinRmErrorKinds> {
public:
    using KindError::KindError;

    static WinRmError connection_failed() { return {Kind::ConnectionFailed, std::string()}; }
    static WinRmError authentication_failed() { return {Kind::AuthenticationFailed, std::string()}; }
    static WinRmError command_failed() { return {Kind::CommandFailed, std::string()}; }
    static WinRmError timeout() { return {Kind::Timeout, std::string()}; }
    static WinRmError invalid_response() { return {Kind::InvalidResponse, std::string()}; }
    static WinRmError tls_configuration() { return {Kind::TlsConfiguration, std::string()}; }
    static WinRmError script_validation(std::string m) { return {Kind::ScriptValidation, std::move(m)}; }
    static WinRmError https_required() { return {Kind::HttpsRequired, std::string()}; }
    static WinRmError subprocess_failed(std::string m) { return {Kind::SubprocessFailed, std::move(m)}; }
};

// Password (NTLM) login. The password lives only in wiping storage and reaches the bridge only
// on its standard input.
struct WinRmNtlm {
    std::string username;
    base::SecretString password;
};

// Client-certificate login: PEM files read by the bridge, never by this process.
struct WinRmCertificate {
    std::string client_cert_path;
    std::string client_key_path;
};

using WinRmAuth = std::variant<WinRmNtlm, WinRmCertificate>;

// The connection settings of one client. Move-only, like the password it may hold; `clone`
// makes an explicit copy.
struct WinRmConfig {
    std::string host;
    std::uint16_t port = 5986;
    bool use_https = true;  // always true in a configuration the constructors accept
    WinRmAuth auth;
    std::optional<std::string> ca_cert_path;  // the host's TLS certificate must chain to it; none: system roots
    std::uint64_t timeout_secs = 60;          // time allowed for one bridge run

    static constexpr std::uint64_t kDefaultTimeoutSecs = 60;

    // Password login; `use_https` false fails with HttpsRequired.
    static base::Result<WinRmConfig, WinRmError> create(std::string host, std::uint16_t port, bool use_https,
                                                        std::string username, base::SecretString password,
                                                        std::optional<std::string> ca_cert_path);
    // Client-certificate login, always over HTTPS. Neither file is opened here.
    static WinRmConfig with_certificate(std::string host, std::uint16_t port, std::string client_cert_path,
                                        std::string client_key_path, std::optional<std::string> ca_cert_path);

    WinRmConfig clone() const;
};

// The bridge's argument list (after `-c` and the program text) and whether the password goes
// to its standard input.
struct BridgeArgs {
    std::vector<std::string> args;
    bool writes_password = false;
};

// Finds the Python interpreter once: "python3", else "python", each tried with `--version`.
// A failed probe stores nothing, so the next caller probes again; concurrent first callers wait
// for the one probe in progress. The process has one (`process_wide`); tests make their own.
class InterpreterProbe {
public:
    InterpreterProbe();
    ~InterpreterProbe();
    InterpreterProbe(const InterpreterProbe&) = delete;
    InterpreterProbe& operator=(const InterpreterProbe&) = delete;

    static std::shared_ptr<InterpreterProbe> process_wide();

    // The interpreter's name, or SubprocessFailed "python3 not found. ...".
    boost::asio::awaitable<base::Result<std::string, WinRmError>> interpreter();
    // How many candidates have been started with `--version` so far.
    std::size_t candidates_tried() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class WinRmClient {
public:
    // A script may hold at most this many bytes.
    static constexpr std::size_t kMaxScriptBytes = 1048576;
    // pywinrm sends a script as `powershell -encodedcommand <base64 of its UTF-16LE text>`, and a
    // Windows command line holds at most this many characters: a script whose command would be
    // longer is refused before anything is started (about 12,000 characters of script).
    static constexpr std::size_t kMaxCommandLineChars = 32767;

    explicit WinRmClient(WinRmConfig config);
    WinRmClient(WinRmConfig config, std::shared_ptr<InterpreterProbe> probe);

    const WinRmConfig& config() const { return config_; }
    // The time allowed for one run (the Windows signer sets its own).
    void set_timeout_secs(std::uint64_t secs) { config_.timeout_secs = secs; }

    // Runs the script once on the host and returns its PowerShell standard output unchanged
    // (not trimmed). Safe to call many times at once; each run has its own child. At the
    // time-out, or when the caller abandons the run, the child is sent SIGTERM, then SIGKILL 5 s
    // later, and is always reaped.
    boost::asio::awaitable<base::Result<std::string, WinRmError>> run_powershell(std::string script) const;

    // Size (at most kMaxScriptBytes), no NUL byte, not blank; ScriptValidation otherwise.
    static base::Result<void, WinRmError> validate_script(std::string_view script);
    // The length of the Windows command line pywinrm makes of the script.
    static std::size_t encoded_command_length(std::string_view script);
    // ScriptValidation when that command line would be longer than kMaxCommandLineChars.
    static base::Result<void, WinRmError> check_command_line(std::string_view script);
    static BridgeArgs build_bridge_args(const WinRmConfig& config, std::string_view script);

private:
    WinRmConfig config_;
    std::shared_ptr<InterpreterProbe> probe_;
};

// What the bridge printed, read as its reply (exposed for the tests and the fuzz target).
struct BridgeOutcome {
    int exit_status = 0;  // of the child; -1 when a signal ended it
    int term_signal = 0;  // the signal that ended it, else 0
    std::string stdout_bytes;
    std::string stderr_bytes;
};
// Turns the child's exit and output into the script's output or an error, logging as it goes.
base::Result<std::string, WinRmError> read_bridge_reply(const BridgeOutcome& outcome);

// The bridge program, as the interpreter runs it with `-c`.
std::string_view winrm_bridge_program();

}  // namespace drelm::acme::signer
