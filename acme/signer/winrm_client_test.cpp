/*
 * Tests WinRmClient at two levels. Plain tests check its error texts, configuration rules, script
 * limits and bridge arguments as pure values. The fixture tests run real child processes, with
 * shell scripts named python3 or python placed first on PATH to stand in for the interpreter. Each
 * script writes what it received into a record directory and then prints a canned reply, so a test
 * can compare both ends: the result and warnings in this process, and the arguments, environment,
 * descriptors and input seen by the child. The fixture shares one InterpreterProbe among the runs
 * of a test, so what the first run finds carries over to later ones. The last tests follow the
 * child's pid through /proc to show that it is ended and reaped after a failure, a time-out or an
 * abandoned run.
 */
#include <utility>  // before any Asio header

#include "acme/signer/winrm_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "acme/signer/bridge_process.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using base::testing::read_text;
using base::testing::ScopedEnv;
using base::testing::ScratchDir;
using base::testing::write_text;
using state::testing::LogCapture;
using namespace std::chrono_literals;
using Kind = WinRmError::Kind;

constexpr std::string_view kTarget = "drelm_acme::winrm";
using RunResult = base::Result<std::string, WinRmError>;

// Runs one awaitable to its end on `context` (with `threads` threads) and returns its value.
template <typename T>
T run_to_end(asio::io_context& context, asio::awaitable<T> work, int threads = 1) {
    // Stays empty until the coroutine finishes, which spares T a default constructor. The work
    // must end with a value, because the last line dereferences this unconditionally.
    std::optional<T> out;
    // The lambda refers to locals of this frame. That holds because run() below returns only when
    // the context has no work left, so the coroutine is over before the frame goes.
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    std::vector<std::thread> helpers;
    // Counting starts at 1 because the calling thread is itself one of the `threads`: 1 starts no
    // helper, 4 starts three.
    for (int i = 1; i < threads; ++i) helpers.emplace_back([&] { context.run(); });
    context.run();
    for (auto& t : helpers) t.join();
    // A context that ran out of work stays stopped, and a later run() on it would return at once.
    // Restarting lets one test call this several times on the same context.
    context.restart();
    return std::move(*out);
}

// A child that has ended but has not been waited for keeps its /proc entry, so this stays true for
// a zombie and turns false only once the child is reaped.
bool process_exists(pid_t pid) { return std::filesystem::exists(fmt::format("/proc/{}", pid)); }

// Waits up to `limit` for `pid` to be gone from /proc (so: ended and reaped).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    // The steady clock keeps the limit right even if the wall clock is set meanwhile. The process
    // is looked at before the deadline, so one that is already gone counts as success even with a
    // limit of zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_exists(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A directory of fake interpreters put alone (or first) on PATH. A fake answers `--version`
// with 0, records its arguments, environment, open descriptors and standard input in the
// directory, then runs the body it was given (its reply).
class FakeInterpreters {
public:
    // With `system_after` the real system directories follow the fakes, so a name without a fake
    // may still resolve to an installed program. Without it only the fakes exist, and the test
    // decides exactly which interpreters can be found.
    explicit FakeInterpreters(bool system_after = true)
        : path_(system_after ? dir_.path().string() + ":/usr/bin:/bin" : dir_.path().string()),
          env_("PATH", path_.c_str()) {}

