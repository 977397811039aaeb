/*
 * Drives the signer against a CA host faked in this process. The runner given to
 * create_with_runner passes each script to FakeCaHost, which tells its kind from marker text and
 * answers with a certificate made by openssl or with a reply the test has set. The run helper
 * takes one coroutine to its end on the fixture's io_context, after which the test looks at the
 * result, the captured log lines and the scripts the host has recorded. A first signing runs the
 * kinds ca, submit and retrieve, and later ones on the same signer skip ca. The construction test
 * at the end runs no script.
 */
#include <utility>  // before any Asio header

#include "acme/signer/windows_ca_signer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/signer/testing/openssl_ca.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using state::testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "drelm_acme::signer::windows";

// Puts a carriage return before every line feed, as Windows prints text: "a\nb\n" becomes
// "a\r\nb\r\n". Input must have bare line feeds, since an existing "\r\n" would become "\r\r\n".
std::string crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Returns capture group 1 of the first match, so the pattern needs a group. No match gives an
// empty string.
std::string first_match(const std::string& text, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return {};
    return m[1].str();
}

// The CA host as the scripts see it, in this process: it answers each script by its kind, signs
// submitted requests with openssl, and counts how many scripts run at once.
class FakeCaHost {
public:
    // Selects what a retrieve script gets back: OtherKey certifies a different key for the same
    // name, ExtraSan keeps the requested key but adds the name extra.example.
    enum class Issue { AsAsked, OtherKey, ExtraSan };

    testing::OpensslCa ca;
    // An entry here wins over the built-in answer and stays in force for every later script of
    // that kind until it is removed.
    std::map<std::string, std::function<base::Result<std::string, WinRmError>()>> replies;  // by kind
    Issue issue = Issue::AsAsked;
    std::chrono::milliseconds delay{0};

    // Scripts between entry and answer; most_at_once keeps the highest value this has reached.
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    // Guards kinds and submitted while scripts run. Tests read both directly only after the
    // context has run out of work.
    std::mutex mutex;
    std::vector<std::string> kinds;  // of every script run, in order
    std::map<std::string, std::string> submitted;  // request ID -> CSR PEM

    // The function holds a bare pointer to this host, so the host must outlive every signer built
    // on it.
    PowerShellRunner runner() {
        return [this](std::string script) { return run(std::move(script)); };
    }
    std::size_t count(const std::string& kind) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }

