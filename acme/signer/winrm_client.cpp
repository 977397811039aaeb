/*
 * Runs a PowerShell script on a Windows host through a child Python process and turns what the
 * child leaves behind into text or a WinRmError. `run_powershell` checks the script, asks the
 * shared probe for an interpreter, builds the child's arguments and hands them to `run_bridge`,
 * which runs on a strand of its own. There two pipe readers and an exit watch fill one Collection,
 * and the last to finish wakes the waiting coroutine. `read_bridge_reply` then judges the exit
 * status first and the JSON reply second. Runs share only the probe, so one client can serve
 * several at once.
 */
#include "acme/signer/winrm_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "acme/http/http_listener.hpp"
#include "acme/signer/async_once_cell.hpp"
#include "acme/signer/bridge_process.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/utf8_text.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::winrm";
// 27 characters with the closing space; `encoded_command_length` counts them as part of the
// command line.
constexpr std::string_view kCommandPrefix = "powershell -encodedcommand ";

// Empty text is blank too, since the search then finds nothing. Only ASCII white space counts.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The cast is needed because `isalnum` is undefined for negative values, which a plain char above
// 0x7F can have.
bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `text` holds the status 401 as a word of its own. The bridge's errors also carry port
// numbers and object addresses ("port=34015", "at 0x7f3a401b2c10"), whose digits are no status.
bool names_status_401(std::string_view text) {
    // A rejected match does not end the search, which resumes one character further on. In
    // "port=34015, code 401" the first hit has a 3 before it and a 5 after it and is passed over;
    // the second has a space before it and the end of the text after it, so the answer is true.
    for (std::size_t at = text.find("401"); at != std::string_view::npos; at = text.find("401", at + 1)) {
        const bool starts_word = at == 0 || !is_word_character(text[at - 1]);
        const bool ends_word = at + 3 == text.size() || !is_word_character(text[at + 3]);
        if (starts_word && ends_word) return true;
    }
    return false;
}

// A bridge "error" text as the error of the run: a refused login is recognised by its wording.
WinRmError bridge_error(const std::string& text) {
    // The authentication error carries no detail, so the bridge's wording is dropped in this case
    // and kept in the other. The search for "Unauthorized" is case-sensitive.
    if (names_status_401(text) || text.find("Unauthorized") != std::string::npos)
        return WinRmError::authentication_failed();
    return WinRmError::subprocess_failed(text);
}