    // Writes the script `name`, replacing an earlier one of that name. Apart from the probe
    // counts, the record files are shared by all fakes in the directory, so they describe the
    // latest run only. Commands are given by full path or are shell builtins, because PATH may
    // hold nothing but this directory.
    void add(const std::string& name, const std::string& body, bool record_stdin = true) {
        const std::string rec = dir_.path("rec");
        std::filesystem::create_directories(rec);
        std::string text = "#!/bin/sh\n";
        // The version branch comes first and exits, so a probe leaves no other record and does not
        // touch standard input. It appends one line per call: a file holding "x\n" means exactly
        // one probe.
        text += fmt::format("if [ \"$1\" = --version ]; then echo x >> '{}/probes-{}'; exit 0; fi\n", rec, name);
        // `$$` is the shell's pid, so the listing shows the descriptors the script inherited and
        // not those of ls.
        text += fmt::format("/bin/ls -l /proc/$$/fd > '{}/fds'\n", rec);
        // This /proc file holds the environment as passed at exec, so variables the shell sets for
        // itself do not show up.
        text += fmt::format("/bin/cat /proc/$$/environ > '{}/env'\n", rec);
        // Each argument ends in a NUL, the one byte an argument cannot hold, so line feeds and
        // spaces inside arguments survive the round trip.
        text += fmt::format("printf '%s\\0' \"$@\" > '{}/argv'\n", rec);
        // cat reads until end of file, so the script gets past this line only after the client has
        // closed its end of the input.
        if (record_stdin) text += fmt::format("/bin/cat > '{}/stdin'\n", rec);
        // Written before the body runs, so the pid is known even if the body hangs or kills
        // itself. A body that uses `exec` keeps this pid, which makes it the pid of the sleep
        // itself in the time-out tests.
        text += fmt::format("echo $$ > '{}/pid'\n", rec);
        text += body + "\n";
        const std::string file = dir_.path(name);
        write_text(file, text);
        ::chmod(file.c_str(), 0755);
        script_path_ = file;
    }
    void remove(const std::string& name) { std::filesystem::remove(dir_.path(name)); }

    std::vector<std::string> argv() const { return split(read_text(dir_.path("rec/argv"))); }
    std::vector<std::string> environment() const { return split(read_text(dir_.path("rec/env"))); }
    std::string stdin_text() const { return read_text(dir_.path("rec/stdin")); }
    std::string fds() const { return read_text(dir_.path("rec/fds")); }
    std::string probes(const std::string& name) const { return read_text(dir_.path("rec/probes-" + name)); }
    // The leading zero turns an empty text into 0, where std::stol would throw on no digits. "0" +
    // "1234\n" still gives 1234, since the base is 10. Callers treat 0 as "not recorded yet".
    pid_t pid() const { return static_cast<pid_t>(std::stol("0" + read_text(dir_.path("rec/pid")))); }
    const std::string& script_path() const { return script_path_; }
    const std::string& path() const { return path_; }

private:
    // Cuts at each NUL, which is a terminator and not a separator: "a\0\0b\0" gives "a", "" and
    // "b", and an empty text gives no parts. Bytes after the last NUL are dropped.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\0') {
                parts.push_back(text.substr(start, i - start));
                start = i + 1;
            }
        return parts;
    }

    // The order of these members matters. They are initialized as declared, and path_ is built
    // from dir_ while env_ is given a pointer into path_. They are destroyed in reverse, so env_
    // goes before the directory it points to.
    ScratchDir dir_{"drelm-winrm"};
    std::string path_;
    ScopedEnv env_;
    std::string script_path_;
};

// A body that prints `stdout` (no line feed added) and exits with `status`.
std::string reply_body(const std::string& stdout_text, int status) {
    // The text sits between single quotes in the script, so it must not contain one. `%s` leaves
    // backslashes alone, so a JSON `\r\n` reaches the client as an escape sequence and not as real
    // line breaks.
    return fmt::format("printf '%s' '{}'\nexit {}", stdout_text, status);
}

// A login the tests can vary by password and CA path. HTTPS is on, which create() demands for a
// password login, so value() has something to return.
WinRmConfig ntlm_config(std::string password = "s3cret", std::optional<std::string> ca = "/etc/ca.pem") {
    return WinRmConfig::create("ca.corp.example", 5986, true, "CORP\\svc", base::SecretString(password), std::move(ca))
        .value();
}

class WinRmRunTest : public ::testing::Test {
protected:
    // The client lives only for this call, which is enough because run_to_end returns after the
    // coroutine has finished. What must outlast a run, the probe, belongs to the fixture.
    RunResult run(const std::string& script, WinRmConfig config, int threads = 1) {
        WinRmClient client(std::move(config), probe_);
        return run_to_end(context_, client.run_powershell(script), threads);
    }
    RunResult run(const std::string& script = "Write-Output 'hello'") { return run(script, ntlm_config()); }

