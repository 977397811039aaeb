/*
 * Hands requests built in memory to the handler that `http_redirect_routes` returns and checks the
 * status, body and headers of the reply. Without a challenge directory, each target in the table
 * is answered with 308 to a path under the external URL. With one, paths under the challenge
 * prefix are answered from files in a scratch directory: 400 for a malformed token, 404 for a
 * well-formed one without a readable UTF-8 file, 200 otherwise. The last test calls the two path
 * helpers directly.
 */
#include <utility>  // before any Asio header

#include "acme/server/http_redirect_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "acme/http/testing/http_test_support.hpp"
#include "acme/server/http_redirect_server_paths.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::server {
namespace {

using http::Request;
using http::Response;
using http::testing::run_coroutine;

Response call(const http::Handler& handler, std::string method, std::string target) {
    Request request{.method = std::move(method), .target = std::move(target)};
    // `request` lives in this frame, and `run_coroutine` comes back only with the finished reply,
    // so the captured reference holds for as long as the handler runs.
    return run_coroutine([&] { return handler(request); });
}

std::string location_of(const Response& reply) { return std::string(reply.headers.get("location").value_or("(none)")); }

TEST(HttpRedirect, EveryTargetIsSentToItsPathUnderTheExternalUrl) {
    struct Case {
        std::string external, target, location;
    };
    const std::vector<Case> cases = {
        {"https://ca.test", "/", "https://ca.test/admin"},
        {"https://ca.test", "/admin", "https://ca.test/admin"},
        {"https://ca.test", "/x?y=1", "https://ca.test/x"},
        {"https://ca.test", "/?y=1", "https://ca.test/admin"},
        {"https://ca.test", "", "https://ca.test/admin"},
        {"https://ca.test", "?y=1", "https://ca.test/admin"},
        {"https://ca.test:8443/", "/directory", "https://ca.test:8443/directory"},
        {"https://ca.test///", "/", "https://ca.test/admin"},
        {"https://ca.test", "//evil.example/x", "https://ca.test//evil.example/x"},
        {"https://ca.test", "/a%2F..%2Fb", "https://ca.test/a%2F..%2Fb"},  // as received, not decoded
        // Targets that are not origin-form can never give a host of their own.
        {"https://ca.test", "@evil.example/x", "https://ca.test/admin"},
        {"https://ca.test", "evil.example:80", "https://ca.test/admin"},
        {"https://ca.test", "*", "https://ca.test/admin"},
        {"https://ca.test", "http://evil.example/x?q", "https://ca.test/x"},
        {"https://ca.test", "HTTP://evil.example", "https://ca.test/admin"},
        {"https://ca.test", "http://evil.example?/x", "https://ca.test/admin"},
        {"https://ca.test", "1http://evil.example/x", "https://ca.test/admin"},
        {"https://ca.test", "/.well-known/acme-challenge/abc", "https://ca.test/.well-known/acme-challenge/abc"},
    };
    for (const Case& c : cases) {
        const http::Handler routes = http_redirect_routes(c.external, std::nullopt);
        for (const std::string method : {"GET", "HEAD", "POST", "PUT"}) {
            const Response reply = call(routes, method, c.target);
            EXPECT_EQ(reply.status, 308) << c.target;
            EXPECT_EQ(location_of(reply), c.location) << method << " " << c.target;
            EXPECT_EQ(reply.body, "");
        }
    }
}

class ChallengeFiles : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps "\r\n" as given, and the temporary stream closes at the end of the
        // statement, so the file is complete before a request asks for it.
        std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    }
    base::testing::ScratchDir dir_;
};

TEST_F(ChallengeFiles, TokensOutsideTheAlphabetOrLengthAreRefusedAndNoOtherFileIsRead) {
    // Lies beside the challenge directory, just where the token "../secret" would lead.
    write("secret", "outside");
    const http::Handler routes = http_redirect_routes("https://ca.test", dir_.path() / "challenges");
    std::filesystem::create_directory(dir_.path() / "challenges");
    // 257 characters is one too many: the next test has a token of 256 accepted and looked up.
    const std::vector<std::string> refused = {
        "",  "a.b", "..", "a/b", "../secret", "%2E%2E", "%2e", "a=", "a b", "a+b", "\xc3\xa9", "a%00",
        std::string(257, 'a'), "abc/", "a~b",
    };
    for (const std::string& token : refused) {
        const Response reply = call(routes, "GET", "/.well-known/acme-challenge/" + token);
        EXPECT_EQ(reply.status, 400) << token;
        EXPECT_EQ(reply.body, "Invalid token");
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
    }
    // Paths that only resemble the prefix are redirected, never served.
    for (const std::string path : {"/.well-known/acme-challenge", "/.WELL-KNOWN/acme-challenge/abc",
                                   "//.well-known/acme-challenge/abc"}) {
        // The prefix is compared with regard to letter case and includes its last slash, so the
        // bare directory path is outside it.
        EXPECT_EQ(call(routes, "GET", path).status, 308) << path;
    }
}

