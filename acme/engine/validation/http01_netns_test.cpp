/*
 * Drives validate_http01 over real sockets and checks its answer together with the log events it
 * leaves. A test first brings up its peers, a ChallengeTestServer for DNS and ordinary HTTP or a
 * ScriptedHttpPeer for raw answers, and then calls validate(), which runs the coroutine and
 * gathers answer, events and elapsed time in a Validation. The expected events come from
 * opening_events() for the three lines before the outcome, and from mismatch() or a literal for
 * the outcome itself. Where one responder serves a whole loop of cases, fresh token numbers keep
 * what one case registered from answering another. The peers must be up before validate() is
 * called, since it returns only when the validation is over.
 */
#include <utility>  // before any Asio header

#include "acme/engine/validation/http01.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "acme/engine/challenge.hpp"
#include "acme/engine/validation/testing/challenge_test_server.hpp"
#include "acme/engine/validation/testing/dns_test_support.hpp"
#include "acme/http/testing/scripted_http_peer.hpp"
#include "acme/state/testing/state_test_support.hpp"

// Every test here runs in a network namespace of its own (tests/netns/run_in_netns.sh): port 80
// on every loopback address is free, and /etc/hosts and /etc/resolv.conf are private copies.

namespace drelm::acme::engine::validation {
namespace {

using namespace std::chrono_literals;
using http::testing::PeerConnection;
using http::testing::ScriptedHttpPeer;
using state::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChallengeTestServer;
using testing::run_on_threads;
using testing::SilentDnsServer;

// 43 base64url characters, the length of a SHA-256 thumbprint. With a 43-character token and the
// dot between them, a key authorization here is 87 bytes long; the body sizes below depend on
// that.
const std::string kThumbprint = "nP1qzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ";

// A token of 43 base64url characters, different for each number.
std::string token(int n) {
    // token(1) is "tok1" and 39 times 'A'; token(12) is "tok12" and 38 times 'A'. The padding is a
    // letter, so a shorter number never runs into a longer one: "tok1A..." differs from
    // "tok10A...".
    std::string out = "tok" + std::to_string(n);
    return out + std::string(43 - out.size(), 'A');
}

// The text with every `from` replaced by `to`.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
    // One pass from left to right: `done` is the end of the last match, so text that was put in is
    // not searched again. `from` must not be empty, because an empty match would not move `done`
    // forward.
    std::string out;
    std::size_t done = 0;
    for (std::size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size())
        out.append(text, done, at - done).append(to);
    // The rest after the last match, or the whole text when nothing matched.
    return out.append(text, done, std::string::npos);
}

std::string path(const std::string& challenge_token) { return "/.well-known/acme-challenge/" + challenge_token; }

// What one call of validate() observed; the tests compare these values and never look inside the
// validation.
struct Validation {
    bool valid = false;
    std::vector<std::string> events;  // "LEVEL message" on the processing target, in order
    // Taken inside the coroutine, so winding down the threads does not count towards the time
    // bounds of the deadline tests.
    std::chrono::steady_clock::duration took{};  // until the validation returned its answer
};

// Runs one validation of the challenge with `challenge_token` (key authorization: the token and
// the thumbprint, unless given) on four threads, and captures its events.
Validation validate(const std::string& challenge_token, const std::string& domain,
                    const std::optional<std::string>& dns_server, std::optional<std::string> key_authorization = {}) {
    // The space in front and the colon behind make this match a whole target name in a log line,
    // not a longer name that merely contains it.
    constexpr std::string_view kTarget = " drelm_acme::server::processing: ";
    Challenge challenge;
    challenge.token = challenge_token;
    // The parameter hides the function of the same name, hence the engine:: qualification.
    const std::string proof = key_authorization.value_or(engine::key_authorization(challenge_token, kThumbprint));
    // Must exist before the coroutine runs, or the first events would be missed.
    LogCapture log;
    Validation out;
    const auto start = std::chrono::steady_clock::now();
    // The lambda is a temporary, and its coroutine reaches the captured references through it.
    // That holds because the temporary lives until the end of this statement, and run_on_threads
    // has handed back the result by then.
    out.valid = run_on_threads([&]() -> boost::asio::awaitable<bool> {
        const bool valid = co_await validate_http01(challenge, proof, domain, dns_server);
        out.took = std::chrono::steady_clock::now() - start;
        co_return valid;
    }());
    for (const std::string& line : log.lines()) {
        // Skips the first field of the line and the padding after it, so `level` is where the
        // level name begins however many spaces align it. A line without any space gives npos
        // here, which makes the next search fail too, and the line is dropped.
        const std::size_t level = line.find_first_not_of(' ', line.find(' '));
        const std::size_t target = line.find(kTarget, level);
        // Events of other targets are not part of what the tests promise.
        if (target == std::string::npos) continue;
        // Leaves out the first field and the target: "<first field>  WARN
        // drelm_acme::server::processing: text" becomes "WARN text".
        out.events.push_back(line.substr(level, target - level) + " " + line.substr(target + kTarget.size()));
    }
    return out;
}

// The default proof that validate() uses, so the expected events and the served bodies agree with
// it.
std::string key_authorization_of(const std::string& challenge_token) {
    return engine::key_authorization(challenge_token, kThumbprint);
}

// The events of a validation that reaches the request, before its outcome.
std::vector<std::string> opening_events(const std::string& domain, const std::string& url_host, int addresses,
                                        const std::string& challenge_token) {
    // `url_host` differs from `domain` only for an IPv6 address, which the URL puts in brackets.
    // The 16 characters of the key authorization all fall within the 43-character token, so this
    // event shows nothing of the thumbprint.
    return {"DEBUG HTTP-01: " + domain + " resolved to " + std::to_string(addresses) + " address(es)",
            "INFO HTTP-01 validation: checking http://" + url_host + path(challenge_token),
            "DEBUG Expected key authorization: " + key_authorization_of(challenge_token).substr(0, 16) + "..."};
}

std::string mismatch(const std::string& challenge_token, const std::string& received_prefix) {
    // The expected side is cut to 8 bytes here. The received side is passed in already cut,
    // because its cut moves when it would split a character.
    return "WARN HTTP-01 validation failed: key authorization mismatch. Expected '" +
           key_authorization_of(challenge_token).substr(0, 8) + "...', got '" + received_prefix + "...'";
}

// A UDP socket standing in for a DNS server that counts the datagrams sent to it.
class CountingDnsServer {
public:
    // Binds to port 0, so the kernel picks a free port. Nothing is ever answered; datagrams wait
    // in the socket's queue until datagrams() counts them.
    CountingDnsServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is known only after the bind, so getsockname writes it back into the same
        // structure.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback UDP socket");
        port_ = ntohs(address.sin_port);
    }
    ~CountingDnsServer() { ::close(fd_); }
    std::string dns_server() const { return "127.0.0.1:" + std::to_string(port_); }
    // Empties the queue without waiting and returns the total since construction, so calling it
    // again does not lose earlier datagrams.
    int datagrams() {
        // A longer datagram is cut to this size but still counts once. An empty one makes recv
        // return 0, which is why the loop runs on >= 0 and ends at the -1 of an empty queue.
        char buffer[512];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count_;
        return count_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    int count_ = 0;
};

// Rewrites a file of this namespace in place (it is a bind mount: a rename would not reach it).
void overwrite(const char* file, const std::string& text) {
    // Truncating keeps the same inode, which is the one the mount shows to every reader in the
    // namespace.
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error(std::string("cannot write ") + file);
}

// The common gate of the tests: outside a namespace they would compete for port 80 and write to
// the machine's own /etc files.
class Http01 : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the presence of the variable counts, not its value. A skip in SetUp keeps the test
        // body from running at all.
        if (::getenv("DRELM_NETNS") == nullptr)
            GTEST_SKIP() << "needs a network namespace of its own: run through ctest (tests/netns/run_in_netns.sh)";
    }
};