    asio::io_context context_;
    // GoogleTest builds a new fixture for each test, so each starts with a probe that has tried
    // nothing. A test that needs a second fresh start replaces this pointer.
    std::shared_ptr<InterpreterProbe> probe_ = std::make_shared<InterpreterProbe>();
    LogCapture logs_;
};

// ---- values without a child ----

TEST(WinRmErrorTest, DisplayTextsFollowTheKinds) {
    // The position of a row must equal the numeric value of its kind, which the loop checks:
    // timeout() is row 3, so Kind::Timeout must be 3. A kind added in the middle needs its row at
    // the same place.
    const std::vector<std::pair<WinRmError, std::string>> cases = {
        {WinRmError::connection_failed(), "Connection failed"},
        {WinRmError::authentication_failed(), "Authentication failed"},
        {WinRmError::command_failed(), "Command execution failed"},
        {WinRmError::timeout(), "Timeout waiting for response"},
        {WinRmError::invalid_response(), "Invalid response from server"},
        {WinRmError::tls_configuration(), "TLS configuration error"},
        {WinRmError::script_validation("x"), "Script validation failed: x"},
        {WinRmError::https_required(), "HTTPS required (HTTP only allowed in test mode)"},
        {WinRmError::subprocess_failed("y"), "pywinrm subprocess failed: y"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
        EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
    }
}

TEST(WinRmConfigTest, PasswordLoginNeedsHttpsAndCertificateLoginAlwaysHasIt) {
    auto plain = WinRmConfig::create("h", 5985, false, "u", base::SecretString("p"), std::nullopt);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().to_string(), "HTTPS required (HTTP only allowed in test mode)");

    auto tls = WinRmConfig::create("h", 5986, true, "u", base::SecretString("p"), std::nullopt);
    ASSERT_TRUE(tls.has_value());
    EXPECT_TRUE(tls->use_https);
    EXPECT_EQ(tls->timeout_secs, 60u);
    EXPECT_EQ(std::get<WinRmNtlm>(tls->auth).password.view(), "p");
    const WinRmConfig copy = tls->clone();
    EXPECT_EQ(std::get<WinRmNtlm>(copy.auth).password.view(), "p");

    const WinRmConfig cert = WinRmConfig::with_certificate("h", 5986, "/c.pem", "/k.pem", std::nullopt);
    EXPECT_TRUE(cert.use_https);
    EXPECT_EQ(cert.timeout_secs, 60u);
    EXPECT_EQ(std::get<WinRmCertificate>(cert.auth).client_key_path, "/k.pem");
}

TEST(WinRmClientTest, ValidateScriptChecksSizeThenNulThenBlank) {
    const std::string limit(WinRmClient::kMaxScriptBytes, 'a');
    const std::string size_text = "Script validation failed: Script exceeds maximum size of 1048576 bytes";
    // The rows pin down the order of the checks by breaking two rules at once. Blanks up to the
    // limit plus a NUL report the size, and blanks around a NUL report the NUL. Strings with a NUL
    // are given their length, since the plain constructor would stop at it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {limit, ""},
        {limit + "a", size_text},
        {std::string(WinRmClient::kMaxScriptBytes, ' ') + std::string(1, '\0'), size_text},
        {std::string("  \0 ", 4), "Script validation failed: Script contains null bytes"},
        {std::string("Get-Date\0", 9), "Script validation failed: Script contains null bytes"},
        {"", "Script validation failed: Script cannot be empty"},
        {"  \r\n\t\n ", "Script validation failed: Script cannot be empty"},
        {" x ", ""},
    };
    for (const auto& [script, expected] : cases) {
        const auto result = WinRmClient::validate_script(script);
        // Only the size is printed on failure, as some of these scripts are a mebibyte long.
        EXPECT_EQ(result.has_value() ? "" : result.error().to_string(), expected) << script.size();
    }
}

