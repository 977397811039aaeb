/*
 * Drives the identifier layer around a recording handler and compares what the handler saw with
 * what the reply carries. One test walks a table of incoming header values, the other checks that
 * generated identifiers differ and that each request leaves one log line.
 */
#include <utility>  // before any Asio header

#include "acme/http/request_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

using testing::LogCapture;
using testing::RecordingHandler;
using testing::run_coroutine;
using ::testing::MatchesRegex;

// The fixed 4 is the UUID version digit and [89ab] the variant digit, so a random hexadecimal
// string of the right shape does not pass by default.
constexpr const char* kUuidPattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The request is taken by value, so the identifier the layer stores lands on this copy; tests read
// it through `end.seen` instead.
Response through_layer(Request request, RecordingHandler& end) {
    const Handler stack = wrap(request_id_middleware, end.handler());
    return run_coroutine(stack(request));
}

TEST(RequestIdTest, AValidIncomingIdIsKeptAndAnythingElseReplacedByAFreshUuid) {
    // The eight leading characters touch each kind the check allows, and 8 + 120 fills the limit
    // exactly; one more "x" makes the 129-character case.
    const std::string longest =
        std::string("Az09-_.:") + std::string(kMaxRequestIdLength - 8, 'x');  // 128 characters
    struct Case {
        std::string name;
        std::vector<std::string> incoming;  // x-request-id fields, in order
        bool kept;
    };
    for (const Case& c : std::vector<Case>{
             {"128 characters of the allowed set", {longest}, true},
             {"one character", {"7"}, true},
             {"a UUID in upper case", {"0F8FAD5B-D9CB-469F-A165-70867728950E"}, true},
             {"129 characters", {longest + "x"}, false},
             {"a space", {"abc def"}, false},
             {"a slash", {"abc/def"}, false},
             {"empty", {""}, false},
             {"a tab", {"abc\tdef"}, false},
             {"non-ASCII", {"abc\xc3\xa9"}, false},
             {"absent", {}, false},
             {"only the first counts", {"bad id", "good-id"}, false},
         }) {
        Request request{.method = "POST", .target = "/new-order"};
        // Appending keeps two incoming values as separate fields, which the "only the first
        // counts" case needs: "bad id" comes first and fails, so "good-id" must not be used.
        for (const auto& value : c.incoming) request.headers.append("X-Request-Id", value);
        RecordingHandler end;
        // A value already on the reply shows that the layer overwrites it rather than adding a
        // second field.
        end.reply.headers.set("x-request-id", "the handler's own");
        const Response reply = through_layer(request, end);

        // Fatal on failure, because the next line dereferences both optionals.
        ASSERT_TRUE(end.seen && end.seen->request_id) << c.name;
        const std::string used = *end.seen->request_id;
        if (c.kept) {
            EXPECT_EQ(used, c.incoming.front()) << c.name;
        } else {
            EXPECT_THAT(used, MatchesRegex(kUuidPattern)) << c.name;
        }
        // Comparing the whole list, not just the first value, also catches a leftover duplicate.
        EXPECT_EQ(reply.headers.get_all("x-request-id"), std::vector<std::string_view>{used}) << c.name;
        EXPECT_EQ(reply.headers.fields().back().name, "x-request-id") << c.name;
    }
    EXPECT_TRUE(is_valid_request_id(longest));
    EXPECT_FALSE(is_valid_request_id(longest + "x"));
}

TEST(RequestIdTest, FreshIdsDifferAndTheRequestIsLoggedAtDebug) {
    LogCapture log;
    RecordingHandler end;
    const Response first = through_layer(Request{.method = "GET", .target = "/directory?x=1"}, end);
    const Response second = through_layer(Request{.method = "HEAD", .target = "/new-nonce"}, end);
    EXPECT_NE(first.headers.get("x-request-id"), second.headers.get("x-request-id"));
    through_layer(Request{.method = "POST", .target = "/acct/1", .headers = {{"x-request-id", "trace:42"}}}, end);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The "?" is escaped because this is a regular expression. The URI with a query is expected in
    // quotes, while the plain /acct/1 below is expected without them.
    EXPECT_THAT(lines[0], MatchesRegex(std::string(".* DEBUG drelm_acme::server::middleware: request request_id=") +
                                       kUuidPattern + " method=GET uri=\"/directory\\?x=1\""));
    EXPECT_TRUE(lines[2].ends_with(" DEBUG drelm_acme::server::middleware: request request_id=trace:42 method=POST uri=/acct/1"))
        << lines[2];
}

}  // namespace
}  // namespace drelm::acme::http
