/*
 * Pins down what an order holds when it is created, the exact text of its file, and what the
 * reader accepts or refuses. `sample_order` supplies a fixed order for the tests that write, while
 * `order_text` supplies hand-written JSON, changed one fragment at a time, for those that only
 * read. Each writing test has its own scratch directory, and the others work on strings alone. The
 * written text is compared literally and refusals by their wording, so a change of member order,
 * spacing or message shows up here.
 */
#include "acme/state/order.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::state {
namespace {

using base::UtcTime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2025-06-01T08:15:02.125Z
const UtcTime kCreated = UtcTime::from_unix(1748765702, 125'000'000);

// Every value is fixed so that the file text can be compared literally: `create_at` takes the
// creation time and the id as arguments. The expiry is that time plus seven days, which the text
// test expects as 2025-06-08T08:15:02.125Z.
Order sample_order() {
    Order order = Order::create_at(kCreated, "0f8fad5b-d9cb-469f-a165-70867728950e", "acct-1",
                                   {{"dns", "a.example"}, {"ip", "192.0.2.7"}}, "https://ca.example");
    order.status = OrderStatus::Invalid;
    // Whole seconds, so this time is written without a fraction (08:15:00Z), while the creation
    // time keeps its .125.
    order.not_before = UtcTime::from_unix(1748765700);
    order.authorizations = {"https://ca.example/authz/1"};
    // One subproblem has an identifier and the other has none, so the text test sees that member
    // both written and left out.
    order.error = Problem{"urn:ietf:params:acme:error:caa", "CAA policy forbids issuance: b", 403,
                          std::vector<Subproblem>{{"urn:ietf:params:acme:error:caa", "no", Identifier{"dns", "b"}},
                                                  {"urn:ietf:params:acme:error:dns", "gone", std::nullopt}}};
    return order;
}

TEST(OrderCreate, PendingSevenDaysFromOneClockReadingWithFinalizeUrl) {
    // The base URL is joined as given: its trailing slash followed by "/order/" gives the double
    // slash expected in `finalize` below.
    const Order order = Order::create("acct-9", {{"dns", "x.example"}}, "https://ca.example/");
    // A version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9, a or b.
    EXPECT_THAT(order.id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(order.status, OrderStatus::Pending);
    // Exact equality needs both times to come from one clock reading; a second reading could
    // differ by a fraction. 604,800 is 7 times 86,400 seconds.
    EXPECT_EQ(order.expires, order.created_at + std::chrono::seconds(604'800));
    EXPECT_EQ(order.finalize, "https://ca.example//order/" + order.id + "/finalize");
    EXPECT_EQ(order.account_id, "acct-9");
    EXPECT_TRUE(order.authorizations.empty());
    EXPECT_FALSE(order.certificate || order.error || order.not_before || order.not_after);
    // Equal arguments still give different ids, so an order's id cannot be derived from its
    // arguments alone.
    EXPECT_NE(Order::create("a", {}, "u").id, Order::create("a", {}, "u").id);
}

TEST(OrderFile, WrittenTextHasFixedMembersNullsAndOmissions) {
    testing::ScratchDir dir;
    ASSERT_TRUE(write_order_file(dir.path(), sample_order()));
    // Compared whole: two-space indentation and no newline after the last brace. The absent
    // `not_after` and `certificate` of the order itself are written as null, whereas the second
    // subproblem simply lacks `identifier`.
    EXPECT_EQ(testing::read_text(dir / "0f8fad5b-d9cb-469f-a165-70867728950e.json"), R"({
  "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "status": "invalid",
  "expires": "2025-06-08T08:15:02.125Z",
  "identifiers": [
    {
      "type": "dns",
      "value": "a.example"
    },
    {
      "type": "ip",
      "value": "192.0.2.7"
    }
  ],
  "not_before": "2025-06-01T08:15:00Z",
  "not_after": null,
  "error": {
    "type": "urn:ietf:params:acme:error:caa",
    "detail": "CAA policy forbids issuance: b",
    "status": 403,
    "subproblems": [
      {
        "type": "urn:ietf:params:acme:error:caa",
        "detail": "no",
        "identifier": {
          "type": "dns",
          "value": "b"
        }
      },
      {
        "type": "urn:ietf:params:acme:error:dns",
        "detail": "gone"
      }
    ]
  },
  "authorizations": [
    "https://ca.example/authz/1"
  ],
  "finalize": "https://ca.example/order/0f8fad5b-d9cb-469f-a165-70867728950e/finalize",
  "certificate": null,
  "account_id": "acct-1",
  "created_at": "2025-06-01T08:15:02.125Z"
})");
}

TEST(OrderFile, RoundTripsEveryFieldAndReplacesAShorterRewriteWhole) {
    testing::ScratchDir dir;
    Order order = sample_order();
    order.certificate = "https://ca.example/cert/1";
    // One nanosecond survives only if all nine digits are written and read; rounding to
    // milliseconds would break the equality below.
    order.not_after = UtcTime::from_unix(1750000000, 1);  // nine fraction digits
    order.identifiers.clear();
    ASSERT_TRUE(write_order_file(dir.path(), order));
    const auto path = order_file_path(dir.path(), order.id);
    auto back = parse_order_file(testing::read_text(path));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, order);
    // An empty list stays on one line as [] and is neither null nor left out.
    EXPECT_THAT(testing::read_text(path), HasSubstr("\"identifiers\": [],"));

    // Without its error and authorizations the second text is shorter than the first. Were the
    // file overwritten in place without being cut, the old tail would remain and the parse would
    // fail on trailing characters.
    order.error.reset();
    order.authorizations.clear();
    ASSERT_TRUE(write_order_file(dir.path(), order));
    auto shorter = parse_order_file(testing::read_text(path));
    ASSERT_TRUE(shorter) << shorter.error().to_string();
    EXPECT_EQ(*shorter, order);
    // The record is the only file left, so no temporary survives either write.
    EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{order.id + ".json"});
}

// A minimal order file with one member replaced or removed.
std::string order_text(std::string_view replace_from = {}, std::string_view replace_to = {}) {
    std::string text = R"({"id": "o1", "status": "pending", "expires": "2030-01-01T00:00:00+02:00",
"identifiers": [{"type": "dns", "value": "a.example"}], "authorizations": [],
"finalize": "https://ca/order/o1/finalize", "account_id": "a1", "created_at": "2029-12-25T00:00:01.5Z",
"extra": {"ignored": [1, 2]}})";
    // Only the first occurrence is replaced. A fragment that does not occur makes `find` return
    // npos and `replace` throw std::out_of_range, so a mistyped case fails instead of testing the
    // unchanged text.
    if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), replace_to);
    return text;
}