private:
    // The first marker found decides, so a script holding both the submit and the retrieve marker
    // counts as a submit. A script with no marker is "unknown" and fails with command_failed
    // unless a reply is set for that kind.
    static std::string kind_of(const std::string& script) {
        if (script.find("WinRM OK:") != std::string::npos) return "health";
        if (script.find("Cert:\\LocalMachine") != std::string::npos) return "ca";
        if (script.find("'-Submit'") != std::string::npos) return "submit";
        if (script.find("'-Retrieve'") != std::string::npos) return "retrieve";
        return "unknown";
    }

    // The script is taken by value so that it lives in the coroutine frame and survives the wait
    // on the timer.
    asio::awaitable<base::Result<std::string, WinRmError>> run(std::string script) {
        const int now = ++running;
        int seen = most_at_once.load();
        // A failed exchange reloads seen, so the loop ends once the stored peak is at least now.
        // With now 2 and seen 1 it stores 2; if another run has stored 3 meanwhile, seen becomes 3
        // and nothing is written.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        // The wait suspends this script so that others can start on the same thread. Without it
        // scripts would run one after another and most_at_once would stay at 1.
        if (delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const std::string kind = kind_of(script);
        {
            // The lock ends with this block because answer takes the same mutex, which is not
            // recursive, for submit and retrieve. As the kind is recorded after the delay, the
            // order in kinds is that of finished waits.
            std::lock_guard lock(mutex);
            kinds.push_back(kind);
        }
        base::Result<std::string, WinRmError> reply = answer(kind, script);
        // Lowered before the reply goes back, so that a script started in response to this one's
        // end is not counted as overlapping it.
        --running;
        co_return reply;
    }

    base::Result<std::string, WinRmError> answer(const std::string& kind, const std::string& script) {
        if (auto found = replies.find(kind); found != replies.end()) return found->second();
        if (kind == "health") return std::string("WinRM OK: CA01 (PowerShell 5.1.17763.316)\r\n");
        if (kind == "ca") return crlf(ca.ca_pem());
        if (kind == "submit") {
            // The submit script carries the request as a base64 literal inside a FromBase64String
            // call. Decoding it gives the PEM text exactly as the signer sent it, which the first
            // test compares.
            const auto request = base::base64_decode(first_match(script, "FromBase64String\\('([^']*)'\\)"));
            if (!request) return base::Err(WinRmError::command_failed());
            std::lock_guard lock(mutex);
            // IDs follow the size of the map: the first request gets 7, the second 8. Clearing
            // submitted starts again at 7, and the expected log lines depend on these numbers.
            const std::string id = std::to_string(submitted.size() + 7);
            submitted[id] = std::string(base::as_text(*request));
            return id + "\r\n";
        }
        if (kind == "retrieve") {
            std::string csr;
            {
                std::lock_guard lock(mutex);
                // The ID comes from the script's own arguments, which ties the certificate to the
                // request submitted under that number. An ID never handed out gives an empty CSR.
                csr = submitted[first_match(script, "'\"(\\d+)\"', \\$certFile")];
            }
            if (issue == Issue::OtherKey) csr = ca.request("other", "www.example", "DNS:www.example");
            // The names are fixed rather than read from the request, so they must agree with the
            // fixture's csr; otherwise the AsAsked answer would be refused too.
            const std::string sans = issue == Issue::ExtraSan ? "DNS:www.example,DNS:extra.example" : "DNS:www.example";
            return crlf(ca.issue(csr, "www.example", sans));
        }
        return base::Err(WinRmError::command_failed());
    }
};

// Results have no empty state, which co_spawn's completion wants: the result goes into a slot.
template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& slot) {
    // The slot is held by reference across suspensions, so it must live until the context has
    // finished the task.
    T value = co_await std::move(task);
    slot.emplace(std::move(value));
}

// Spawns the task and runs the context until no work is left, then hands out the stored result. An
// exception in the task is rethrown by the completion handler and leaves through context.run. The
// task must be able to finish on this context alone, or the slot is still empty when it is read.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(context, store(std::move(task), result), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    context.run();
    // A context that has run out of work counts as stopped, and without this the next run call
    // would return at once with nothing done.
    context.restart();
    return std::move(*result);
}

// Settings that construction accepts as they are. What is not set here keeps its default,
// including the limit of 5 permits that several tests check.
WindowsCaConfig config_for_tests() {
    WindowsCaConfig config;
    config.hostname = "ca01.corp.example";
    config.ca_name = "Corp Issuing CA";
    config.username = "CORP\\svc";
    config.password = base::SecretString(std::string_view("pw"));
    return config;
}

// Members are made in the order of declaration. The host and the context outlive the signers,
// which are locals of the tests.
class WindowsCaSignerTest : public ::testing::Test {
protected:
    FakeCaHost host;
    asio::io_context context;
    LogCapture logs;
    // Made with host.ca, so host has to be declared above it.
    std::string csr = host.ca.request("www", "www.example", "DNS:www.example");

    std::shared_ptr<WindowsCASigner> make(WindowsCaConfig config = config_for_tests()) {
        auto signer = WindowsCASigner::create_with_runner(std::move(config), host.runner());
        EXPECT_TRUE(signer) << signer.error().to_string();
        return std::move(signer).value();
    }
    base::Result<SignedCertificate, SignerError> sign(WindowsCASigner& signer, std::string request) {
        return run(context, signer.sign(std::move(request), {}));
    }
};

