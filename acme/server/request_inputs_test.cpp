/*
 * Runs tables of requests through the query, JSON, form and raw body inputs and compares each
 * refusal with its status and full text. Most expected texts are written out instead of built from
 * the header's constants, so a changed constant shows up here as a failure. The order of the
 * checks is tested with requests that would fail two of them at once. Two small readers, one for
 * form fields and one for JSON, stand for the records of real routes.
 */
#include "acme/server/request_inputs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelm::acme::server {
namespace {

namespace json = base::json;

struct Listing {
    std::string kind;
    std::optional<std::uint64_t> limit;
};

// Stops at the first fault, `kind` before `limit`, so a record with both wrong reports `kind`. The
// query and the form tests share it, as both inputs take a `FormReader`.
const FormReader<Listing> read_listing = [](const FormRecord& record) -> base::Result<Listing, std::string> {
    auto kind = record.text("kind");
    if (!kind) return base::Err(std::move(kind).error());
    auto limit = record.optional_unsigned("limit");
    if (!limit) return base::Err(std::move(limit).error());
    return Listing{std::move(kind).value(), *limit};
};

const JsonReader<std::string> read_name = [](const json::Node& node) -> json::ReadResult<std::string> {
    std::string name;
    // The entry ties the member to the local `name`, which `read_struct` fills, so `name` must be
    // declared first and may be returned only after a successful read.
    const json::Field fields[] = {json::required("name", name, json::read_string)};
    if (auto read = json::read_struct(node, {"Named", false}, fields); !read) return base::Err(std::move(read).error());
    return name;
};

http::Request with(std::string target, std::string content_type, std::string body) {
    http::Request request{.method = "POST", .target = std::move(target), .body = std::move(body)};
    // An empty argument leaves the header out altogether, which is how the tables ask for a
    // request without a content type.
    if (!content_type.empty()) request.headers.set("content-type", std::move(content_type));
    return request;
}

TEST(RequestInputs, UrlencodedTextDecodesPairByPair) {
    // Empty pieces between "&" vanish, yet "=v" is kept as a pair with an empty name. "y==" is cut
    // at its first "=", so the second is the value. "%4" is no complete escape and stays as
    // written.
    const std::vector<std::pair<std::string, FormFields>> cases = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&&b", {{"a", "1"}, {"b", ""}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}},
        {"x=%3D%26&y==", {{"x", "=&"}, {"y", "="}}},
        {"n=%E2%82%AC", {{"n", "\xe2\x82\xac"}}},
        {"n=%FF%41", {{"n", "\xef\xbf\xbd" "A"}}},  // not UTF-8: the replacement character
        {"n=%4", {{"n", "%4"}}},
        {"=v", {{"", "v"}}},
    };
    for (const auto& [text, fields] : cases) EXPECT_EQ(parse_urlencoded(text), fields) << text;
}

TEST(RequestInputs, QueryRecordRefusalsNameTheirReason) {
    // 18446744073709551616 is 2^64, one more than the type holds; the accepted case below uses
    // 2^64 - 1. "-1" already fails on its sign, so it counts as an invalid digit and not as a
    // range fault.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/list", "missing field `kind`"},
        {"/list?limit=3", "missing field `kind`"},
        {"/list?kind=a&kind=b", "duplicate field `kind`"},
        {"/list?kind=a&limit=x", "invalid digit found in `limit`"},
        {"/list?kind=a&limit=-1", "invalid digit found in `limit`"},
        {"/list?kind=a&limit=18446744073709551616", "number too large in `limit`"},
    };
    for (const auto& [target, reason] : refused) {
        auto got = query_input(with(target, "", ""), read_listing);
        ASSERT_FALSE(got.has_value()) << target;
        EXPECT_EQ(got.error().status, 400);
        EXPECT_EQ(got.error().body, "Failed to deserialize query string: " + reason);
        EXPECT_EQ(got.error().headers.get("content-type"), "text/plain; charset=utf-8");
    }
    // The request is a temporary that is gone after this statement; `Listing` holds its own
    // copies, so it can still be read. The name `other`, which the reader never asks for, does no
    // harm.
    auto listing = query_input(with("/list?other=1&kind=a%20b&limit=18446744073709551615", "", ""), read_listing);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->kind, "a b");
    EXPECT_EQ(listing->limit, 18446744073709551615u);
}