// One responder serves all the cases, each under a token of its own. The empty case depends on
// this: its token must be one the responder has not been told about.
TEST_F(Http01, BodyIsTrimmedOfUnicodeWhiteSpaceAndThenComparedByteForByte) {
    ChallengeTestServer responder({.http01 = true, .http01_port = 80});
    struct Case {
        std::string name;
        std::string body;  // "{}" stands for the key authorization
        bool valid;
        // Left empty for the three cases whose prefix depends on the token; the loop below works
        // those out.
        std::string received_prefix;  // of the mismatch event
    };
    const std::vector<Case> cases = {
        {"exact", "{}", true, ""},
        {"CR LF after", "{}\r\n", true, ""},
        {"spaces before", "   {}", true, ""},
        {"tabs, no-break and ideographic spaces, paragraph separator", "\t\u00A0\u3000{}\u2029\n", true, ""},
        {"letter case differs", "UPPER", false, ""},
        {"empty", "", false, ""},
        {"one character more", "{}x", false, ""},
        {"white space inside", "{} {}", false, ""},
        {"a multi-byte character across the 8th byte", "abcdefg\u00e9{}", false, "abcdefg"},
        {"a character of 4 bytes from the 6th byte", "abcde\U0001F600{}", false, "abcde"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string challenge_token = token(++n);
        const std::string expected = key_authorization_of(challenge_token);
        // "UPPER" is a marker, not a body: it stands for the key authorization in capitals, which
        // has the right length and the right letters in the wrong case.
        std::string body = c.body == "UPPER" ? expected : c.body;
        if (c.body == "UPPER")
            for (char& ch : body) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Does nothing for the "UPPER" case, which has no placeholder. "{} {}" becomes two key
        // authorizations with a space between them, which trimming at the ends cannot remove.
        body = replace_all(body, "{}", expected);
        // pebble-challtestsrv refuses empty content, but answers a token it does not know with
        // 200 and an empty body.
        if (!body.empty()) responder.add_http01(challenge_token, body);

        const auto result = validate(challenge_token, "valid.example", responder.dns_server());
        EXPECT_EQ(result.valid, c.valid);
        auto events = opening_events("valid.example", "valid.example", 2, challenge_token);
        if (c.valid) {
            events.push_back("INFO HTTP-01 validation succeeded for valid.example");
        } else {
            std::string prefix = c.received_prefix;
            // For the fifth case, token(5), this is "TOK5AAAA" against the expected "tok5AAAA".
            if (c.name == "letter case differs") prefix = body.substr(0, 8);
            // The body begins with the right key authorization, so both sides of the mismatch
            // event show the same 8 characters although the texts differ further on.
            if (c.name == "one character more" || c.name == "white space inside") prefix = expected.substr(0, 8);
            events.push_back(mismatch(challenge_token, prefix));
        }
        // Compares the whole list, so an additional event fails the test as surely as a missing
        // one.
        EXPECT_THAT(result.events, ElementsAreArray(events));
    }
}

// Answers no responder of pebble-challtestsrv gives: other statuses, raw bytes, long bodies.
TEST_F(Http01, ResponsesOfARawPeer) {
    // Only supplies a valid dns_server setting; the identifier is an address and needs no lookup.
    ChallengeTestServer dns;
    const std::string challenge_token = token(1);
    const std::string expected = key_authorization_of(challenge_token);
    const std::string url = "http://127.0.0.2" + path(challenge_token);
    struct Case {
        std::string name;
        std::string response;
        bool valid;
        // Compared in full, unlike the prefix matches used where the text comes from a lower
        // layer.
        std::string last_event;
    };
    auto ok = [](const std::string& body) { return ScriptedHttpPeer::response("HTTP/1.1 200 OK", body); };
    // Two spaces and the 87-byte key authorization make 89 bytes, so 65447 spaces follow to reach
    // exactly 65536. One more space puts the body over the cap although its trimmed text would
    // still be right: the cap applies to the bytes received, before trimming.
    std::string padded = "  " + expected;
    padded += std::string(kHttp01MaxBodyBytes - padded.size(), ' ');
    // A status with a standard name is logged under that name whatever phrase the peer sent ("404
    // Nope" is logged as "404 Not Found"); 599 has none, so the peer's own phrase appears. Any 2xx
    // goes on to the comparison, so 204 fails as a mismatch with an empty text and 206 can
    // succeed. The byte 0xff is logged as U+FFFD, which takes 3 bytes and leaves room for 5 more
    // within the limit of 8.
    const std::vector<Case> cases = {
        {"404 with its text", ScriptedHttpPeer::response("HTTP/1.1 404 Not Found", "no such token"), false,
         "WARN HTTP-01 validation failed: " + url + " returned status 404 Not Found"},
        {"404 with another reason phrase", ScriptedHttpPeer::response("HTTP/1.1 404 Nope", ""), false,
         "WARN HTTP-01 validation failed: " + url + " returned status 404 Not Found"},
        {"a code without a standard name", ScriptedHttpPeer::response("HTTP/1.1 599 Odd Thing", ""), false,
         "WARN HTTP-01 validation failed: " + url + " returned status 599 Odd Thing"},
        {"500", ScriptedHttpPeer::response("HTTP/1.1 500 Internal Server Error", expected), false,
         "WARN HTTP-01 validation failed: " + url + " returned status 500 Internal Server Error"},
        {"a redirect without a Location", ScriptedHttpPeer::response("HTTP/1.1 302 Found", ""), false,
         "WARN HTTP-01 validation failed: " + url + " returned status 302 Found"},
        {"a redirect whose Location does not parse",
         ScriptedHttpPeer::response("HTTP/1.1 301 Moved Permanently", "", "Location: http://[::1\r\n"), false,
         "WARN HTTP-01 validation failed: " + url + " returned status 301 Moved Permanently"},
        {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false, mismatch(challenge_token, "")},
        {"206 counts as success", ScriptedHttpPeer::response("HTTP/1.1 206 Partial Content", expected), true,
         "INFO HTTP-01 validation succeeded for 127.0.0.2"},
        {"bytes that are not UTF-8", ok("\xff" + expected), false,
         mismatch(challenge_token, "\uFFFD" + expected.substr(0, 5))},
        {"a body of exactly the cap", ok(padded), true, "INFO HTTP-01 validation succeeded for 127.0.0.2"},
        {"a body over the cap", ok(padded + " "), false,
         "WARN HTTP-01 validation failed: could not read response body: Response body too large: more than 65536 "
         "bytes"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n10\r\n" +
                        expected.substr(0, 16) + "\r\n" + [&] {
                            // The second chunk: 87 - 16 = 71 bytes. The first chunk's size line
                            // "10" is hexadecimal for the 16 bytes before it.
                            std::string rest = expected.substr(16);
                            char size[8];
                            // Chunk sizes are written in hexadecimal, so 71 becomes "47".
                            std::snprintf(size, sizeof size, "%zx", rest.size());
                            return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
                        }(),
         true, "INFO HTTP-01 validation succeeded for 127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that the peer of one case is gone before the next one binds
        // the same address and port.
        ScriptedHttpPeer peer("127.0.0.2", 80, ScriptedHttpPeer::respond(c.response));
        const auto result = validate(challenge_token, "127.0.0.2", dns.dns_server());
        EXPECT_EQ(result.valid, c.valid);
        // Three opening events and the outcome. It is an ASSERT because back() on an empty list
        // would be undefined.
        ASSERT_EQ(result.events.size(), 4u) << ::testing::PrintToString(result.events);
        EXPECT_EQ(result.events.back(), c.last_event);
    }
    // Not HTTP at all: the client refuses an answer without a status line.
    ScriptedHttpPeer peer("127.0.0.2", 80, ScriptedHttpPeer::respond(expected + "\r\n"));
    // No status line ever arrives, so this counts as a connection error and not as a bad status;
    // the client's own wording after the URL is left open.
    const auto result = validate(challenge_token, "127.0.0.2", dns.dns_server());
    EXPECT_FALSE(result.valid);
    EXPECT_THAT(result.events.back(), StartsWith("WARN HTTP-01 validation failed: connection error to " + url + ": "));
}

// Each case builds a chain of redirects on the responder whose last target would serve the right
// answer. A refusal therefore shows as false, even where following one more redirect would have
// succeeded.
TEST_F(Http01, RedirectsFollowedUpToThreeOnlyToHttpOrHttpsOnPort80Or443) {
    ChallengeTestServer responder({.http01 = true, .http01_port = 80});
    responder.set_servfail("broken.example");
    struct Case {
        std::string name;
        // The markers are filled in per case, since the paths depend on the case number.
        std::vector<std::string> targets;  // each redirect's Location, in order; "{n}" is the n-th hop's path
        bool valid;
        // Only a prefix: the TLS and resolver texts that follow are not pinned. Empty for a valid
        // case, which does not use it.
        std::string failure;  // the text after "connection error to {url}: "
    };
    // With four redirects, the fourth is refused before it is fetched, and its target is named in
    // the event. The https case on port 80 passes the scheme and port rules and fails later, in
    // the TLS handshake with a plain HTTP server, which is how the test tells a permitted target
    // from a refused one.
    const std::vector<Case> cases = {
        {"three redirects: absolute, relative, with port 80 written",
         {"http://hop1.example{1}", "{2}", "http://HOP3.example:80{3}"}, true, ""},
        {"four redirects",
         {"http://hop1.example{1}", "http://hop2.example{2}", "http://hop3.example{3}", "http://hop4.example{4}"},
         false, "too many redirects (more than 3): the next one leads to http://hop4.example{4}"},
        {"another port", {"http://hop1.example:8080{1}"}, false,
         "redirect to http://hop1.example:8080{1} refused: only ports 80 and 443 are followed"},
        {"another scheme", {"ftp://hop1.example{1}"}, false,
         "redirect to ftp://hop1.example{1} refused: only http and https targets are followed"},
        {"https on port 80 is a permitted target", {"https://hop1.example:80{1}"}, false, "TLS failure: "},
        {"a target that does not resolve", {"http://broken.example{1}"}, false, "redirect target broken.example did not resolve: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Case n owns the numbers 10n to 10n + 4: case 2 starts at token(20) and its hops use
        // token(21) to token(24). The redirects of earlier cases stay registered, so the ranges
        // must not overlap.
        const std::string first = token(++n * 10);
        auto hop_path = [&](std::size_t i) { return path(token(n * 10 + static_cast<int>(i))); };
        auto fill = [&](std::string text) {
            // Hops are numbered from 1 while the array starts at 0, hence marks[i - 1].
            const char* const marks[] = {"{1}", "{2}", "{3}", "{4}"};
            for (std::size_t i = 1; i <= 4; ++i) text = replace_all(text, marks[i - 1], hop_path(i));
            return text;
        };
        // The first redirect starts at the challenge URL; the loop below hangs each further one on
        // the path the previous one led to. With three targets the chain is first, hop 1, hop 2,
        // hop 3.
        responder.add_redirect(path(first), fill(c.targets[0]));
        for (std::size_t i = 1; i < c.targets.size(); ++i) responder.add_redirect(hop_path(i), fill(c.targets[i]));
        // The end of the chain serves the key authorization of the first token, not of its own:
        // the proof belongs to the challenge, wherever the redirects lead.
        responder.add_http01(token(n * 10 + static_cast<int>(c.targets.size())), key_authorization_of(first));

        const auto result = validate(first, "start.example", responder.dns_server());
        EXPECT_EQ(result.valid, c.valid);
        auto events = opening_events("start.example", "start.example", 2, first);
        ASSERT_EQ(result.events.size(), 4u) << ::testing::PrintToString(result.events);
        // The opening events speak of the identifier alone; following a redirect adds no event of
        // its own.
        EXPECT_THAT(std::vector<std::string>(result.events.begin(), result.events.begin() + 3), ElementsAreArray(events));
        if (c.valid) {
            EXPECT_EQ(result.events[3], "INFO HTTP-01 validation succeeded for start.example");
        } else {
            // The URL in the event is the one the validation started from, even when a later hop
            // failed.
            EXPECT_THAT(result.events[3], StartsWith("WARN HTTP-01 validation failed: connection error to http://start.example" +
                                                     path(first) + ": " + fill(c.failure)));
        }
    }
}

// A loop is not detected as such: the redirect limit ends it.
TEST_F(Http01, RedirectLoopEndsAsTooManyRedirects) {
    ChallengeTestServer responder({.http01 = true, .http01_port = 80});
    const std::string challenge_token = token(1);
    const std::string url = "http://loop.example" + path(challenge_token);
    // The path leads back to its own URL, so every fetch meets the same redirect. Three are
    // followed, and the fourth is the one the event names.
    responder.add_redirect(path(challenge_token), url);
    const auto result = validate(challenge_token, "loop.example", responder.dns_server());
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(result.events.back(), "WARN HTTP-01 validation failed: connection error to " + url +
                                        ": too many redirects (more than 3): the next one leads to " + url);
}

TEST_F(Http01, AddressIdentifiersAreFetchedAsWrittenWithoutAQuery) {
    // Given as the resolver so that a lookup of an address would leave a trace.
    CountingDnsServer dns;
    struct Case {
        std::string identifier;
        std::string url_host;
    };
    // The identifier is logged as written, while the URL and the Host header need brackets around
    // an IPv6 address.
    const std::vector<Case> cases = {{"127.0.0.2", "127.0.0.2"}, {"::1", "[::1]"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        const std::string challenge_token = token(++n);
        // Listens on the identifier itself, so the request can only arrive if the fetch went to
        // that address.
        ScriptedHttpPeer peer(c.identifier, 80,
                              ScriptedHttpPeer::respond(ScriptedHttpPeer::response("HTTP/1.1 200 OK", key_authorization_of(challenge_token))));
        const auto result = validate(challenge_token, c.identifier, dns.dns_server());
        EXPECT_TRUE(result.valid);
        auto events = opening_events(c.identifier, c.url_host, 1, challenge_token);
        events.push_back("INFO HTTP-01 validation succeeded for " + c.identifier);
        EXPECT_THAT(result.events, ElementsAreArray(events));
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request_line(), "GET " + path(challenge_token) + " HTTP/1.1");
        // No ":80" follows the host, as it is the default port of http.
        EXPECT_EQ(requests[0].header("Host"), c.url_host);
        EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
    }
    // Read after both cases, so it covers the two validations together.
    EXPECT_EQ(dns.datagrams(), 0);
}

TEST_F(Http01, FetchGoesToTheValidationResolversAddressesInOrderNotToTheHostsFile) {
    ChallengeTestServer responder({.http01 = true, .http01_port = 80});
    // The system would send the fetch to 127.0.0.3, where nothing listens.
    overwrite("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.3\thosts.example\n127.0.0.3\tordered.example\n");
    // This sets the A records alone. The AAAA default ::1 still applies, which makes three
    // addresses for this name and two for hosts.example, where both answers are defaults.
    responder.add_a("ordered.example", {"127.0.0.4", "127.0.0.1"});  // the first refuses
    struct Case {
        std::string domain;
        int addresses;
    };
    const std::vector<Case> cases = {{"hosts.example", 2}, {"ordered.example", 3}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        const std::string challenge_token = token(++n);
        responder.add_http01(challenge_token, key_authorization_of(challenge_token));
        const auto result = validate(challenge_token, c.domain, responder.dns_server());
        EXPECT_TRUE(result.valid);
        auto events = opening_events(c.domain, c.domain, c.addresses, challenge_token);
        events.push_back("INFO HTTP-01 validation succeeded for " + c.domain);
        EXPECT_THAT(result.events, ElementsAreArray(events));
    }
}

TEST_F(Http01, WithoutADnsServerSettingTheSystemsNameServersAreAsked) {
    // A nameserver line in resolv.conf carries no port, so the DNS server has to be on 53 here.
    ChallengeTestServer responder({.dns_port = 53, .http01 = true, .http01_port = 80});
    overwrite("/etc/resolv.conf", "search corp.example\noptions ndots:5 timeout:1\nnameserver 127.0.0.1\n");
    const std::string challenge_token = token(1);
    responder.add_http01(challenge_token, key_authorization_of(challenge_token));
    // An absent setting, unlike any text, selects the system's configuration.
    const auto result = validate(challenge_token, "system.example", std::nullopt);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.events.back(), "INFO HTTP-01 validation succeeded for system.example");
}

// Covers both ways to fail before the fetch: a lookup that gives no address, logged as a warning,
// and a dns_server setting that cannot be used, logged as an error.
TEST_F(Http01, LookupFailuresEndTheValidationBeforeAnyRequest) {
    ChallengeTestServer responder({.http01 = true, .http01_port = 80});
    ChallengeTestServer empty({.default_ipv4 = "", .default_ipv6 = ""});
    responder.set_servfail("broken.example");
    const std::string challenge_token = token(1);
    // The right answer is being served, so in the cases with a bad setting for valid.example that
    // setting is all that stands in the way of success.
    responder.add_http01(challenge_token, key_authorization_of(challenge_token));
    struct Case {
        std::string name;
        std::string domain;
        std::string dns_server;
        std::string event;  // the only one
    };
    // The setting takes addresses with a port, not host names, and a bad entry spoils the whole
    // list: in the last case the entry before the comma is usable, yet no lookup is made.
    const std::vector<Case> cases = {
        {"no addresses", "none.example", empty.dns_server(),
         "WARN HTTP-01 validation failed: DNS resolution error for none.example: no A or AAAA records for none.example"},
        {"server failure", "broken.example", responder.dns_server(),
         "WARN HTTP-01 validation failed: DNS resolution error for broken.example: "},
        {"not a DNS name", "bad..example", responder.dns_server(),
         "WARN HTTP-01 validation failed: DNS resolution error for bad..example: address lookup for 'bad..example': "
         "not a valid DNS name"},
        {"dns_server without a port", "valid.example", "192.0.2.1",
         "ERROR HTTP-01: failed to create DNS resolver: Invalid DNS server address '192.0.2.1': invalid socket address "
         "syntax"},
        {"dns_server with a host name", "valid.example", "localhost:5353",
         "ERROR HTTP-01: failed to create DNS resolver: Invalid DNS server address 'localhost:5353': invalid socket "
         "address syntax"},
        {"dns_server ending with a comma", "valid.example", responder.dns_server() + ",",
         "ERROR HTTP-01: failed to create DNS resolver: Invalid DNS server address '': invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate(challenge_token, c.domain, c.dns_server);
        EXPECT_FALSE(result.valid);
        // A single event means that the "checking" event is absent, so no request was begun.
        ASSERT_EQ(result.events.size(), 1u) << ::testing::PrintToString(result.events);
        EXPECT_THAT(result.events[0], StartsWith(c.event));
    }
}

// The three tests below take the full 10 seconds.

TEST_F(Http01, SilentPeerFailsAtTheDeadlineAsAConnectionError) {
    ScriptedHttpPeer peer("127.0.0.2", 80, ScriptedHttpPeer::silent());
    const std::string challenge_token = token(1);
    // The temporary DNS server lives until the end of this statement, and so through the whole
    // validation.
    const auto result = validate(challenge_token, "127.0.0.2", SilentDnsServer().dns_server());
    EXPECT_FALSE(result.valid);
    EXPECT_THAT(result.events.back(), StartsWith("WARN HTTP-01 validation failed: connection error to http://127.0.0.2" +
                                                 path(challenge_token) + ": Request timed out: "));
    // The lower bound rules out a failure for some earlier reason; the upper one leaves a second
    // for scheduling.
    EXPECT_GE(result.took, 9500ms);
    EXPECT_LT(result.took, 11s);
}

TEST_F(Http01, TricklingBodyFailsAtTheDeadlineAsAnUnreadableBody) {
    const std::string challenge_token = token(1);
    // The headers come at once and promise 87 bytes, the length of the key authorization. The body
    // then follows at intervals of 250 ms, too slowly to be complete in time: bytes that keep
    // arriving do not extend the deadline.
    ScriptedHttpPeer peer("127.0.0.2", 80,
                          ScriptedHttpPeer::trickle("HTTP/1.1 200 OK\r\nContent-Length: 87\r\n\r\n",
                                                    key_authorization_of(challenge_token), 250ms));
    const auto result = validate(challenge_token, "127.0.0.2", SilentDnsServer().dns_server());
    EXPECT_FALSE(result.valid);
    // The response had already begun, so the same timeout is reported as an unreadable body
    // instead of a connection error.
    EXPECT_THAT(result.events.back(),
                StartsWith("WARN HTTP-01 validation failed: could not read response body: Request timed out: "));
    EXPECT_GE(result.took, 9500ms);
    EXPECT_LT(result.took, 11s);
}

TEST_F(Http01, RedirectTargetLookupCountsAgainstTheDeadline) {
    // The identifier needs no query; the redirect target's lookup gets no answer at all.
    SilentDnsServer dns;
    const std::string challenge_token = token(1);
    ScriptedHttpPeer peer("127.0.0.2", 80, [](PeerConnection& connection) {
        // A second's wait first, so that the lookup has less than the whole deadline left.
        if (!connection.read_request() || !connection.pause(1s)) return;
        // The target uses http on the default port, so it passes the redirect rules and the
        // validation goes on to the lookup that gets no answer.
        connection.send(ScriptedHttpPeer::response("HTTP/1.1 302 Found", "", "Location: http://slow.example/x\r\n"));
    });
    const auto result = validate(challenge_token, "127.0.0.2", dns.dns_server());
    EXPECT_FALSE(result.valid);
    // Compared in full: the event has to name the lookup as the step during which time ran out.
    EXPECT_EQ(result.events.back(), "WARN HTTP-01 validation failed: connection error to http://127.0.0.2" +
                                        path(challenge_token) +
                                        ": Request timed out: the 10-second deadline passed while looking up "
                                        "redirect target slow.example");
    EXPECT_GE(result.took, 9500ms);
    EXPECT_LT(result.took, 10500ms);  // the lookup alone would run until 11 seconds or later
}

}  // namespace
}  // namespace drelm::acme::engine::validation