// Two signings on one signer. The first fetches the CA certificate and gets request ID 7, the
// second finds the certificate cached and gets ID 8, which makes five scripts in all.
TEST_F(WindowsCaSignerTest, SigningReturnsTheCertificateAndTheCachedCaCertificate) {
    auto signer = make();
    EXPECT_EQ(signer->name(), "Windows AD CS via WinRM");
    EXPECT_EQ(signer->ca_certificate_pem(), "");
    auto signed_pair = sign(*signer, "\n\n" + csr + "\n\n");
    ASSERT_TRUE(signed_pair) << signed_pair.error().to_string();
    EXPECT_EQ(signed_pair->certificate_pem.find('\r'), std::string::npos);
    EXPECT_TRUE(signed_pair->certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    // The CA certificate came with Windows line ends and is kept without them.
    std::string ca_pem = host.ca.ca_pem();
    while (!ca_pem.empty() && ca_pem.back() == '\n') ca_pem.pop_back();
    // The signer keeps the text trimmed, so the expected value has lost its final line feeds as
    // well.
    EXPECT_EQ(signer->ca_certificate_pem(), ca_pem);
    EXPECT_EQ(signed_pair->chain_pem, ca_pem);
    // The request went over without its surrounding blank lines.
    std::string trimmed = csr;
    while (trimmed.back() == '\n') trimmed.pop_back();
    EXPECT_EQ(host.submitted["7"], trimmed);

    ASSERT_TRUE(sign(*signer, csr));
    EXPECT_EQ(host.count("ca"), 1u);  // fetched once
    EXPECT_EQ(host.kinds, (std::vector<std::string>{"ca", "submit", "retrieve", "submit", "retrieve"}));
    EXPECT_TRUE(logs.has(Level::Info, kTarget, "CSR submitted successfully, request ID: 7"));
    EXPECT_TRUE(logs.has(Level::Info, kTarget, "Retrieved certificate for request ID 8, subject: CN=www.example"));
    EXPECT_TRUE(logs.has(Level::Info, kTarget,
                         "Retrieved CA certificate with subject: CN=Example Issuing CA,O=Example,DC=example"));
    // Both signings have given their permits back.
    EXPECT_EQ(signer->available_permits(), 5u);
}

// Both requests are turned down before the CA certificate is fetched, which would otherwise be the
// first script, so the host has seen nothing at all.
TEST_F(WindowsCaSignerTest, ARequestThatIsNoneOrTooLargeFailsBeforeAnythingIsSent) {
    auto signer = make();
    auto broken = sign(*signer, "-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), SignerError::Kind::InvalidCsr);

    // A request with enough names to make the submission script too long for a command line.
    std::string sans = "DNS:www.example";
    for (int i = 0; i < 200; ++i) sans += fmt::format(",DNS:host-{:03}.a-rather-long-subdomain.example", i);
    auto too_large = sign(*signer, host.ca.request("large", "www.example", sans));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), SignerError::Kind::InvalidCsr);
    EXPECT_TRUE(too_large.error().detail().starts_with("Request too large for the Windows CA host: "))
        << too_large.error().detail();
    EXPECT_TRUE(host.kinds.empty());
}

// A CA answering with a certificate the request did not ask for: refused, and the operator is
// told which request to revoke.
TEST_F(WindowsCaSignerTest, ACertificateThatDoesNotMatchTheRequestIsRefused) {
    const std::pair<FakeCaHost::Issue, std::string> cases[] = {
        {FakeCaHost::Issue::OtherKey, "its public key is not the one in the request"},
        {FakeCaHost::Issue::ExtraSan, "its subjectAltName dNSName \"extra.example\" is not in the request"},
    };
    // One signer serves both cases, so the first refusal is request ID 7, the one named in the log
    // line below.
    auto signer = make();
    for (const auto& [issue, reason] : cases) {
        host.issue = issue;
        auto refused = sign(*signer, csr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  "Internal error: Returned certificate does not match the request: " + reason);
    }
    EXPECT_TRUE(logs.has(Level::Warn, kTarget,
                         "Certificate of request ID 7 does not match the request (its public key is not the one in "
                         "the request); it was not handed on, revoke it at the CA"));
}