TEST(RequestInputs, JsonBodyIsRefusedByContentTypeThenLimitThenSyntaxThenShape) {
    struct Refusal {
        std::string content_type;
        std::string body;
        bool too_large;
        std::uint16_t status;
        std::string text;
    };
    // The row with "text/plain" and the flag set shows 415 coming before 413, and the next one
    // that a well-formed body is still refused once the flag is set. "application/+json" has
    // nothing before its suffix. The syntax row takes its reason from `json::describe` itself, so
    // it checks the status and the leading text but not the parser's wording.
    const std::vector<Refusal> cases = {
        {"", R"({"name":"a"})", false, 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", R"({"name":"a"})", false, 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", R"({"name":"a"})", false, 415, "Expected request with `Content-Type: application/json`"},
        {"application/+json", R"({"name":"a"})", false, 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", "", true, 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"name":"a"})", true, 413, "Failed to buffer the request body: length limit exceeded"},
        {"application/json", R"({"name":)", false, 400,
         "Failed to parse the request body as JSON: " + json::describe(json::parse(R"({"name":)").error(), R"({"name":)")},
        {"application/json", R"({"name":1})", false, 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a string at line 1 column 10"},
        {"application/json", R"({})", false, 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
    };
    for (const Refusal& c : cases) {
        http::Request request = with("/x", c.content_type, c.body);
        // Set by hand, since the inputs go by this flag: a body of a few bytes is enough to get
        // 413.
        request.body_too_large = c.too_large;
        auto got = json_body_input(request, read_name);
        ASSERT_FALSE(got.has_value()) << c.content_type << " " << c.body;
        EXPECT_EQ(got.error().status, c.status) << c.body;
        EXPECT_EQ(got.error().body, c.text);
        EXPECT_EQ(got.error().headers.get("content-type"), "text/plain; charset=utf-8");
    }
    // Letter case, parameters and a "+json" suffix are all accepted, and the member `extra` is
    // passed over by the reader.
    for (const std::string type : {"application/json", "Application/JSON; charset=utf-8", "application/problem+json"}) {
        auto name = json_body_input(with("/x", type, R"({"name":"a","extra":[]})"), read_name);
        ASSERT_TRUE(name.has_value()) << type;
        EXPECT_EQ(*name, "a");
    }
}

TEST(RequestInputs, FormBodyIsRefusedByContentTypeThenLimitThenRecord) {
    const std::string form = "application/x-www-form-urlencoded";
    struct Refusal {
        std::string content_type;
        bool too_large;
        std::string body;
        std::uint16_t status;
        std::string text;
    };
    // The 413 row has a body that would read well, so the flag alone is the cause. No row gives
    // 400, as form text cannot fail to parse; faults in the record give 422, where the same reader
    // gives 400 for a query.
    const std::vector<Refusal> cases = {
        {"", false, "kind=a", 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"multipart/form-data", false, "kind=a", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {form, true, "kind=a", 413, "Failed to buffer the request body: length limit exceeded"},
        {form, false, "limit=1", 422, "Failed to deserialize form body: missing field `kind`"},
        {form, false, "kind=a&kind=a", 422, "Failed to deserialize form body: duplicate field `kind`"},
    };
    for (const Refusal& c : cases) {
        http::Request request = with("/login", c.content_type, c.body);
        request.body_too_large = c.too_large;
        auto got = form_body_input(request, read_listing);
        ASSERT_FALSE(got.has_value()) << c.body;
        EXPECT_EQ(got.error().status, c.status);
        EXPECT_EQ(got.error().body, c.text);
    }
    // The charset parameter is cut off before the type is compared. `limit=0` must come back as a
    // present zero, not as an absent value.
    auto listing = form_body_input(with("/login", form + "; charset=UTF-8", "kind=x+y&limit=0"), read_listing);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->kind, "x y");
    EXPECT_EQ(listing->limit, 0u);
}

TEST(RequestInputs, RawBodyIsRefusedOnlyWhenOverTheLimit) {
    // Exactly the limit, 262144 bytes, still passes. The request is kept in a variable because the
    // result is a view into its body.
    http::Request request = with("/x", "", std::string(kRequestBodyLimit, 'a'));
    ASSERT_TRUE(raw_body_input(request).has_value());
    EXPECT_EQ(raw_body_input(request)->size(), kRequestBodyLimit);
    // The body stays the same as in the accepted call, so only the flag makes the difference.
    request.body_too_large = true;
    auto refused = raw_body_input(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 413);
    EXPECT_EQ(refused.error().body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace drelm::acme::server