TEST(WinRmClientTest, CommandLineCapLiesJustPastTwelveThousandCharacters) {
    // "powershell -encodedcommand " + base64 of UTF-16LE: 27 + 4 * ceil(2n / 3) characters.
    std::size_t largest = 0;
    // Keeps the last length accepted, so a longer script that slips through after a refusal would
    // show up too. For 12277 characters: 24554 bytes, 8185 groups of three, 32740 base64
    // characters, and 27 more make 32767. One character more needs 8186 groups and gives 32771.
    for (std::size_t n = 11000; n < 13000; ++n)
        if (WinRmClient::check_command_line(std::string(n, 'a')).has_value()) largest = n;
    EXPECT_EQ(largest, 12277u);
    EXPECT_EQ(WinRmClient::encoded_command_length(std::string(12277, 'a')), 32767u);
    const auto refused = WinRmClient::check_command_line(std::string(12278, 'a'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Script validation failed: Script too long for the Windows command line: 32771 characters encoded, "
              "at most 32767");
    // A character past U+FFFF is two UTF-16 units; one of the BMP is one, whatever its UTF-8 length.
    EXPECT_EQ(WinRmClient::encoded_command_length("\xF0\x9F\x94\x91"), WinRmClient::encoded_command_length("ab"));
    // Three UTF-8 bytes, but one UTF-16 unit: two bytes, four base64 characters, 31 in all. The
    // four-byte character above becomes two units, so four bytes, eight base64 characters and 35
    // in all.
    EXPECT_EQ(WinRmClient::encoded_command_length("\xE2\x82\xAC"), WinRmClient::encoded_command_length("a"));
}

TEST(WinRmClientTest, BridgeArgumentsFollowTheLoginMode) {
    struct Case {
        WinRmConfig config;
        std::vector<std::string> args;
        bool writes_password;
    };
    std::vector<Case> cases;
    // The CA path comes last and is left out when there is none, so the number of arguments tells
    // the bridge whether it got one. The password is in none of the lists; `writes_password` says
    // that it must be sent another way.
    cases.push_back({ntlm_config("p", "/ca.pem"), {"ca.corp.example", "5986", "true", "ntlm", "CORP\\svc", "S", "/ca.pem"}, true});
    cases.push_back({ntlm_config("p", std::nullopt), {"ca.corp.example", "5986", "true", "ntlm", "CORP\\svc", "S"}, true});
    cases.push_back({WinRmConfig::with_certificate("h", 443, "/c.pem", "/k.pem", "/ca.pem"),
                     {"h", "443", "true", "certificate", "/c.pem", "/k.pem", "S", "/ca.pem"}, false});
    cases.push_back({WinRmConfig::with_certificate("h", 443, "/c.pem", "/k.pem", std::nullopt),
                     {"h", "443", "true", "certificate", "/c.pem", "/k.pem", "S"}, false});
    for (const Case& c : cases) {
        const BridgeArgs bridge = WinRmClient::build_bridge_args(c.config, "S");
        EXPECT_EQ(bridge.args, c.args);
        EXPECT_EQ(bridge.writes_password, c.writes_password);
        // The line feed keeps this check from matching ordinary text: the password "p" alone also
        // occurs in "ca.corp.example" and in "/ca.pem".
        for (const std::string& arg : bridge.args) EXPECT_EQ(arg.find("p\n"), std::string::npos);
    }
}

// ---- runs against fake interpreters ----

TEST_F(WinRmRunTest, RepliesFromTheBridgeBecomeOutputOrErrors) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<Kind> kind;  // none: success
        std::string text;          // the output, or the error's display text
        std::string warn;          // a WARN line expected (empty: none checked)
    };
    // Four million bytes are far more than a pipe holds. Unless standard error is read while the
    // child runs, the child blocks here and never gets to print its reply.
    const std::string flood = "/usr/bin/head -c 4000000 /dev/zero | /usr/bin/tr '\\0' e >&2\n";
    // The pairs show which facts decide the result. A 401 standing on its own, or "Unauthorized",
    // means a failed login at either exit status. Output that is not JSON is an invalid response
    // at exit 0 but a failed subprocess at exit 1. A missing status_code, or one such as 0.0 that
    // is not an integer, counts as -1 and so as a failed command.
    const std::vector<Case> cases = {
        {"success, untrimmed", reply_body(R"({"status_code": 0, "stdout": "line one\r\n\n", "stderr": ""})", 0), {},
         "line one\r\n\n", ""},
        {"401 at exit 0", reply_body(R"({"error": "401 Unauthorized: the specified credentials were rejected"})", 0),
         Kind::AuthenticationFailed, "Authentication failed",
         "pywinrm error: 401 Unauthorized: the specified credentials were rejected"},
        {"401 at exit 1", reply_body(R"({"error": "HTTP 401"})", 1), Kind::AuthenticationFailed,
         "Authentication failed", "pywinrm subprocess exited with status: 1"},
        {"Unauthorized at exit 1", reply_body(R"({"error": "Unauthorized"})", 1), Kind::AuthenticationFailed,
         "Authentication failed", ""},
        {"other error at exit 1", reply_body(R"({"error": "connection refused"})", 1), Kind::SubprocessFailed,
         "pywinrm subprocess failed: connection refused", ""},
        // Digits of a port or an address are no status: a TLS failure stays one.
        {"401 inside a port and an address",
         reply_body(R"({"error": "HTTPSConnectionPool(host=localhost, port=34015): hostname mismatch at 0x7f3a401b2c10"})", 1),
         Kind::SubprocessFailed,
         "pywinrm subprocess failed: HTTPSConnectionPool(host=localhost, port=34015): hostname mismatch at 0x7f3a401b2c10",
         ""},
        {"401 at the end", reply_body(R"({"error": "status 401"})", 1), Kind::AuthenticationFailed,
         "Authentication failed", ""},
        {"other error at exit 0", reply_body(R"({"error": "boom"})", 0), Kind::SubprocessFailed,
         "pywinrm subprocess failed: boom", "pywinrm error: boom"},
        {"not JSON at exit 1", reply_body("Traceback (most recent call last)", 1), Kind::SubprocessFailed,
         "pywinrm subprocess failed: pywinrm subprocess failed", ""},
        {"not JSON at exit 0", reply_body("Warning: noise", 0), Kind::InvalidResponse, "Invalid response from server",
         ""},
        {"no status_code", reply_body(R"({"stdout": "x"})", 0), Kind::CommandFailed, "Command execution failed",
         "PowerShell exited with status -1: "},
        {"status 3", reply_body(R"({"status_code": 3, "stdout": "", "stderr": "bad thing"})", 0), Kind::CommandFailed,
         "Command execution failed", "PowerShell exited with status 3: bad thing"},
        {"fractional status", reply_body(R"({"status_code": 0.0, "stdout": ""})", 0), Kind::CommandFailed,
         "Command execution failed", "PowerShell exited with status -1: "},
        {"stderr flood", flood + reply_body(R"({"status_code": 0, "stdout": "after flood"})", 0), {}, "after flood", ""},
        {"killed by a signal", "kill -9 $$", Kind::SubprocessFailed,
         "pywinrm subprocess failed: pywinrm subprocess failed", "pywinrm subprocess exited with status: signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new directory while the probe keeps what it found in the first one, so
        // python3 has to be looked up through the current PATH at every spawn.
        FakeInterpreters fakes;
        fakes.add("python3", c.body);
        // Without this, a warning logged by an earlier case could satisfy the check of this one.
        logs_.clear();
        const RunResult result = run();
        if (!c.kind) {
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(result.value(), c.text);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), *c.kind);
            EXPECT_EQ(result.error().to_string(), c.text);
        }
        if (!c.warn.empty()) {
            EXPECT_TRUE(logs_.has(Level::Warn, kTarget, c.warn)) << c.warn;
        }
    }
}