// The "error" member of a reply when it is an object holding one as text.
std::optional<std::string> error_member(const nlohmann::json& reply) {
    // This also covers a parse that failed with exceptions turned off: the discarded value it
    // yields is not an object, so the result is nullopt.
    if (!reply.is_object()) return std::nullopt;
    const auto found = reply.find("error");
    if (found == reply.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A member that is missing or not a string reads as empty text, so the caller cannot tell it from
// one that is really empty.
std::string text_member(const nlohmann::json& reply, const char* name) {
    if (!reply.is_object()) return {};
    const auto found = reply.find(name);
    return found != reply.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Gives -1 whenever there is no usable integer. As only 0 means success to the caller, a reply
// without a proper status counts as a failed command and never as a success.
std::int64_t status_member(const nlohmann::json& reply) {
    if (!reply.is_object()) return -1;
    const auto found = reply.find("status_code");
    if (found == reply.end()) return -1;
    // Unsigned values are handled first because the library's `is_number_integer` accepts them
    // too, and a large one would wrap when read as signed. 9223372036854775808, one above the
    // largest int64, gives -1 here; a fraction such as 0.0 is no integer and also ends as -1.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : -1;
    }
    return found->is_number_integer() ? found->get<std::int64_t>() : -1;
}

// What one run collects from its child; shared by the read handlers, so it outlives whichever
// of them ends last.
struct Collection {
    explicit Collection(ChildProcess process, const asio::any_io_executor& executor)
        : child(std::move(process)), done(executor) {}

    ChildProcess child;
    asio::steady_timer done;  // cancelled when the last of the three watches has finished
    std::string out;
    std::string err;
    int pending = 3;  // stdout to its end, stderr to its end, the child's exit
    boost::system::error_code failure;
    // The buffers live in the shared object because a read may still write into them after
    // `run_bridge` has returned. There are two because both pipes are read at the same time.
    std::array<char, 16384> out_buffer{};
    std::array<char, 16384> err_buffer{};

    // End of file is how a pipe normally finishes, so it is no failure; of several real errors the
    // first is kept. Each of the three watches must call this exactly once, or the run would end
    // too early or wait for its time-out.
    void finish_one(const boost::system::error_code& ec) {
        if (ec && ec != asio::error::eof && !failure) failure = ec;
        if (--pending == 0) done.cancel();
    }
};

// Reads one pipe to its end into `text`; every handler runs on the run's strand.
void read_all(std::shared_ptr<Collection> run, asio::posix::stream_descriptor& pipe, std::array<char, 16384>& buffer,
              std::string& text) {
    // The handler holds `run`, which owns the pipe, the buffer and the text it refers to, so the
    // references stay valid even after the coroutine has gone. Each handler is called from the
    // event loop, so starting the next read from it does not deepen the stack.
    pipe.async_read_some(asio::buffer(buffer), [run, &pipe, &buffer, &text](boost::system::error_code ec,
                                                                             std::size_t n) mutable {
        text.append(buffer.data(), n);
        if (ec) {
            // A cancelled read counts as finished but not as failed.
            run->finish_one(ec == asio::error::operation_aborted ? boost::system::error_code() : ec);
            return;
        }
        read_all(std::move(run), pipe, buffer, text);
    });
}

struct BridgeLaunch {
    std::string interpreter;
    std::vector<std::string> args;
    // The password with its line feed already added; empty for a certificate login.
    std::optional<base::SecretString> password_line;
    std::uint64_t timeout_secs;
};

// Starts the bridge, gives it the password, then collects its output and exit within the
// time-out. Runs on a strand of its own, which all of its handlers share. (Always a value: the
// optional only gives co_spawn the default-constructible result it needs.)
asio::awaitable<std::optional<base::Result<BridgeOutcome, WinRmError>>> run_bridge(BridgeLaunch launch) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(executor, launch.interpreter, launch.args, bridge_environment(), ChildStdio::Pipes);
    if (!spawned) {
        log::warn(kTarget, "Failed to spawn python3: {}", spawned.error());
        co_return base::Err(WinRmError::subprocess_failed("Failed to spawn python3: " + spawned.error()));
    }
    auto run = std::make_shared<Collection>(std::move(spawned).value(), executor);

    if (launch.password_line) {
        boost::system::error_code ec;
        // The view points into `launch`, which lives in the coroutine frame, so it stays valid
        // across the await. The wipe must come after the write has ended, and it runs before the
        // error check so that it covers a failed write as well.
        const std::string_view line = launch.password_line->view();
        co_await asio::async_write(run->child.stdin_pipe(), asio::buffer(line.data(), line.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        launch.password_line->wipe();
        if (ec) {
            log::warn(kTarget, "Failed to write password to subprocess stdin: {}", ec.message());
            run->child.give_up();
            co_return base::Err(WinRmError::subprocess_failed("Failed to pass credentials"));
        }
    }
    boost::system::error_code ignored;
    // The child sees the end of its input from here on. This runs for certificate logins too,
    // where nothing was written.
    run->child.stdin_pipe().close(ignored);

    read_all(run, run->child.stdout_pipe(), run->out_buffer, run->out);
    read_all(run, run->child.stderr_pipe(), run->err_buffer, run->err);
    // The watch waits for its descriptor to become readable and takes no bytes from it; the exit
    // status itself is collected by `try_reap` below.
    run->child.exit_watch().async_wait(asio::posix::stream_descriptor::wait_read,
                                       [run](boost::system::error_code ec) {
                                           run->finish_one(ec == asio::error::operation_aborted
                                                               ? boost::system::error_code()
                                                               : ec);
                                       });
    // Nothing suspends between starting the watches and the wait below, and their handlers share
    // this strand. So none can run and cancel the timer before the wait is in place, which would
    // lose the wake-up and leave the run waiting for its full time-out.
    run->done.expires_after(std::chrono::seconds(launch.timeout_secs));
    boost::system::error_code waited;
    co_await run->done.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    // `waited` is not consulted: the count tells expiry from completion. If the timer expires just
    // as the last watch finishes, the count is already 0 and the result is used.
    if (run->pending > 0) {
        log::warn(kTarget, "pywinrm subprocess timed out after {}s", launch.timeout_secs);
        run->child.give_up();
        co_return base::Err(WinRmError::timeout());
    }
    // Reached when all three watches have ended but one met an error other than end of file, so
    // the output may be incomplete and is not used.
    if (run->failure) {
        log::warn(kTarget, "pywinrm subprocess failed: {}", run->failure.message());
        run->child.give_up();
        co_return base::Err(WinRmError::subprocess_failed(run->failure.message()));
    }
    const std::optional<ChildExit> exit = run->child.try_reap();
    if (!exit) {
        // The exit watch fired, so the child has gone; a lost status is a failure to wait.
        run->child.give_up();
        co_return base::Err(WinRmError::subprocess_failed("the child's exit could not be collected"));
    }
    BridgeOutcome outcome;
    // A child ended by a signal gets status -1, so a reader need only test for non-zero. Exit code
    // 3 gives status 3 and signal 0; a SIGKILL gives status -1 and signal 9.
    outcome.exit_status = exit->signal == 0 ? exit->code : -1;
    outcome.term_signal = exit->signal;
    outcome.stdout_bytes = std::move(run->out);
    outcome.stderr_bytes = std::move(run->err);
    co_return outcome;
}

// Starts one candidate with `--version` and waits for its exit.
asio::awaitable<bool> candidate_runs(std::string candidate) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(executor, candidate, {"--version"}, bridge_environment(), ChildStdio::Discard);
    if (!spawned) co_return false;
    ChildProcess child = std::move(spawned).value();
    boost::system::error_code ec;
    co_await child.exit_watch().async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
    const std::optional<ChildExit> exit = child.try_reap();
    co_return exit && exit->success();
}

}  // namespace

// ---- settings ----

namespace {
// Every configuration the constructors accept is HTTPS with the default time-out.
WinRmConfig https_config(std::string host, std::uint16_t port, WinRmAuth auth, std::optional<std::string> ca_cert_path) {
    WinRmConfig config;
    config.host = std::move(host);
    config.port = port;
    config.use_https = true;
    config.auth = std::move(auth);
    config.ca_cert_path = std::move(ca_cert_path);
    config.timeout_secs = WinRmConfig::kDefaultTimeoutSecs;
    return config;
}
}  // namespace

base::Result<WinRmConfig, WinRmError> WinRmConfig::create(std::string host, std::uint16_t port, bool use_https,
                                                          std::string username, base::SecretString password,
                                                          std::optional<std::string> ca_cert_path) {
    if (!use_https) return base::Err(WinRmError::https_required());
    return https_config(std::move(host), port, WinRmNtlm{std::move(username), std::move(password)},
                        std::move(ca_cert_path));
}

WinRmConfig WinRmConfig::with_certificate(std::string host, std::uint16_t port, std::string client_cert_path,
                                          std::string client_key_path, std::optional<std::string> ca_cert_path) {
    return https_config(std::move(host), port, WinRmCertificate{std::move(client_cert_path), std::move(client_key_path)},
                        std::move(ca_cert_path));
}

// Copies field by field because the password can only be duplicated through its own `clone`. A
// field added to WinRmConfig must be added here as well, or the copy silently keeps its default.
WinRmConfig WinRmConfig::clone() const {
    WinRmConfig copy;
    copy.host = host;
    copy.port = port;
    copy.use_https = use_https;
    if (const auto* ntlm = std::get_if<WinRmNtlm>(&auth)) {
        copy.auth = WinRmNtlm{ntlm->username, ntlm->password.clone()};
    } else {
        copy.auth = std::get<WinRmCertificate>(auth);
    }
    copy.ca_cert_path = ca_cert_path;
    copy.timeout_secs = timeout_secs;
    return copy;
}

// ---- the interpreter probe ----

struct InterpreterProbe::State {
    AsyncOnceCell<std::string> cell;
    // Atomic because `candidates_tried` may read it from one thread while a probe on another is
    // counting.
    std::atomic<std::size_t> tried{0};
};

InterpreterProbe::InterpreterProbe() : state_(std::make_unique<State>()) {}
// Defined here and not in the header because destroying the unique_ptr needs the complete State.
InterpreterProbe::~InterpreterProbe() = default;

std::shared_ptr<InterpreterProbe> InterpreterProbe::process_wide() {
    static const std::shared_ptr<InterpreterProbe> probe = std::make_shared<InterpreterProbe>();
    return probe;
}

asio::awaitable<base::Result<std::string, WinRmError>> InterpreterProbe::interpreter() {
    State* state = state_.get();
    // A coroutine lambda reads its captures through the closure object, so the closure is a named
    // local that lives until the await below has ended. The pointer it captures is valid as long
    // as the probe itself, which each client keeps alive through its shared_ptr.
    auto probe = [state]() -> asio::awaitable<base::Result<std::string, WinRmError>> {
        for (const char* candidate : {"python3", "python"}) {
            // Counted before the start, so a candidate that cannot be started counts too: on a
            // host that has only "python" one probe adds 2.
            ++state->tried;
            const bool runs = co_await candidate_runs(candidate);
            if (runs) co_return std::string(candidate);
        }
        co_return base::Err(
            WinRmError::subprocess_failed("python3 not found. Install Python 3 and pywinrm: pip3 install pywinrm"));
    };
    auto found = co_await state->cell.get_or_try_init<WinRmError>(probe);
    co_return found;
}

std::size_t InterpreterProbe::candidates_tried() const { return state_->tried.load(); }

// ---- the client ----

WinRmClient::WinRmClient(WinRmConfig config) : WinRmClient(std::move(config), InterpreterProbe::process_wide()) {}

WinRmClient::WinRmClient(WinRmConfig config, std::shared_ptr<InterpreterProbe> probe)
    : config_(std::move(config)), probe_(std::move(probe)) {}

base::Result<void, WinRmError> WinRmClient::validate_script(std::string_view script) {
    // Checked first, which bounds the work of the two scans below. Exactly kMaxScriptBytes passes.
    if (script.size() > kMaxScriptBytes)
        return base::Err(WinRmError::script_validation(fmt::format("Script exceeds maximum size of {} bytes", kMaxScriptBytes)));
    // The script travels as a command-line argument, which ends at its first NUL, so the rest
    // would be lost without notice.
    if (script.find('\0') != std::string_view::npos)
        return base::Err(WinRmError::script_validation("Script contains null bytes"));
    if (is_blank(script)) return base::Err(WinRmError::script_validation("Script cannot be empty"));
    return base::Ok{};
}

std::size_t WinRmClient::encoded_command_length(std::string_view script) {
    // UTF-16 code units of the text: two for a character past U+FFFF, one for each other
    // character and for each byte that is not well-formed UTF-8.
    std::size_t units = 0;
    while (!script.empty()) {
        const std::optional<base::Utf8Char> c = base::decode_utf8_char(script);
        const std::size_t length = c ? c->length : 1;
        units += c && c->code_point > 0xFFFF ? 2 : 1;
        // A malformed byte is skipped one at a time, so the loop moves forward on bad input too.
        script.remove_prefix(length);
    }
    // Base64 makes four characters of every three bytes begun, hence the rounding up. "dir" is 3
    // units, 6 bytes and 8 characters, 35 with the prefix. A single emoji past U+FFFF is 2 units,
    // 4 bytes and also 8 characters, with padding.
    const std::size_t utf16_bytes = 2 * units;
    return kCommandPrefix.size() + 4 * ((utf16_bytes + 2) / 3);
}

base::Result<void, WinRmError> WinRmClient::check_command_line(std::string_view script) {
    const std::size_t length = encoded_command_length(script);
    // The limit itself is allowed. 12277 ASCII characters make 24554 bytes, 32740 base64
    // characters and 32767 in all, which passes; one character more gives 32771.
    if (length <= kMaxCommandLineChars) return base::Ok{};
    return base::Err(WinRmError::script_validation(
        fmt::format("Script too long for the Windows command line: {} characters encoded, at most {}", length,
                    kMaxCommandLineChars)));
}

// The bridge is given its arguments by position: host, port, "true" or "false", the login type,
// its one or two login values, the script. The optional CA path comes last, so leaving it out
// shifts nothing else. The password is not among them; `writes_password` tells the caller to send
// it another way.
BridgeArgs WinRmClient::build_bridge_args(const WinRmConfig& config, std::string_view script) {
    BridgeArgs bridge;
    bridge.args = {config.host, std::to_string(config.port), config.use_https ? "true" : "false"};
    if (const auto* ntlm = std::get_if<WinRmNtlm>(&config.auth)) {
        bridge.args.insert(bridge.args.end(), {"ntlm", ntlm->username, std::string(script)});
        bridge.writes_password = true;
    } else {
        const auto& cert = std::get<WinRmCertificate>(config.auth);
        bridge.args.insert(bridge.args.end(),
                           {"certificate", cert.client_cert_path, cert.client_key_path, std::string(script)});
    }
    if (config.ca_cert_path) bridge.args.push_back(*config.ca_cert_path);
    return bridge;
}

asio::awaitable<base::Result<std::string, WinRmError>> WinRmClient::run_powershell(std::string script) const {
    // Both checks come before the probe, so a refused script starts no process at all, not even
    // the one that looks for the interpreter.
    auto valid = validate_script(script);
    if (!valid) co_return base::Err(valid.error());
    auto fits = check_command_line(script);
    if (!fits) co_return base::Err(fits.error());

    auto interpreter = co_await probe_->interpreter();
    if (!interpreter) co_return base::Err(interpreter.error());

    log::debug(kTarget, "Executing PowerShell via pywinrm on {}:{} (https={})", config_.host, config_.port,
               config_.use_https);
    BridgeLaunch launch;
    launch.interpreter = std::move(interpreter).value();
    // What follows the program text after `-c` becomes the program's own arguments, so the
    // bridge's list must be appended behind it.
    launch.args = {"-c", std::string(winrm_bridge_program())};
    BridgeArgs bridge = build_bridge_args(config_, script);
    launch.args.insert(launch.args.end(), std::make_move_iterator(bridge.args.begin()),
                       std::make_move_iterator(bridge.args.end()));
    if (bridge.writes_password) {
        // The bridge reads one line: a password holding a line feed reaches it only up to there.
        const std::string_view password = std::get<WinRmNtlm>(config_.auth).password.view();
        base::SecretString line;
        {
            std::string plain;
            // Reserving room for the line feed keeps the string from growing while it is filled; a
            // reallocation would leave a copy of the password in freed memory.
            plain.reserve(password.size() + 1);
            plain.append(password).push_back('\n');
            line = base::SecretString::take(plain);
        }
        launch.password_line.emplace(std::move(line));
    }
    launch.timeout_secs = config_.timeout_secs;
    // A SIGPIPE from a bridge that went away before reading its password must not end the server.
    http::ignore_sigpipe();

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto bridge_run = run_bridge(std::move(launch));
    // The strand keeps the handlers of this run from overlapping even when the caller's executor
    // has several threads. The caller resumes on its own executor once the run is over.
    auto outcome = co_await asio::co_spawn(asio::make_strand(executor), std::move(bridge_run), asio::use_awaitable);
    if (!outcome->has_value()) co_return base::Err(outcome->error());
    co_return read_bridge_reply(outcome->value());
}

// ---- the reply ----

base::Result<std::string, WinRmError> read_bridge_reply(const BridgeOutcome& outcome) {
    // Replacing malformed bytes first lets the JSON parser, which rejects invalid UTF-8, still
    // read a reply with a few bad bytes in it.
    const std::string out = base::utf8_lossy(base::as_bytes(outcome.stdout_bytes));
    const std::string err = base::utf8_lossy(base::as_bytes(outcome.stderr_bytes));
    if (!err.empty()) log::debug(kTarget, "pywinrm stderr: {}", err);

    if (outcome.exit_status != 0) {
        const std::string status = outcome.term_signal != 0 ? fmt::format("signal {}", outcome.term_signal)
                                                            : std::to_string(outcome.exit_status);
        log::warn(kTarget, "pywinrm subprocess exited with status: {}", status);
        // Parsed without exceptions, since a failed child may have printed nothing or half a line.
        // An "error" member, if there is one, gives a better reason than the general text below.
        const nlohmann::json reply = nlohmann::json::parse(out, nullptr, false);
        if (auto error = error_member(reply)) return base::Err(bridge_error(*error));
        return base::Err(WinRmError::subprocess_failed("pywinrm subprocess failed"));
    }

    nlohmann::json reply;
    try {
        // The whole output must be one JSON value: white space around it is accepted, but empty
        // output or other text beside it throws and becomes InvalidResponse.
        reply = nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception& e) {
        log::warn(kTarget, "Failed to parse pywinrm output as JSON: {}", e.what());
        log::debug(kTarget, "Raw stdout: {}", out);
        return base::Err(WinRmError::invalid_response());
    }
    // Must come before the status check: an error reply without a status would otherwise read as
    // -1 and be reported as CommandFailed, which hides a refused login.
    if (auto error = error_member(reply)) {
        log::warn(kTarget, "pywinrm error: {}", *error);
        return base::Err(bridge_error(*error));
    }
    const std::int64_t status = status_member(reply);
    std::string stdout_text = text_member(reply, "stdout");
    const std::string stderr_text = text_member(reply, "stderr");
    // Also reached by valid JSON of the wrong shape, such as `[]` or `{}`, whose status reads as
    // -1. The script's error text goes to the log only.
    if (status != 0) {
        log::warn(kTarget, "PowerShell exited with status {}: {}", status, stderr_text);
        return base::Err(WinRmError::command_failed());
    }
    // Error text beside a status of 0 does not fail the run.
    if (!stderr_text.empty()) log::debug(kTarget, "PowerShell stderr: {}", stderr_text);
    log::debug(kTarget, "PowerShell output ({} bytes, status={})", stdout_text.size(), status);
    return stdout_text;
}

}  // namespace drelm::acme::signer