TEST(OrderFile, ReadsOptionalMembersAbsentOffsetsAndUnknownMembers) {
    auto order = parse_order_file(order_text());
    ASSERT_TRUE(order) << order.error().to_string();
    EXPECT_FALSE(order->certificate || order->error || order->not_before || order->not_after);
    // Offsets are converted to UTC: midnight at +02:00 is 22:00 on the day before.
    EXPECT_EQ(base::format_rfc3339(order->expires), "2029-12-31T22:00:00Z");
    EXPECT_EQ(base::format_rfc3339(order->created_at), "2029-12-25T00:00:01.500Z");
    // Unknown members are accepted but not kept, so reading a file and writing it again drops
    // them.
    EXPECT_THAT(to_json(*order).dump(), ::testing::Not(HasSubstr("extra")));

    // A status may also be an object whose single key is the variant's name, with null as its
    // value.
    auto object_status = parse_order_file(order_text(R"("status": "pending")", R"("status": {"valid": null})"));
    ASSERT_TRUE(object_status) << object_status.error().to_string();
    EXPECT_EQ(object_status->status, OrderStatus::Valid);

    // The array form lists all twelve values in member order, with null for absent ones. Nested
    // records may be arrays too, as the identifier and the four-element error are here.
    const std::string as_array = R"(["o2", "ready", "2030-01-01T00:00:00Z", [["dns", "b"]], null, null,
        ["t", "d", 400, null], [], "f", null, "a", "2029-01-01T00:00:00Z"])";
    auto array_form = parse_order_file(as_array);
    ASSERT_TRUE(array_form) << array_form.error().to_string();
    EXPECT_EQ(array_form->identifiers, (std::vector<Identifier>{{"dns", "b"}}));
    EXPECT_EQ(array_form->error->status, 400);
}