TEST_F(WinRmRunTest, TheChildGetsArgumentsPasswordLineExplicitEnvironmentAndOnlyItsPipes) {
    FakeInterpreters fakes;
    fakes.add("python3", reply_body(R"({"status_code": 0, "stdout": "ok"})", 0));
    // Present in this process but not on the list of permitted names below, so the run fails the
    // test if the child simply inherits the environment.
    ScopedEnv secret("DRELM_WINDOWS_CA_PASSWORD", "must-not-pass");
    ScopedEnv proxy("https_proxy", "http://proxy.example:3128");
    ScopedEnv home("HOME", "/home/drelm");
    // Descriptors this process holds open without close-on-exec: a file and a listening socket.
    const int file = ::open("/dev/null", O_RDONLY);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialization, so the kernel picks a free one and tests running
    // side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The password has a line feed inside. It must arrive byte for byte with exactly one more line
    // feed at the end, as the check of the recorded input shows.
    const RunResult result = run("Get-Date", ntlm_config("pass word\nsecond line", "/ca.pem"));
    ::close(file);
    ::close(listener);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    const std::vector<std::string> argv = fakes.argv();
    const std::vector<std::string> expected_tail = {"ca.corp.example", "5986", "true", "ntlm", "CORP\\svc",
                                                    "Get-Date", "/ca.pem"};
    // Asserted before the elements are used: argv[0], argv[1] and the step of two below need a
    // list at least that long. The recorded list leaves out the program name, so it starts with
    // "-c".
    ASSERT_EQ(argv.size(), 2 + expected_tail.size());
    EXPECT_EQ(argv[0], "-c");
    EXPECT_EQ(argv[1], winrm_bridge_program());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()), expected_tail);
    for (const std::string& arg : argv) EXPECT_EQ(arg.find("pass word"), std::string::npos);
    EXPECT_EQ(fakes.stdin_text(), "pass word\nsecond line\n");

    std::vector<std::string> names;
    for (const std::string& entry : fakes.environment()) names.push_back(entry.substr(0, entry.find('=')));
    std::sort(names.begin(), names.end());
    // The list is of permitted names, not required ones: LANG and LC_ALL may be missing where this
    // process has none. The three finds below cover the entries that must be there.
    for (const std::string& name : names)
        EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "LANG" || name == "LC_ALL" || name == "https_proxy")
            << name;
    const std::vector<std::string> env = fakes.environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + fakes.path()), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/drelm"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "https_proxy=http://proxy.example:3128"), env.end());

    // Only pipes, the shell's own script and (while the listing runs) the file it is written to:
    // neither the socket nor the file of this process.
    const std::string fds = fakes.fds();
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("/dev/null"), std::string::npos) << fds;
    std::istringstream lines(fds);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines of `ls -l` for a descriptor end in "0 -> pipe:[123]". The "total" line has no
        // arrow and is skipped, and the 4 is the length of the arrow with its spaces.
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        EXPECT_TRUE(target.starts_with("pipe:") || target == fakes.script_path() || target.ends_with("/rec/fds")) << fds;
        // The space before the digit keeps descriptor 10 from matching as 0. Descriptor 1 is left
        // out because it may be redirected to the listing's own file at that moment.
        if (line.find(" 0 -> ") != std::string::npos || line.find(" 2 -> ") != std::string::npos) {
            EXPECT_TRUE(target.starts_with("pipe:")) << fds;
        }
    }
}