TEST_F(ChallengeFiles, FilesAreServedByteForByteAndEveryFailureIs404) {
    const std::string key_authorization = "tok_EN-1.thumbprint \t\r\n\n";
    // Names of 256 bytes are longer than any the file system takes: the longest token is
    // looked up (404), and the longest file name is served.
    const std::string long_token(255, 'Z');
    write("tok_EN-1", key_authorization);
    write(long_token, "x");
    // 0xE9 alone is no complete UTF-8 character, so this file exists and is still answered with
    // 404 below.
    write("latin1", "caf\xe9");
    write("empty", "");
    std::filesystem::create_directory(dir_.path() / "adir");
    // Declared before `routes`, so the pool is destroyed after the handler that was given its
    // executor.
    boost::asio::thread_pool blocking(1);
    const http::Handler routes = http_redirect_routes("https://ca.test/", dir_.path(), blocking.get_executor());

    for (const std::string method : {"GET", "HEAD", "POST"}) {
        // The query is cut off before the token is checked. HEAD and POST get the same full reply
        // from the handler as GET.
        const Response served = call(routes, method, "/.well-known/acme-challenge/tok_EN-1?x=1");
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, key_authorization);
        EXPECT_EQ(served.headers.get("content-type"), "text/plain");
    }
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/" + long_token).body, "x");
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/" + long_token + "Z").status, 404);
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/empty").status, 200);
    for (const std::string token : {"missing", "latin1", "adir"}) {
        const Response reply = call(routes, "GET", "/.well-known/acme-challenge/" + token);
        EXPECT_EQ(reply.status, 404) << token;
        EXPECT_EQ(reply.body, "Challenge not found");
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
    }
    // Nothing is cached: a file written or removed takes effect at once.
    write("later", "now");
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/later").body, "now");
    std::filesystem::remove(dir_.path() / "tok_EN-1");
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/tok_EN-1").status, 404);
    // Outside the prefix the redirect is as without a directory.
    EXPECT_EQ(location_of(call(routes, "GET", "/")), "https://ca.test/admin");
}

TEST_F(ChallengeFiles, AChallengeDirectoryThatDoesNotExistGives404ForEveryWellFormedToken) {
    const http::Handler routes = http_redirect_routes("https://ca.test", dir_.path() / "none");
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/abc").status, 404);
    // The form of the token is checked first, so a bad one gives 400 even where no file could be
    // found.
    EXPECT_EQ(call(routes, "GET", "/.well-known/acme-challenge/a.b").status, 400);
}

TEST(HttpRedirectPaths, PathOfTargetAlwaysBeginsWithASlash) {
    // The helper gives "/" where the handler redirects to "/admin". "h+t-t.p" is a valid scheme,
    // so its host is skipped and "/p" remains; "http:/h/p" lacks the "//" and "://h/p" the scheme,
    // so both fall back to "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b?c", "/a/b"}, {"", "/"}, {"a", "/"}, {"@h/x", "/"}, {"http://h", "/"}, {"http://h/", "/"},
        {"h+t-t.p://h/p", "/p"}, {"http:/h/p", "/"}, {"://h/p", "/"},
    };
    for (const auto& [target, path] : cases) EXPECT_EQ(redirect_path_of(target), path) << target;
    // An empty token is still a token, which the handler refuses with 400; without the last slash
    // there is none, and the handler redirects.
    EXPECT_EQ(challenge_token_of("/.well-known/acme-challenge/"), "");
    EXPECT_FALSE(challenge_token_of("/.well-known/acme-challenge"));
}

}  // namespace
}  // namespace drelm::acme::server