TEST(OrderFile, RefusalsNameTheFaultAndWhere) {
    struct Case {
        std::string text;
        std::string message;
    };
    // When two fields are missing, the earlier in member order is named, hence `finalize` and not
    // `account_id`. 70000 is refused because a u16 ends at 65535. The array of two values is 17
    // characters long, so column 17 is its closing bracket.
    const Case cases[] = {
        {order_text(R"("finalize": "https://ca/order/o1/finalize", )", ""), "missing field `finalize` at line 4 column"},
        {order_text(R"("finalize": "https://ca/order/o1/finalize", "account_id": "a1", )", ""),
         "missing field `finalize`"},
        {order_text(R"("id": "o1",)", R"("id": "o1", "id": "o2",)"), "duplicate field `id` at line 1 column"},
        {order_text(R"("pending")", R"("Pending")"),
         "unknown variant `Pending`, expected one of `pending`, `ready`, `processing`, `valid`, `invalid`"},
        {order_text(R"("value": "a.example")", R"("value": 5)"), "invalid type: integer `5`, expected a string"},
        {order_text(R"([{"type": "dns", "value": "a.example"}])", R"(["dns"])"),
         "invalid type: string \"dns\", expected struct Identifier"},
        {order_text(R"("authorizations": [])", R"("authorizations": [], "error": {"type": "t", "detail": "d", "status": 70000})"),
         "invalid value: integer `70000`, expected u16"},
        {order_text(R"("authorizations": [])", R"("authorizations": [], "error": ["t", "d"])"),
         "invalid length 2, expected struct Problem with 4 elements"},
        {order_text(R"("authorizations": [])", R"("authorizations": [], "error": {"type": "t", "status": 1})"),
         "missing field `detail`"},
        {order_text() + "\n{}", "trailing characters at line 5 column 1"},
        {R"(["o1", "pending"])", "invalid length 2, expected struct PersistentOrder with 12 elements at line 1 column 17"},
        {"\"text\"", "invalid type: string \"text\", expected struct PersistentOrder"},
        {order_text(R"("2030-01-01T00:00:00+02:00")", R"("2030-01-01")"), "Invalid date-time"},
        {"{\"id\": ", "unexpected end of input"},
    };
    for (const Case& c : cases) {
        auto order = parse_order_file(c.text);
        ASSERT_FALSE(order) << c.text;
        EXPECT_EQ(order.error().kind(), StateError::Kind::Damaged) << c.text;
        EXPECT_THAT(order.error().to_string(), HasSubstr(c.message)) << c.text;
        // Holds for every case, also those whose expected fragment above names no position.
        EXPECT_THAT(order.error().to_string(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+")) << order.error().to_string();
    }
}

TEST(OrderStatusText, RoundTripsTheFiveStatuses) {
    // The statuses are listed by hand, so one added to the enumeration must be added here to be
    // covered.
    for (OrderStatus s : {OrderStatus::Pending, OrderStatus::Ready, OrderStatus::Processing, OrderStatus::Valid,
                          OrderStatus::Invalid})
        EXPECT_EQ(order_status_from_string(to_string(s)), s);
    // Names match by exact case; an unknown one gives nullopt, not a default status.
    EXPECT_EQ(order_status_from_string("Valid"), std::nullopt);
    EXPECT_TRUE(is_final(OrderStatus::Valid) && is_final(OrderStatus::Invalid) && !is_final(OrderStatus::Processing));
}

}  // namespace
}  // namespace drelm::acme::state