// Each case replaces the answer to one kind of script while the others are answered normally, so
// the kind decides which step fails. Errors are compared by their beginning because some go on
// with the decoder's own text.
TEST_F(WindowsCaSignerTest, HostAnswersBecomeTheirErrors) {
    struct Case {
        std::string kind;
        base::Result<std::string, WinRmError> reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ca", base::Err(WinRmError::command_failed()),
         "Connection to CA failed: Failed to get CA cert: Command execution failed"},
        {"ca", std::string("nothing"), "Internal error: CA certificate not found"},
        {"ca", std::string("-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----"),
         "Internal error: Failed to parse X.509 certificate: "},
        {"submit", base::Err(WinRmError::timeout()),
         "Connection to CA failed: CSR submission failed: Timeout waiting for response"},
        {"submit", base::Err(WinRmError::authentication_failed()),
         "Connection to CA failed: CSR submission failed: Authentication failed"},
        {"submit", std::string(" 12 pending\r\n"), "Certificate issuance denied: Invalid response from CA: 12 pending"},
        {"retrieve", base::Err(WinRmError::command_failed()),
         "Connection to CA failed: Certificate retrieval failed: Command execution failed"},
        {"retrieve", std::string("Taken Under Submission\r\n"),
         "Certificate issuance denied: Certificate not issued: Taken Under Submission"},
        {"retrieve", std::string("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----"),
         "Internal error: Failed to parse certificate PEM: "},
    };
    for (const Case& c : cases) {
        // A reply left from an earlier case would fail first and hide the step under test.
        // Clearing submitted makes every case start at request ID 7.
        host.replies.clear();
        host.submitted.clear();
        host.replies[c.kind] = [&c] { return c.reply; };
        // A new signer each time, since a cached CA certificate would keep the "ca" replies from
        // being asked for.
        auto signer = make();
        auto failed = sign(*signer, csr);
        ASSERT_FALSE(failed) << c.error;
        EXPECT_TRUE(failed.error().to_string().starts_with(c.error)) << failed.error().to_string();
        // A failure at any of these steps must also give the permit back.
        EXPECT_EQ(signer->available_permits(), 5u);
    }
    EXPECT_TRUE(logs.has(Level::Warn, kTarget, "Certificate not issued for request ID 7: Taken Under Submission"));
}

// Three health checks run the health script three times but the ca script only twice: the first
// fetch fails and is not cached, the second succeeds, and the third check uses the cached
// certificate. A failed fetch fails the whole check.
TEST_F(WindowsCaSignerTest, AFailedCaFetchIsTriedAgainAndASuccessfulOneNever) {
    host.replies["ca"] = [] { return base::Result<std::string, WinRmError>(base::Err(WinRmError::timeout())); };
    auto signer = make();
    EXPECT_FALSE(run(context, signer->health_check()));
    EXPECT_EQ(signer->ca_certificate_pem(), "");
    host.replies.clear();
    auto healthy = run(context, signer->health_check());
    ASSERT_TRUE(healthy) << healthy.error().to_string();
    EXPECT_FALSE(signer->ca_certificate_pem().empty());
    ASSERT_TRUE(run(context, signer->health_check()));
    EXPECT_EQ(host.count("ca"), 2u);
    EXPECT_EQ(host.count("health"), 3u);
}