TEST_F(WinRmRunTest, CertificateLoginWritesNothingToStandardInput) {
    FakeInterpreters fakes;
    fakes.add("python3", reply_body(R"({"status_code": 0, "stdout": "ok"})", 0));
    const RunResult result = run("Get-Date", WinRmConfig::with_certificate("h", 5986, "/c.pem", "/k.pem", std::nullopt));
    ASSERT_TRUE(result.has_value());
    // The fake's cat reached end of file without a byte. The input must therefore be ended even
    // when there is nothing to write, or the script would wait there until the time-out.
    EXPECT_EQ(fakes.stdin_text(), "");
    const std::vector<std::string> argv = fakes.argv();
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
              (std::vector<std::string>{"h", "5986", "true", "certificate", "/c.pem", "/k.pem", "Get-Date"}));
}

TEST_F(WinRmRunTest, RefusedScriptsStartNothing) {
    FakeInterpreters fakes;
    fakes.add("python3", reply_body(R"({"status_code": 0})", 0));
    // One script breaks the content rule, the other only the command line cap: 12278 characters
    // are far below the size limit but encode to 32771.
    for (const std::string& script : {std::string(" \n"), std::string(12278, 'a')}) {
        const RunResult result = run(script);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Kind::ScriptValidation);
    }
    // Zero candidates means that a script is refused before an interpreter is even looked for.
    EXPECT_EQ(probe_->candidates_tried(), 0u);
    // The longest permitted script passes. The reply carries no "stdout", which is no error as
    // long as the status is 0.
    EXPECT_TRUE(run(std::string(12277, 'a')).has_value());
}

