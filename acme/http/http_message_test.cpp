/*
 * Checks the header list, target splitting, the wire check and reason phrases by calling them
 * directly, with no server or socket. The path and wire checks run from tables, and most of their
 * expectations print the input on failure so that the case can be found.
 */
#include "acme/http/http_message.hpp"

#include <gtest/gtest.h>

namespace drelm::acme::http {
namespace {

TEST(HeadersTest, SetReplacesEveryNamesakeAtTheFirstPlaceAndAppendKeepsThem) {
    // Two spellings of one name stand apart with a Link between them, so the result shows both
    // which place is kept and that the later namesake goes.
    Headers headers{{"Content-Type", "text/plain"}, {"Link", "<a>;rel=\"up\""}, {"content-type", "x"}, {"X-A", "1"}};
    headers.set("content-type", "application/json");
    EXPECT_EQ(headers.fields(), (std::vector<HeaderField>{{"content-type", "application/json"},
                                                          {"Link", "<a>;rel=\"up\""},
                                                          {"X-A", "1"}}));
    headers.append("link", "<b>;rel=\"index\"");
    // Three spellings of the name are in play here: Link, link and LINK all have to match.
    EXPECT_EQ(headers.get_all("LINK"), (std::vector<std::string_view>{"<a>;rel=\"up\"", "<b>;rel=\"index\""}));
    headers.set("Replay-Nonce", "n");
    EXPECT_EQ(headers.fields().back(), (HeaderField{"Replay-Nonce", "n"}));
    headers.remove("link");
    EXPECT_FALSE(headers.contains("Link"));
    EXPECT_EQ(headers.get("x-a"), "1");
    EXPECT_EQ(headers.get("absent"), std::nullopt);
}

TEST(RequestTest, PathAndQuerySplitAtTheFirstQuestionMark) {
    struct Case {
        std::string target;
        std::string_view path;
        std::optional<std::string_view> query;
    };
    // "/a?" expects an empty query where "/directory" expects none, and "/a?b?c" shows that a
    // second '?' belongs to the query.
    for (const Case& c : std::vector<Case>{{"/acct/1/orders?cursor=2", "/acct/1/orders", "cursor=2"},
                                           {"/directory", "/directory", std::nullopt},
                                           {"/a?", "/a", ""},
                                           {"/a?b?c", "/a", "b?c"}}) {
        Request request{.method = "GET", .target = c.target};
        EXPECT_EQ(request.path(), c.path) << c.target;
        EXPECT_EQ(request.query(), c.query) << c.target;
    }
}

TEST(WireCheckTest, ABadHeaderTurnsTheWholeReplyIntoTheFrameworksFiveHundred) {
    struct Case {
        HeaderField field;
        std::optional<std::string> fault;  // the 500 body, or nothing when the reply passes
    };
    // The NUL case gives its length of 3 because a plain literal would end at the zero byte and
    // pass as "a". The first case shows that a tab is allowed.
    for (const Case& c : std::vector<Case>{
             {{"Location", "https://a.example/x\ty"}, std::nullopt},
             {{"Location", "https://a.example/\r\nSet-Cookie: x"}, "failed to parse header value"},
             {{"Link", std::string("a\0b", 3)}, "failed to parse header value"},
             {{"Link", "a\x7f"}, "failed to parse header value"},
             {{"Bad Name", "v"}, "invalid HTTP header name"},
             {{"", "v"}, "invalid HTTP header name"},
         }) {
        // The reply starts as a valid 201 with a JSON content type, so anything left of it in the
        // 500 would show.
        Response reply = Response::json(201, "{}");
        reply.headers.append(c.field.name, c.field.value);
        const Response sent = checked_for_wire(reply);
        if (!c.fault) {
            EXPECT_EQ(sent.status, 201);
            continue;
        }
        EXPECT_EQ(sent.status, 500) << c.field.name;
        EXPECT_EQ(sent.body, *c.fault);
        // Comparing the full list proves that both the bad field and the original application/json
        // are gone.
        EXPECT_EQ(sent.headers.fields(), (std::vector<HeaderField>{{"content-type", "text/plain; charset=utf-8"}}));
    }
}

TEST(ReasonPhraseTest, NamesTheRegisteredCodes) {
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
    // 299 has no case in the switch and so takes the empty default.
    EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace drelm::acme::http