TEST_F(WindowsCaSignerTest, TheHealthCheckNeedsTheMarker) {
    const std::pair<base::Result<std::string, WinRmError>, std::string> cases[] = {
        {std::string("  Hello\r\n"), "Connection to CA failed: Unexpected response: Hello"},
        {base::Err(WinRmError::authentication_failed()),
         "Connection to CA failed: WinRM connection test failed: Authentication failed"},
    };
    for (const auto& [reply, error] : cases) {
        host.replies["health"] = [&reply] { return reply; };
        auto signer = make();
        auto checked = run(context, signer->health_check());
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), error);
        // The marker is checked first, and a failure there ends the check without a CA fetch.
        EXPECT_EQ(host.count("ca"), 0u);
    }
}

TEST_F(WindowsCaSignerTest, NoMoreThanTheLimitRunAtOnceAndWaitersAreLogged) {
    WindowsCaConfig config = config_for_tests();
    config.max_concurrent_requests = 2;
    auto signer = make(std::move(config));
    // Keeps scripts in flight long enough for the six signings to compete for the two permits.
    host.delay = 20ms;
    // Sized up front, because the coroutines hold references to the elements and a growing vector
    // would move them.
    std::vector<std::optional<base::Result<SignedCertificate, SignerError>>> results(6);
    for (auto& slot : results) asio::co_spawn(context, store(signer->sign(csr, {}), slot), asio::detached);
    context.run();
    for (const auto& result : results) {
        // An empty slot means the signing never finished or threw, since detached drops
        // exceptions.
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result) << (*result).error().to_string();
    }
    // Exactly 2 shows both that the limit holds and that scripts really overlapped.
    EXPECT_EQ(host.most_at_once.load(), 2);
    // The six signings started with an empty cache and still shared one fetch.
    EXPECT_EQ(host.count("ca"), 1u);
    EXPECT_TRUE(logs.has(Level::Warn, kTarget, "WinRM rate limit reached (2 max concurrent), request queued"));
}

TEST(WindowsCaSignerCreateTest, ConstructionRefusesWhatCannotWork) {
    base::testing::ScratchDir dir{"drelm-wincas"};
    // The content is no certificate, yet the last check below succeeds with this file:
    // construction asks only whether the paths exist.
    base::testing::write_text(dir.path() / "client.pem", "x");
    struct Case {
        std::function<void(WindowsCaConfig&)> change;
        std::string error;
    };
    // Each change puts one fault into settings that are otherwise accepted, so the error can come
    // from nothing else.
    const std::vector<Case> cases = {
        {[](WindowsCaConfig& c) { c.max_concurrent_requests = 0; },
         "Configuration error: max_concurrent_requests must be at least 1"},
        {[](WindowsCaConfig& c) { c.use_https = false; },
         "Connection to CA failed: HTTPS required (HTTP only allowed in test mode)"},
        {[](WindowsCaConfig& c) { c.ca_name = ""; }, "Configuration error: CA name cannot be empty"},
        {[&](WindowsCaConfig& c) {
             c.client_cert_path = "";
             c.client_key_path = (dir.path() / "client.pem").string();
         },
         "Configuration error: client_cert_path cannot be empty"},
        {[&](WindowsCaConfig& c) {
             c.client_cert_path = (dir.path() / "client.pem").string();
             c.client_key_path = (dir.path() / "missing.key").string();
         },
         "Configuration error: client_key_path does not exist: " + (dir.path() / "missing.key").string()},
    };
    for (const Case& c : cases) {
        WindowsCaConfig config = config_for_tests();
        c.change(config);
        auto made = WindowsCASigner::create(std::move(config));
        ASSERT_FALSE(made) << c.error;
        EXPECT_EQ(made.error().to_string(), c.error);
    }
    // Certificate login does not look at use_https; a zero time-out is accepted.
    WindowsCaConfig config = config_for_tests();
    config.use_https = false;
    config.timeout_secs = 0;
    config.client_cert_path = config.client_key_path = (dir.path() / "client.pem").string();
    EXPECT_TRUE(WindowsCASigner::create(std::move(config)));
}

}  // namespace
}  // namespace drelm::acme::signer