TEST_F(WinRmRunTest, OnlyPythonPresentIsFoundOnceAndNoneAtAllIsProbedAgain) {
    {
        FakeInterpreters fakes(/*system_after=*/false);
        fakes.add("python", reply_body(R"({"status_code": 0, "stdout": "via python"})", 0));
        EXPECT_EQ(run().value(), "via python");
        EXPECT_EQ(probe_->candidates_tried(), 2u);  // python3 failed to start, python answered
        EXPECT_EQ(run().value(), "via python");
        // Still 2 after a second run: a successful probe is remembered, so neither name is tried
        // again.
        EXPECT_EQ(probe_->candidates_tried(), 2u);
        EXPECT_EQ(fakes.probes("python"), "x\n");
    }
    // The old probe remembers "python" and would skip the search this block is about.
    probe_ = std::make_shared<InterpreterProbe>();
    {
        FakeInterpreters nothing(/*system_after=*/false);
        for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
            const RunResult result = run();
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(),
                      "pywinrm subprocess failed: python3 not found. Install Python 3 and pywinrm: pip3 install pywinrm");
            // A failed search is not remembered: the count goes to 2 and then to 4, so an
            // interpreter installed later can be found without a new probe.
            EXPECT_EQ(probe_->candidates_tried(), 2 * attempt);
        }
    }
}

TEST_F(WinRmRunTest, ConcurrentFirstRunsShareOneProbeOnSeveralThreads) {
    FakeInterpreters fakes;
    fakes.add("python3", reply_body(R"({"status_code": 0, "stdout": "ok"})", 0), /*record_stdin=*/false);
    WinRmClient client(ntlm_config(), probe_);
    int succeeded = 0;
    std::mutex mutex;
    // All eight runs are queued before a thread serves the context, so several can reach the probe
    // before it has an answer. The later ones must wait for the first one's result and not start a
    // search of their own.
    for (int i = 0; i < 8; ++i)
        asio::co_spawn(context_, [&]() -> asio::awaitable<void> {
            const RunResult result = co_await client.run_powershell("Get-Date");
            // The coroutines may resume on any of the three threads, so the counter needs a lock.
            // It is taken after the co_await and so is never held while a run is suspended.
            std::lock_guard lock(mutex);
            if (result.has_value() && result.value() == "ok") ++succeeded;
        }, asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { context_.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, 8);
    EXPECT_EQ(probe_->candidates_tried(), 1u);
    EXPECT_EQ(fakes.probes("python3"), "x\n");
}

TEST_F(WinRmRunTest, AnInterpreterThatVanishedAfterTheProbeFailsToSpawn) {
    FakeInterpreters fakes(/*system_after=*/false);
    fakes.add("python3", reply_body(R"({"status_code": 0})", 0));
    // Fills the probe. The second run then trusts the remembered name and fails at the spawn,
    // which is why its text differs from the "python3 not found" of a failed search.
    ASSERT_TRUE(run().has_value());
    fakes.remove("python3");
    const RunResult result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "pywinrm subprocess failed: Failed to spawn python3: No such file or directory");
    EXPECT_TRUE(logs_.has(Level::Warn, kTarget, "Failed to spawn python3: No such file or directory"));
}

