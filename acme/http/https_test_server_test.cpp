// The tests' HTTPS listener itself: what a real client sends reaches the handler as sent, and
// the handler's reply reaches the client, header order and HEAD included.

#include "acme/http/testing/https_test_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

namespace drelm::acme::http {
namespace {

// Runs the command through the shell and returns what it wrote to standard output. Standard error
// and the exit status are not part of the result, so a failed command shows up as missing text.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(HttpsTestServerTest, CurlReachesTheHandlerAndGetsItsReplyOverKeepAlive) {
    std::mutex mutex;
    std::vector<Request> seen;
    testing::HttpsTestServer server([&](Request& request) -> boost::asio::awaitable<Response> {
        {
            // The lock covers only the recording; the block releases it before the reply is built.
            std::lock_guard lock(mutex);
            seen.push_back(request);
        }
        Response reply = Response::json(201, "{\"echo\":\"" + request.body + "\"}");
        reply.headers.append("Link", "<a>;rel=\"up\"");
        reply.headers.append("Link", "<b>;rel=\"index\"");
        co_return reply;
    });
    const std::string ca = ::testing::TempDir() + "/https_test_server_ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is completely
    // written before curl opens it.
    std::ofstream(ca) << server.certificate_pem();
    const std::string url = server.base_url() + "/new-acct?x=1";
    // The --next option starts a fresh set of options, which is why -s and --cacert are repeated.
    // --data-raw makes the first request a POST, and -I makes the second a HEAD.
    const std::string out = run("curl -s -i --cacert " + ca + " -H 'Content-Type: application/jose+json' --data-raw hello " +
                                url + " --next -s -I --cacert " + ca + " " + server.base_url() + "/directory");
    EXPECT_NE(out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"echo\":\"hello\"}"), std::string::npos) << out;
    EXPECT_NE(out.find("Link: <a>;rel=\"up\"\r\nLink: <b>;rel=\"index\"\r\n"), std::string::npos) << out;
    // An ASSERT ends the test here, so the indexing below cannot run past a shorter vector.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/new-acct?x=1");
    EXPECT_EQ(seen[0].headers.get("content-type"), "application/jose+json");
    EXPECT_EQ(seen[0].body, "hello");
    ASSERT_TRUE(seen[0].peer.has_value());
    EXPECT_TRUE(seen[0].peer->is_loopback());
    EXPECT_EQ(seen[1].method, "HEAD");
}

}  // namespace
}  // namespace drelm::acme::http
