/*
 * Runs the account and order handlers against an engine filled by the test and checks status,
 * header and body. Records are built field by field, put into the stores through the fixture's
 * helpers, and read back through the handlers as JSON. One test covers empty stores and an unknown
 * account; the other fills both stores with awkward records and checks the detail view and both
 * lists. Entries are picked by id, since the order of a store's list is not relied on.
 */
#include "acme/admin/account_views.hpp"

#include <gtest/gtest.h>

#include "acme/admin/testing/admin_fixture.hpp"

namespace drelm::acme::admin {
namespace {

using nlohmann::json;
using testing::run;

class AccountViewsTest : public testing::AdminFixture {
protected:
    static base::UtcTime at(std::int64_t seconds, std::int64_t nanos = 0) { return base::UtcTime::from_unix(seconds, nanos); }

    // A record the store refuses fails the test here, but ASSERT only leaves this helper, so the
    // test body goes on.
    void add_account(state::Account account) { ASSERT_TRUE(engine_.accounts.value->create(std::move(account))); }
    void add_order(state::Order order) { ASSERT_TRUE(engine_.orders.value->create(std::move(order))); }

    // Every object of `value`, nested ones included, has its members in ascending byte order
    // once written: checked on the text itself.
    static void expect_sorted_members(const std::string& text) {
        // json keeps object members in a map sorted by key, so parsing and writing again gives the
        // same text only if it was already sorted and without spaces. A repeated member would also
        // show, as parsing keeps one of the two.
        const json parsed = json::parse(text);
        EXPECT_EQ(parsed.dump(), text) << "compact, and in byte order";
    }
};

TEST_F(AccountViewsTest, EmptyStoresGiveEmptyListsAndAnUnknownAccountItsOwnError) {
    const auto accounts = run(admin_list_accounts(context()));
    EXPECT_EQ(accounts.status, 200);
    EXPECT_EQ(accounts.body, R"({"accounts":[],"total":0})");
    const auto orders = run(admin_list_orders(context()));
    EXPECT_EQ(orders.body, R"({"orders":[],"total":0})");

    // An order whose account does not exist: the handler must answer from the account store and
    // never reach the orders.
    state::Order stray;
    stray.id = "o-1";
    stray.account_id = "nobody";
    add_order(stray);
    const auto missing = run(admin_get_account(context(), "nobody"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers.get("content-type"), "application/json");
    EXPECT_EQ(missing.body, R"({"error":"Account not found"})") << "orders of that id do not make an account";
}

TEST_F(AccountViewsTest, HostileTextsCapitalisedStatusesKeysAndTimes) {
    // Quotes, markup, U+2028 and a control byte in one contact: it must come back unchanged after
    // the body is parsed.
    const std::string hostile = "mailto:\"</script><img src=x onerror=alert(1)>\"@x\u2028\x01.example";
    state::Account ec;
    ec.id = "acct-ec";
    ec.status = state::AccountStatus::Deactivated;
    ec.contact = {hostile, "mailto:b\xc3\xbc@example.org"};
    ec.terms_of_service_agreed = true;
    // Half a second, 500'000'000 ns, is written as ".500"; the 1'000 ns further down give
    // ".000001", and 123'456'789 ns all nine digits.
    ec.created_at = at(1'700'000'005, 500'000'000);
    ec.jwk_thumbprint = "thumb<&>";
    // The members are in the order kty, crv, x, y, n, e; the RSA key below leaves crv, x and y
    // empty.
    ec.jwk = state::Jwk{"EC", "P-256", "xx", "yy", std::nullopt, std::nullopt};
    add_account(ec);
    state::Account rsa;
    rsa.id = "acct-rsa";
    rsa.created_at = at(1'700'000'005);
    rsa.jwk = state::Jwk{"RSA", std::nullopt, std::nullopt, std::nullopt, "nn", "AQAB"};
    add_account(rsa);
    // No key, contacts or terms answer: covers the null, empty and default branches of the detail
    // view.
    state::Account keyless;
    keyless.id = "acct-none";
    keyless.status = state::AccountStatus::Revoked;
    keyless.created_at = at(1'700'000'005, 1'000);
    add_account(keyless);

    state::Order order;
    order.id = "ord-1";
    order.account_id = "acct-ec";
    order.status = state::OrderStatus::Processing;
    order.identifiers = {{"dns", "b.example"}, {"dns", "*.a.example"}, {"ip", "192.0.2.1"}};
    order.finalize = "https://acme.test/order/ord-1/finalize\"<x>";
    order.created_at = at(1'700'000'000, 123'456'789);
    order.expires = at(1'700'604'800);
    add_order(order);
    // A copy keeps account_id, so acct-ec owns two orders; only this one has a certificate.
    state::Order done = order;
    done.id = "ord-2";
    done.status = state::OrderStatus::Valid;
    done.identifiers = {{"dns", "c.example"}};
    done.certificate = "https://acme.test/cert/c-2";
    add_order(done);

    const auto detail = run(admin_get_account(context(), "acct-ec"));
    ASSERT_EQ(detail.status, 200);
    expect_sorted_members(detail.body);
    json body = json::parse(detail.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"contact", "created", "id", "jwk", "jwk_thumbprint", "orders", "status",
                                              "terms_agreed"}));
    EXPECT_EQ(body["contact"], json({hostile, "mailto:b\xc3\xbc@example.org"}));
    EXPECT_EQ(body["created"], "2023-11-14T22:13:25.500+00:00");
    EXPECT_EQ(body["status"], "Deactivated");
    EXPECT_EQ(body["terms_agreed"], true);
    EXPECT_EQ(body["jwk"], json({{"crv", "P-256"}, {"kty", "EC"}, {"x", "xx"}, {"y", "yy"}}));
    EXPECT_EQ(body["jwk_thumbprint"], "thumb<&>");
    ASSERT_EQ(body["orders"].size(), 2u);
    // Looks for ord-1 by id and skips the other, as either may come first.
    for (const json& item : body["orders"]) {
        if (item["id"] != "ord-1") continue;
        EXPECT_EQ(item, json({{"created", "2023-11-14T22:13:20.123456789+00:00"},
                              {"expires", "2023-11-21T22:13:20+00:00"},
                              {"id", "ord-1"},
                              {"identifiers", {"b.example", "*.a.example", "192.0.2.1"}},
                              {"status", "Processing"}}));
    }

    EXPECT_EQ(json::parse(run(admin_get_account(context(), "acct-rsa")).body)["jwk"],
              json({{"e", "AQAB"}, {"kty", "RSA"}, {"n", "nn"}}));
    const json none = json::parse(run(admin_get_account(context(), "acct-none")).body);
    EXPECT_TRUE(none["jwk"].is_null());
    EXPECT_EQ(none["orders"], json::array());
    EXPECT_EQ(none["contact"], json::array());
    EXPECT_EQ(none["status"], "Revoked");
    EXPECT_EQ(none["terms_agreed"], false);
    EXPECT_EQ(none["created"], "2023-11-14T22:13:25.000001+00:00");

    const auto accounts = run(admin_list_accounts(context()));
    expect_sorted_members(accounts.body);
    body = json::parse(accounts.body);
    EXPECT_EQ(body["total"], 3);
    for (const json& item : body["accounts"]) {
        // Four members: the list leaves out the key, thumbprint, terms and orders.
        EXPECT_EQ(item.size(), 4u) << item;
        if (item["id"] == "acct-rsa") {
            // The status was never set on this account, so "Valid" is the default of a new record.
            EXPECT_EQ(item, json({{"contact", json::array()}, {"created", "2023-11-14T22:13:25+00:00"},
                                  {"id", "acct-rsa"}, {"status", "Valid"}}));
        }
    }

    const auto orders = run(admin_list_orders(context()));
    expect_sorted_members(orders.body);
    body = json::parse(orders.body);
    EXPECT_EQ(body["total"], 2);
    for (const json& item : body["orders"]) {
        if (item["id"] == "ord-1") {
            // An order without a certificate has a null member, not a missing one.
            EXPECT_TRUE(item["certificate"].is_null());
            EXPECT_EQ(item["finalize"], order.finalize);
            EXPECT_EQ(item["identifiers"], json::parse(R"([{"type":"dns","value":"b.example"},{"type":"dns","value":"*.a.example"},{"type":"ip","value":"192.0.2.1"}])"));
            EXPECT_EQ(item["status"], "Processing");
        } else {
            EXPECT_EQ(item["certificate"], "https://acme.test/cert/c-2");
            EXPECT_EQ(item["status"], "Valid");
        }
    }
}

}  // namespace
}  // namespace drelm::acme::admin