TEST_F(WinRmRunTest, ABridgeThatClosesItsInputFailsToTakeThePassword) {
    FakeInterpreters fakes;
    // The password is larger than a pipe holds, so the write is still going when the input closes.
    fakes.add("python3", "exec 0<&-\n/bin/sleep 1\n" + reply_body(R"({"status_code": 0})", 0), /*record_stdin=*/false);
    const RunResult result = run("Get-Date", ntlm_config(std::string(1 << 20, 'p')));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "pywinrm subprocess failed: Failed to pass credentials");
    EXPECT_TRUE(logs_.has(Level::Warn, kTarget, "Failed to write password to subprocess stdin: Broken pipe"));
    // Returning early with an error must not leave the child behind.
    EXPECT_TRUE(gone_within(fakes.pid(), 3s));
}

TEST_F(WinRmRunTest, ATimedOutChildGetsTermThenKillAndIsReaped) {
    struct Case {
        const char* name;
        std::string body;
        std::chrono::milliseconds gone_by;  // after the time-out
    };
    // `trap '' TERM` survives exec: that sleep ignores SIGTERM and only SIGKILL, 5 s on, ends it.
    const std::vector<Case> cases = {
        {"honours SIGTERM", "exec /bin/sleep 30", 3000ms},
        {"ignores SIGTERM", "trap '' TERM\nexec /bin/sleep 30", 9000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInterpreters fakes;
        fakes.add("python3", c.body);
        WinRmConfig config = ntlm_config();
        // Short enough for a test, and the number the expected warning quotes as "1s".
        config.timeout_secs = 1;
        const auto started = std::chrono::steady_clock::now();
        const RunResult result = run("Get-Date", std::move(config));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), Kind::Timeout);
        EXPECT_EQ(result.error().to_string(), "Timeout waiting for response");
        EXPECT_TRUE(logs_.has(Level::Warn, kTarget, "pywinrm subprocess timed out after 1s"));
        // One second of time-out plus some slack. The bound lies below the 5 s wait before
        // SIGKILL, so a run that stayed for the child's end would miss it in the second case.
        EXPECT_LT(took, 3s);  // the run does not wait for the child to end
        const pid_t pid = fakes.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(gone_within(pid, c.gone_by));
        if (std::string_view(c.name) == "ignores SIGTERM") {
            // Counted from the start of the run, so the second of time-out is included. Ending
            // sooner would mean that SIGKILL came without the wait after SIGTERM.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
        }
    }
    // The count may drop a moment after the /proc entry is gone, so it is polled for up to 2 s
    // before the final check.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (children_awaiting_reaper() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(children_awaiting_reaper(), 0u);
}

TEST_F(WinRmRunTest, AnAbandonedRunStillEndsAndReapsItsChild) {
    FakeInterpreters fakes;
    fakes.add("python3", "exec /bin/sleep 30");
    // A context of its own, held by pointer, so that the test can destroy it while the run is
    // still suspended. The fixture's context lives until the test is over.
    auto context = std::make_unique<asio::io_context>();
    WinRmClient client(ntlm_config(), probe_);
    bool finished = false;
    asio::co_spawn(*context, [&]() -> asio::awaitable<void> {
        (void)co_await client.run_powershell("Get-Date");
        finished = true;
    }, asio::detached);
    pid_t pid = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pid <= 0 && std::chrono::steady_clock::now() < deadline) {
        // Drives the run in short slices. Unlike run(), this returns while the coroutine is still
        // waiting for its child, so the loop can look for the recorded pid in between.
        context->run_for(20ms);
        pid = fakes.pid();
    }
    ASSERT_GT(pid, 0);
    context.reset();  // destroys the suspended run
    // The coroutine was destroyed where it stood and not resumed to its end. Ending the child must
    // therefore work without the context the run was started on.
    EXPECT_FALSE(finished);
    EXPECT_TRUE(gone_within(pid, 3s));
}

}  // namespace
}  // namespace drelm::acme::signer
