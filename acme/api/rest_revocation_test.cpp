/*
 * Calls the REST handlers directly, without HTTP routing or the key check, and compares their
 * answers with the engine's state. The revocation tests start from one stored certificate and
 * follow it through revoking, status, listing and the file on disk. The listing tests start from
 * an empty store and add their own certificates, accounts and orders. Several expectations compare
 * raw body text, so they also fix the order of the JSON members.
 */
#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include "acme/api/rest_listings.hpp"
#include "acme/api/rest_revocation.hpp"
#include "acme/api/testing/rest_fixture.hpp"

namespace drelm::acme::api {
namespace {

using namespace testing;
using state::testing::LogCapture;

// Each test starts with one unexpired certificate, serial "0a1b2c", and no revocations. The
// fixture sets no state directory, so entries stay in memory unless a test sets one.
class RestRevocationTest : public RestFixture {
protected:
    RestRevocationTest() { store_summary("c1", "0a1b2c", "2099-01-01T00:00:00Z", {"host.example"}); }

    http::Response revoke(std::string serial, std::optional<std::uint8_t> reason = std::nullopt,
                          state::ApiKeyScope scope = state::ApiKeyScope::Admin) {
        return run(api_revoke_certificate(state_, key(scope), std::move(serial), RevokeRequest{reason}));
    }
    http::Response status(std::string serial) { return run(api_certificate_status(state_, std::move(serial))); }
    // Reads the first listed item, so it speaks for "0a1b2c" only while that is the sole
    // certificate or the one with the latest notAfter.
    nlohmann::json listed_revoked() {
        const auto list = body_of(run(api_list_certificates(state_, {})));
        return list.at(0).at("revoked");
    }
};

// Revokes through an upper-case path and then asks every view in several spellings. A view that
// compared the path text with the list's key directly would miss the entry.
TEST_F(RestRevocationTest, AnyLetterCaseRevokesOneEntryThatEveryViewAgreesOn) {
    LogCapture log;
    const http::Response revoked = revoke("0A1B2C", 1);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    const auto body = body_of(revoked);
    EXPECT_EQ(body["serial"], "0A1B2C") << "the answer keeps the path text";
    EXPECT_EQ(body["status"], "revoked");
    EXPECT_EQ(body["reason"], 1);
    EXPECT_TRUE(body["revoked_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_TRUE(log.has(base::log::Level::Info, "drelm_acme::server::api",
                        "API revoked certificate serial=0A1B2C by key 'admin key' reason=1"));
    ASSERT_EQ(engine().revocations.value.size(), 1u);
    EXPECT_TRUE(engine().revocations.value.contains("0a1b2c")) << "keyed by the certificate's own serial";
    // The fixture's PEM body "AAAA" decodes to three zero bytes, which is enough to show that the
    // block's content was stored.
    EXPECT_FALSE(engine().revocations.value.at("0a1b2c").certificate_der.empty());

    // The first spelling is the one revoked, the second the recorded one, and the third occurs
    // nowhere before, so it matches only if letter case is folded.
    for (const std::string serial : {"0A1B2C", "0a1b2c", "0A1b2C"}) {
        SCOPED_TRACE(serial);
        const http::Response answer = status(serial);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(body_of(answer)["status"], "revoked");
        EXPECT_EQ(body_of(answer)["serial"], serial);
        EXPECT_EQ(status_and_detail(revoke(serial)), "409 Certificate '" + serial + "' is already revoked.");
    }
    EXPECT_EQ(listed_revoked(), true);
    EXPECT_EQ(body_of(run(api_get_certificate(state_, "0A1B2C")))["revoked"], true);
}

// Covers each outcome of the status lookup: stored and not revoked, unknown, and revoked with no
// stored certificate.
TEST_F(RestRevocationTest, StatusAnswersValidNotFoundAndEntriesWithoutAStoredCertificate) {
    const http::Response valid = status("0A1B2C");
    EXPECT_EQ(valid.body, R"({"serial":"0A1B2C","status":"valid"})");
    EXPECT_EQ(status_and_detail(status("ffff")), "404 Certificate with serial 'ffff' not found.");
    EXPECT_EQ(status_and_detail(revoke("FFFF")), "404 Certificate with serial 'FFFF' not found.");
    // The lookup ignores letter case but does not strip separators, so the colon form is a
    // different serial.
    EXPECT_EQ(status_and_detail(status("0a:1b:2c")), "404 Certificate with serial '0a:1b:2c' not found.");
    // An entry recorded elsewhere (ACME) for a certificate the store no longer holds.
    engine().revocations.value["beef"] = state::RevokedCertificate{"beef", {}, base::UtcTime::from_unix(1700000000, 5'000'000), 4};
    // The 5'000'000 nanoseconds show as ".005", and the upper-case path finds the entry keyed
    // "beef".
    EXPECT_EQ(status("BEEF").body, R"({"serial":"BEEF","status":"revoked","revoked_at":"2023-11-14T22:13:20.005+00:00","reason":4})");
    // It is 409 and not 404 because the revocation list is searched before the certificate store.
    EXPECT_EQ(status_and_detail(revoke("BEEF")), "409 Certificate 'BEEF' is already revoked.");
    // An expired certificate that is not revoked is still "valid".
    store_summary("old", "0100", "2001-01-01T00:00:00Z", {"old.example"}, 5);
    // Status looks only at the revocation list; the notAfter of 2001 plays no part.
    EXPECT_EQ(body_of(status("0100"))["status"], "valid");
}

TEST_F(RestRevocationTest, ReasonsScopesAndTheExternalSignerAreChecked) {
    // The serial and the reason are both good here, so the refusal can only come from the key's
    // scope.
    EXPECT_EQ(status_and_detail(revoke("0a1b2c", 0, state::ApiKeyScope::Enroll)),
              "403 Insufficient scope: this operation requires 'admin' but key has 'enroll'.");
    EXPECT_EQ(status_and_detail(revoke("0a1b2c", 0, state::ApiKeyScope::Read)),
              "403 Insufficient scope: this operation requires 'admin' but key has 'read'.");
    // 7 is the gap between the supported ranges, 11 is the first value past the end, and 200 fits
    // the byte but names no supported reason.
    for (const std::uint8_t reason : {7, 11, 200}) {
        EXPECT_EQ(status_and_detail(revoke("0a1b2c", reason)), fmt::format("400 Unsupported revocation reason: {}", reason));
    }
    // None of the refusals above may leave an entry, or the last revocation in this test would get
    // 409.
    EXPECT_TRUE(engine().revocations.value.empty());
    use_signer();
    // Admin key and supported reason: only the signer is left to cause the 403.
    EXPECT_EQ(status_and_detail(revoke("0a1b2c", 0)),
              "403 Revocation is managed by the external CA; contact the CA administrator");
    EXPECT_TRUE(engine().revocations.value.empty());
    // Only the signer is taken away; the cached CA that use_signer() dropped stays absent, and
    // revoking works without it.
    engine().signer.reset();
    const http::Response fine = revoke("0a1b2c");
    EXPECT_EQ(body_of(fine)["reason"], 0) << "no reason given is 0";
}

// Checks that memory and disk agree after a failed write, and that the failure does not block a
// later attempt.
TEST_F(RestRevocationTest, AFailedWriteOfTheRevocationFileTakesTheEntryOutAgain) {
    // `ca` is a file: the revocations file beneath it cannot be written.
    dir_.write("ca", "not a directory");
    engine().settings.state_dir = dir_.path();
    EXPECT_EQ(status_and_detail(revoke("0a1b2c", 1)), "500 Failed to record revocation.");
    EXPECT_TRUE(engine().revocations.value.empty());
    // The status comes from the in-memory list, so "valid" shows that the entry was withdrawn
    // there.
    EXPECT_EQ(body_of(status("0a1b2c"))["status"], "valid");

    std::filesystem::remove(dir_ / "ca");
    // Had the failed attempt left its entry behind, this would be 409.
    ASSERT_EQ(revoke("0a1b2c", 1).status, 200);
    // Loaded afresh from the directory, so this proves what was written and not what memory holds.
    const auto saved = state::load_revocations(dir_.path());
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->contains("0a1b2c"));
}

// Adds no certificate of its own, so the exact lists and counts below hold only what each test
// stores.
class RestListingTest : public RestFixture {};

// Four certificates stored out of order: "bb" runs to 2099, "aa" to 2098, "dd" to 2097, and "cc"
// ended in 2001. The default list is therefore bb, aa, dd with a total of 3.
TEST_F(RestListingTest, ExpiryIsJudgedNowAndPagingCountsTheFilteredList) {
    // Stored day counts froze at issue: the expired one still says 30.
    store_summary("a", "aa", "2098-01-01T00:00:00Z", {"alpha.example", "www.alpha.example"});
    store_summary("b", "bb", "2099-01-01T00:00:00Z", {"BETA.example"});
    store_summary("c", "cc", "2001-01-01T00:00:00Z", {"gone.example"}, 30);
    store_summary("d", "dd", "2097-01-01T00:00:00Z", {});
    const auto list = [&](CertListQuery query) { return run(api_list_certificates(state_, std::move(query))); };
    const auto serials = [](const http::Response& reply) {
        std::vector<std::string> out;
        for (const auto& item : body_of(reply)) out.push_back(item["serial"]);
        return out;
    };
    const http::Response all = list({});
    EXPECT_EQ(serials(all), (std::vector<std::string>{"bb", "aa", "dd"}));
    EXPECT_EQ(all.headers.get("X-Total-Count"), "3");
    // The comparison stops before the value of days_remaining, which changes with the day the test
    // runs. The subject is the common name alone, without "CN=".
    EXPECT_TRUE(all.body.starts_with(R"([{"serial":"bb","subject":"BETA.example","sans":["BETA.example"],)"
                                     R"("not_before":"2024-01-01T00:00:00Z","not_after":"2099-01-01T00:00:00Z",)"
                                     R"("revoked":false,"days_remaining":)"))
        << all.body;

    const http::Response with_expired = list({.expired = true});
    EXPECT_EQ(serials(with_expired), (std::vector<std::string>{"bb", "aa", "dd", "cc"}));
    // Index 3 is "cc", last because its notAfter is earliest. An expired certificate counts 0
    // days, not a negative number.
    EXPECT_EQ(body_of(with_expired)[3]["days_remaining"], 0) << "counted now, not as stored";

    // From bb, aa, dd the offset skips bb and the limit takes aa.
    EXPECT_EQ(serials(list({.limit = 1, .offset = 1})), (std::vector<std::string>{"aa"}));
    // An explicit 0 is honoured and does not fall back to the default of 50; the total still
    // counts all three.
    const http::Response none = list({.limit = 0});
    EXPECT_EQ(none.body, "[]");
    EXPECT_EQ(none.headers.get("X-Total-Count"), "3");
    // An offset equal to the total gives an empty page, not an error.
    EXPECT_EQ(list({.offset = 3}).body, "[]");
    // Both names of "aa" contain the text, yet the certificate is listed once.
    EXPECT_EQ(serials(list({.san = "ALPHA"})), (std::vector<std::string>{"aa"}));
    EXPECT_EQ(serials(list({.san = "beta"})), (std::vector<std::string>{"bb"}));
    // The empty text is part of every name, but "dd" has no name to match.
    EXPECT_EQ(serials(list({.san = ""})), (std::vector<std::string>{"bb", "aa"})) << "no names: hidden by any san";
    // The name matches only "cc", which the expiry filter still hides, so the total is 0.
    EXPECT_EQ(list({.san = "gone"}).headers.get("X-Total-Count"), "0");
}

// 501 certificates are one more than a page may hold, so the cap shows: a limit of 1000 returns
// 500 while the total says 501. Without a limit the page holds 50.
TEST_F(RestListingTest, ALimitAbove500ActsAs500) {
    for (int i = 0; i < 501; ++i) store_summary(fmt::format("id{}", i), fmt::format("{:04x}", i), "2099-01-01T00:00:00Z", {"n.example"});
    const http::Response reply = run(api_list_certificates(state_, {.limit = 1000}));
    EXPECT_EQ(body_of(reply).size(), 500u);
    EXPECT_EQ(reply.headers.get("X-Total-Count"), "501");
    EXPECT_EQ(body_of(run(api_list_certificates(state_, {}))).size(), 50u);
}

TEST_F(RestListingTest, OneCertificateInDetailByAnyLetterCase) {
    store_summary("a", "0abc", "2099-01-01T00:00:00Z", {"a.example"});
    const http::Response reply = run(api_get_certificate(state_, "0ABC"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // This answer carries the recorded serial "0abc", unlike the status answer, which repeats the
    // path's spelling.
    EXPECT_TRUE(reply.body.starts_with(R"({"serial":"0abc","subject":"a.example","issuer":"Test CA","sans":["a.example"],)"))
        << reply.body;
    // The fingerprint is empty because the fixture's summary sets none.
    EXPECT_NE(reply.body.find(R"("revoked":false,"fingerprint_sha256":"","cert_pem":)"), std::string::npos) << reply.body;
    EXPECT_EQ(status_and_detail(run(api_get_certificate(state_, "0ABD"))), "404 Certificate with serial '0ABD' not found.");
}

// Fixes the wire form of both lists: statuses in lower case, times with "+00:00", and a fraction
// only where there is one (120'000'000 nanoseconds give ".120", a whole second gives none).
TEST_F(RestListingTest, AccountsAndOrdersWithLowerCaseStatusesAndZeroOffsetTimes) {
    state::Account account;
    account.id = "acct-1";
    account.status = state::AccountStatus::Deactivated;
    account.contact = {"mailto:a@example.com"};
    account.created_at = base::UtcTime::from_unix(1700000000, 120'000'000);
    ASSERT_TRUE(engine().accounts.value->create(account).has_value());
    EXPECT_EQ(run(api_list_accounts(state_)).body,
              R"([{"id":"acct-1","status":"deactivated","contact":["mailto:a@example.com"],"created_at":"2023-11-14T22:13:20.120+00:00"}])");

    // The older order is created and stored first, so finding the newer one at index 0 shows
    // sorting by creation time and not by insertion.
    state::Order older = state::Order::create("acct-1", {{"dns", "a.example"}}, "https://acme.test");
    older.created_at = base::UtcTime::from_unix(1700000000);
    // 604800 seconds after creation, which is seven days: 14 November becomes 21 November at the
    // same time of day.
    older.expires = base::UtcTime::from_unix(1700604800);
    state::Order newer = state::Order::create("acct-1", {{"dns", "b.example"}}, "https://acme.test");
    newer.created_at = base::UtcTime::from_unix(1700000100);
    newer.status = state::OrderStatus::Valid;
    newer.certificate = "https://acme.test/cert/x";
    ASSERT_TRUE(engine().orders.value->create(older).has_value());
    ASSERT_TRUE(engine().orders.value->create(newer).has_value());
    const auto orders = body_of(run(api_list_orders(state_)));
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0]["id"], newer.id);
    EXPECT_EQ(orders[0]["status"], "valid");
    EXPECT_EQ(orders[0]["certificate"], "https://acme.test/cert/x");
    EXPECT_EQ(orders[1]["status"], "pending");
    // An order without a certificate leaves the member out instead of writing null.
    EXPECT_FALSE(orders[1].contains("certificate"));
    EXPECT_EQ(orders[1]["created_at"], "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(orders[1]["expires"], "2023-11-21T22:13:20+00:00");
    EXPECT_EQ(orders[1]["identifiers"], nlohmann::json::parse(R"([{"type":"dns","value":"a.example"}])"));
}

// Walks through the sources in order of preference: local CA alone, signer without text, signer
// with text, then neither.
TEST_F(RestListingTest, TheCaDownloadsPreferTheSignersTextThenTheLocalCa) {
    const std::string local = core::der::pem_encode("CERTIFICATE", ca().authority.certificate_der());
    EXPECT_NE(local.find("-----\r\n"), std::string::npos);
    EXPECT_TRUE(local.ends_with("-----END CERTIFICATE-----\r\n"));
    const http::Response certificate = api_ca_certificate(state_);
    EXPECT_EQ(certificate.status, 200);
    EXPECT_EQ(certificate.headers.get("content-type"), "application/pem-certificate-chain");
    EXPECT_EQ(certificate.body, local);
    EXPECT_EQ(api_ca_chain(state_).body, local);

    auto signer = std::make_shared<StandInSigner>();
    // Set by hand because use_signer() would also drop the cached CA, and the fallback checked
    // next needs it.
    engine().signer = signer;
    EXPECT_EQ(api_ca_chain(state_).body, local) << "a signer without its text yet falls back";
    signer->cached_ca_pem = "SIGNER PEM";
    EXPECT_EQ(api_ca_certificate(state_).body, "SIGNER PEM");
    // With the signer's text emptied and the cached CA gone there is no source left; the two
    // downloads then differ only in their wording.
    signer->cached_ca_pem.clear();
    engine().cached_ca.reset();
    EXPECT_EQ(status_and_detail(api_ca_certificate(state_)), "404 No CA certificate is configured on this server.");
    EXPECT_EQ(status_and_detail(api_ca_chain(state_)), "404 No CA certificate chain is available.");
}

}  // namespace
}  // namespace drelm::acme::api
