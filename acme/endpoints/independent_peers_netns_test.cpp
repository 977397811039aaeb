// Independent peers against the ACME resources behind the layers, on the tests' HTTPS listener
// with the engine, in-memory stores and a real P-256 CA:
// - python3-acme and josepy, a JWS implementation of their own, drive the hostile tables
//   (tests/acme_hostile/hostile_requests.py): nonces, other methods, owner-only reads, the
//   key-change refusals, another account's deactivation;
// - nginx on loopback as the reverse proxy in front of the listener, the rate limiter on: clients
//   behind it are counted apart by the address nginx forwards, a client that is not on loopback
//   is counted by its own address whatever forwarding headers it sends, and the 601st request
//   of a window is refused with 429 and Retry-After 60.
// Each test runs in a network namespace of its own (fixed ports free, a second local address).

#include <utility>  // before any Asio header

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/endpoints/testing/acme_test_routes.hpp"
#include "acme/endpoints/testing/real_client_state.hpp"
#include "acme/http/testing/https_test_server.hpp"
#include "base/testing/quiet_child.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace fs = std::filesystem;
using base::testing::run_command;
using base::testing::shell_quote;

// Small, so that the script can push a nonce out by asking for this many more.
constexpr std::size_t kMaxNonces = 32;
// A POST here moves the nonce clock past the nonces' life; not a route of the server's own.
constexpr std::string_view kClockHook = "/testing/nonce-clock";
constexpr std::uint16_t kProxyPort = 8080;
// A local address that is not a loopback address: its peer's forwarding headers are not believed.
constexpr std::string_view kOutsideAddress = "10.0.0.2";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class IndependentPeerTest : public ::testing::Test {
protected:
    IndependentPeerTest() {
        // The state's own nonce store, remade in place on a clock the script can move.
        std::destroy_at(&state_.engine.nonce_store);
        std::construct_at(&state_.engine.nonce_store, kMaxNonces, [this] {
            return http::NonceStore::Clock::now() + std::chrono::seconds(clock_offset_.load());
        });
    }

    void SetUp() override {
        ASSERT_STREQ(std::getenv("DRELM_NETNS"), "1") << "runs only in a network namespace of its own";
        std::string pattern = ::testing::TempDir() + "independent-peers-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        testing::prepare_for_real_clients(state_, dir_, server_.base_url());
        std::ofstream(trust(), std::ios::binary) << server_.certificate_pem();
    }
    void TearDown() override {
        if (nginx_ > 0) {
            ::kill(nginx_, SIGTERM);
            ::waitpid(nginx_, nullptr, 0);
        }
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    void use_routes(bool rate_limit) { routes_ = testing::acme_test_routes(state_, {.rate_limit = rate_limit}); }
    fs::path trust() const { return dir_ / "listener.pem"; }

    boost::asio::awaitable<http::Response> serve(http::Request& request) {
        if (request.method == "POST" && request.target == kClockHook) {
            clock_offset_ += static_cast<std::int64_t>(state_.engine.nonce_store.ttl().count()) + 1;
            co_return http::Response::text(204, "");
        }
        co_return co_await routes_(request);
    }

    // nginx in front of the listener on 127.0.0.1:kProxyPort, as a child with its files under
    // `dir_`; it appends the address it was reached from to X-Forwarded-For.
    void start_nginx() {
        const fs::path conf = dir_ / "nginx";
        fs::create_directories(conf);
        std::ofstream(conf / "nginx.conf") << fmt::format(
            R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    server {{
        listen 127.0.0.1:{1};
        location / {{
            proxy_pass https://127.0.0.1:{2};
            proxy_ssl_trusted_certificate {3};
            proxy_ssl_verify on;
            proxy_ssl_name localhost;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
}}
)",
            conf.string(), kProxyPort, server_.port(), trust().string());
        nginx_ = base::testing::spawn_quietly({"nginx", "-p", conf.string(), "-c", (conf / "nginx.conf").string()});
        ASSERT_GT(nginx_, 0) << "nginx is not installed (scripts/setup.sh installs it)";
        for (int i = 0; i < 100; ++i) {
            if (run_command(fmt::format("curl -s -o /dev/null http://127.0.0.1:{}/health", kProxyPort)).ok()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "nginx did not start:\n" << read_text(conf / "error.log");
    }

    // `count` POSTs to /new-order on one keep-alive connection from the local address `from`,
    // the i-th with the extra header `header(i)` when there is one; the status and Retry-After
    // of each reply ("400 -", "429 60").
    std::vector<std::string> posts(const std::string& url, std::string_view from, int count,
                                   const std::function<std::string(int)>& header = {}) {
        const fs::path config = dir_ / fmt::format("curl-{}.conf", config_count_++);
        {
            std::ofstream out(config);
            for (int i = 0; i < count; ++i) {
                if (i > 0) out << "next\n";
                out << "url = \"" << url << "\"\noutput = \"/dev/null\"\nrequest = \"POST\"\n"
                    << "header = \"Content-Type: application/jose+json\"\ndata = \"{}\"\n"
                    << "write-out = \"%{http_code} %header{retry-after}|%header{replay-nonce}\\n\"\n"
                    << "interface = \"" << from << "\"\ncacert = \"" << trust().string() << "\"\nsilent\n";
                if (header) out << "header = \"" << header(i) << "\"\n";
            }
        }
        const auto result = run_command("curl --config " + shell_quote(config.string()), base::testing::Stderr::Inherited);
        std::vector<std::string> lines;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) {
            // A reply to a limited request carries no nonce; the others carry one.
            const auto bar = line.find('|');
            const bool nonce = bar != std::string::npos && line.size() - bar - 1 == 43;
            std::string status = line.substr(0, bar);
            if (status.ends_with(' ')) status += "-";
            lines.push_back(status + (nonce ? " nonce" : ""));
        }
        return lines;
    }

    fs::path dir_;
    EndpointState state_;
    http::Handler routes_;
    std::atomic<std::int64_t> clock_offset_{0};
    pid_t nginx_ = -1;
    int config_count_ = 0;
    http::testing::HttpsTestServer server_{[this](http::Request& request) { return serve(request); }};
};

TEST_F(IndependentPeerTest, PythonAcmeDrivesTheHostileTables) {
    use_routes(false);
    const fs::path script = fs::path(DRELM_SOURCE_DIR) / "tests" / "acme_hostile" / "hostile_requests.py";
    const auto result = run_command(fmt::format(
        "timeout 300 /usr/bin/python3 {} --directory {} --ca {} --max-nonces {} --clock-hook {}", shell_quote(script.string()),
        shell_quote(server_.base_url() + "/directory"), shell_quote(trust().string()), kMaxNonces,
        shell_quote(server_.base_url() + std::string(kClockHook))));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, ::testing::HasSubstr(" failed"));
    // Only the script's own three accounts were made: no refused request created one.
    EXPECT_EQ(state_.engine.accounts.value->list().size(), 3u);
}

TEST_F(IndependentPeerTest, BehindNginxClientsAreCountedApartAndAnOutsideClientsHeadersAreIgnored) {
    use_routes(true);
    ASSERT_NO_FATAL_FAILURE(start_nginx());
    ASSERT_TRUE(run_command(fmt::format("ip addr add {}/32 dev lo", kOutsideAddress)).ok());
    const std::string proxied = fmt::format("http://127.0.0.1:{}/new-order", kProxyPort);
    const std::string direct = fmt::format("https://127.0.0.1:{}/new-order", server_.port());
    const std::vector<std::string> allowed(600, "400 - nonce");

    // 127.0.0.2 behind nginx uses up its window; its 601st is refused, with no nonce.
    std::vector<std::string> first = posts(proxied, "127.0.0.2", 601);
    ASSERT_EQ(first.size(), 601u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.end() - 1), allowed);
    EXPECT_EQ(first.back(), "429 60");

    // 127.0.0.3 behind the same nginx has a window of its own, even when it names the first
    // client in its own X-Forwarded-For: nginx appends the address it saw, the right-most one
    // is what counts.
    EXPECT_EQ(posts(proxied, "127.0.0.3", 3, [](int) { return "X-Forwarded-For: 127.0.0.2"; }),
              std::vector<std::string>(3, "400 - nonce"));
    // And a client behind nginx cannot escape its own window by naming others.
    EXPECT_EQ(posts(proxied, "127.0.0.2", 1, [](int) { return "X-Forwarded-For: 198.51.100.7"; }),
              std::vector<std::string>{"429 60"});

    // A client on an address that is not loopback talks to the listener itself, naming a new
    // client in X-Forwarded-For and X-Real-IP on every request: were they believed, each request
    // would have a window of its own; they are not, so its 601st is refused.
    std::vector<std::string> outside = posts(direct, kOutsideAddress, 601, [](int i) {
        return fmt::format("X-Forwarded-For: 192.0.2.{}, 198.51.100.{}", i % 250, i / 250);
    });
    ASSERT_EQ(outside.size(), 601u);
    EXPECT_EQ(std::vector<std::string>(outside.begin(), outside.end() - 1), allowed);
    EXPECT_EQ(outside.back(), "429 60");
    EXPECT_EQ(posts(direct, kOutsideAddress, 1, [](int) { return "X-Real-IP: 192.0.2.200"; }),
              std::vector<std::string>{"429 60"});

    // The loopback peer's forwarding headers are believed: a direct loopback client naming a
    // fresh address gets that address's window, and naming 127.0.0.2 gets its spent one.
    EXPECT_EQ(posts(direct, "127.0.0.1", 1, [](int) { return "X-Forwarded-For: 192.0.2.201"; }),
              std::vector<std::string>{"400 - nonce"});
    EXPECT_EQ(posts(direct, "127.0.0.1", 1, [](int) { return "X-Forwarded-For: 127.0.0.2"; }),
              std::vector<std::string>{"429 60"});
}

}  // namespace
}  // namespace drelm::acme::endpoints
