/*
 * Runs the real authentication coroutine to its end against the fixture's admin credentials and
 * checks the finished refusal, its headers and the captured log lines. One table walks through the
 * header, decoding and credential checks; separate tests cover repeated headers, an empty stored
 * password, absent credentials, a corrupt stored hash and the wait for the blocking pool. The
 * tests share state through the fixture members admin_credentials_ and engine_, so a test has to
 * change them before it starts a request. The PHC string check is also tested alone, partly with a
 * hash made by Python's argon2 package.
 */
#include "acme/enrol/est_authentication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/enrol/testing/enrol_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::enrol {
namespace {

using base::log::Level;
using state::testing::LogCapture;
using testing::basic_value;
using testing::cheap_hash;

constexpr std::string_view kTarget = "drelm_acme::est";
// The colons make the place of the split visible: "admin:s3cret:with:colons" gives this password
// only when cut at the first colon, while a cut at the last one would give the user
// "admin:s3cret:with".
constexpr std::string_view kPassword = "s3cret:with:colons";

class EstAuthentication : public testing::EnrolFixture {
protected:
    // The tests start from this pair; those that need another state overwrite or reset the member
    // before they authenticate.
    EstAuthentication() { admin_credentials_ = http::AdminCredentials{"admin", cheap_hash(kPassword)}; }

    // Without a value the header is left out altogether, which is not the same as a header with an
    // empty value.
    base::Result<void, http::Response> authenticate(std::optional<std::string> authorization) {
        http::Headers headers;
        if (authorization) headers.append("Authorization", *authorization);
        // The coroutine takes the context and the headers by reference and does not start until it
        // is run, so both must outlive run(). The local headers do, and so does a temporary from
        // context(), which lives until the end of this full expression.
        return testing::run(authenticate_est_request(context(), headers));
    }
};

struct Expected {
    // Zero is no HTTP status, so it can mark success; the body is then not compared.
    std::uint16_t status;  // 0: success
    std::string body;
};

TEST_F(EstAuthentication, EachCheckInOrderGivesItsReply) {
    const std::string good = basic_value(std::string("admin:") + std::string(kPassword));
    struct Case {
        std::string name;
        std::optional<std::string> authorization;
        Expected expected;
    };
    const Expected missing{401, "EST authentication required"};
    const Expected invalid{401, "Invalid credentials"};
    const Expected bad_base64{400, "Invalid base64 in Authorization header"};
    // substr(6) drops the six characters "Basic " so that just the spelling of the scheme changes.
    // Bytes outside the permitted range give 401 before any decoding, while a trailing blank is
    // permitted in the header and so fails later, as Base64, with 400. "admin:pw" is 8 bytes,
    // hence 12 characters of Base64, and keeping 10 leaves a length that is no multiple of four.
    // The URL-safe value has 16 characters, so its length is right and "-" and "_" are what fails.
    const Case cases[] = {
        {"right user and password", good, {0, ""}},
        {"no header", std::nullopt, missing},
        {"lower-case scheme", "basic " + good.substr(6), missing},
        {"upper-case scheme", "BASIC " + good.substr(6), missing},
        {"scheme alone", "Basic", missing},
        {"a UTF-8 letter in the value", good + "\xc3\xa9", missing},
        {"a control byte in the value", good + "\x01", missing},
        {"bearer token", "Bearer abc", missing},
        {"two spaces after Basic", "Basic  " + good.substr(6), bad_base64},
        {"padding left off", "Basic " + base::base64_encode(base::as_bytes(std::string_view("admin:pw"))).substr(0, 10),
         bad_base64},
        {"URL-safe alphabet", "Basic " + std::string("YWRtaW46Pz8-Pw__"), bad_base64},
        {"trailing blank", good + " ", bad_base64},
        {"not UTF-8", basic_value("admin:\xff\xfe"), {400, "Invalid UTF-8 in Authorization header"}},
        {"no colon", basic_value("admin"), {400, "Invalid Basic Auth format (expected user:password)"}},
        {"wrong user", basic_value(std::string("root:") + std::string(kPassword)), invalid},
        {"user in another letter case", basic_value(std::string("Admin:") + std::string(kPassword)), invalid},
        {"empty user", basic_value(std::string(":") + std::string(kPassword)), invalid},
        {"wrong password", basic_value("admin:s3cret"), invalid},
        {"empty password", basic_value("admin:"), invalid},
        {"password cut at its first colon", basic_value("admin:s3cret:with"), invalid},
    };
    for (const Case& c : cases) {
        auto result = authenticate(c.authorization);
        if (c.expected.status == 0) {
            // GoogleTest evaluates the streamed message only when the expectation fails, so
            // error() is not called on a success.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().body;
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below read error(), which a success does
        // not have.
        ASSERT_FALSE(result.has_value()) << c.name;
        const http::Response& reply = result.error();
        EXPECT_EQ(reply.status, c.expected.status) << c.name;
        EXPECT_EQ(reply.body, c.expected.body) << c.name;
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8") << c.name;
        // get_all shows repeated headers too, so a 401 must carry exactly one challenge and a 400
        // none.
        const auto challenge = reply.headers.get_all("www-authenticate");
        if (reply.status == 401) {
            EXPECT_EQ(challenge, std::vector<std::string_view>{"Basic realm=\"est\""}) << c.name;
        } else {
            EXPECT_TRUE(challenge.empty()) << c.name;
        }
    }
}

TEST_F(EstAuthentication, OnlyTheFirstAuthorizationValueCounts) {
    // Built by hand because authenticate() sends at most one value. The second value would pass
    // alone, so the refusal shows that it is not consulted.
    http::Headers headers;
    headers.append("Authorization", "Bearer abc");
    headers.append("Authorization", basic_value(std::string("admin:") + std::string(kPassword)));
    auto result = testing::run(authenticate_est_request(context(), headers));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().body, "EST authentication required");
}

TEST_F(EstAuthentication, TheEmptyPasswordPassesOnlyWhenItIsTheStoredOne) {
    // With a hash of the empty string stored, "admin:" must reach the Argon2 check and pass there;
    // the table above refuses the same value because another password is stored.
    admin_credentials_ = http::AdminCredentials{"admin", cheap_hash("")};
    EXPECT_TRUE(authenticate(basic_value("admin:")).has_value());
    EXPECT_FALSE(authenticate(basic_value("admin:x")).has_value());
}

TEST_F(EstAuthentication, LogsNameTheFaultAndNeverThePassword) {
    // Capturing starts before the three requests, which stop at different checks: no header, wrong
    // user, wrong password.
    LogCapture log;
    (void)authenticate(std::nullopt);
    (void)authenticate(basic_value("root:hunter2"));
    (void)authenticate(basic_value("admin:hunter2"));
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "EST: missing or invalid Authorization header"));
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "EST: username mismatch user=root"));
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "EST: password verification failed"));
    // "hunter2" was sent with both the wrong and the right user name, so this covers the mismatch
    // line as well as the verification line.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("admin"), std::string::npos) << line;  // the right user name is never logged
    }
}

TEST_F(EstAuthentication, WithoutCredentialsEveryRequestIsRefused) {
    admin_credentials_.reset();
    LogCapture log;
    // One request has no header and the other is fully correct. The same reply to both shows that
    // the configuration is checked before the header.
    for (const auto& authorization :
         {std::optional<std::string>(), std::optional(basic_value(std::string("admin:") + std::string(kPassword)))}) {
        auto result = authenticate(authorization);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().status, 401);
        EXPECT_EQ(result.error().body, "EST authentication required but no credentials configured");
        EXPECT_EQ(result.error().headers.get("www-authenticate"), "Basic realm=\"est\"");
    }
    // One warning for each of the two requests.
    EXPECT_EQ(log.count(Level::Warn, kTarget, "EST: no admin credentials configured, rejecting request"), 2u);
}

TEST_F(EstAuthentication, ACorruptStoredHashIsAServerFaultForTheRightUserOnly) {
    // "!" is outside the Base64 alphabet, so the salt field keeps this from being a PHC string
    // although its id, version and parameters are well formed.
    admin_credentials_->password_hash = "$argon2id$v=19$m=64,t=1,p=1$not!base64$";
    LogCapture log;
    auto right_user = authenticate(basic_value(std::string("admin:") + std::string(kPassword)));
    ASSERT_FALSE(right_user.has_value());
    EXPECT_EQ(right_user.error().status, 500);
    EXPECT_EQ(right_user.error().body, "Server authentication configuration error");
    // A 500 carries no challenge, since other credentials would not help the client.
    EXPECT_FALSE(right_user.error().headers.contains("www-authenticate"));
    EXPECT_EQ(log.count_starting(Level::Error, kTarget, "EST: invalid password hash in config: "), 1u);

    // The user name is compared before the stored hash is looked at, so a wrong user gets the
    // usual 401 even while the hash is corrupt.
    auto wrong_user = authenticate(basic_value("root:x"));
    ASSERT_FALSE(wrong_user.has_value());
    EXPECT_EQ(wrong_user.error().status, 401);
    EXPECT_EQ(wrong_user.error().body, "Invalid credentials");
}

TEST(PhcStringFault, AcceptsWhatArgonWritesAndNamesWhatIsWrong) {
    // A hash from another Argon2 implementation keeps the check from being tuned to our own output
    // alone. The test needs /usr/bin/python3 with the argon2 package and fails at the assertion
    // below without it.
    const auto made = base::testing::run_command(
        "/usr/bin/python3 -c \"from argon2 import PasswordHasher; print(PasswordHasher(time_cost=1, "
        "memory_cost=8, parallelism=1).hash('pw'))\"");
    ASSERT_EQ(made.status, 0) << made.output;
    // print() ends the hash with a line break, which must go because it is not part of the PHC
    // string.
    const std::string python_hash = made.output.substr(0, made.output.find('\n'));
    // The last two are short on purpose: an id alone, and a salt with no hash after it, are both
    // valid because the later fields are optional.
    for (const std::string& good : {python_hash, cheap_hash("pw"), std::string("$argon2id"),
                                    std::string("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ")}) {
        EXPECT_EQ(phc_string_fault(good), std::nullopt) << good;
    }
    // In order: empty text, no leading "$", empty id, upper-case letter in the id, version that is
    // no number, parameter without a value, two-character salt, "!" in the hash, and a field after
    // the hash.
    const std::string bad[] = {
        "",
        "argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
        "$$v=19",
        "$Argon2id$v=19",
        "$argon2id$v=x$m=8",
        "$argon2id$v=19$m=,t=1",
        "$argon2id$v=19$m=8,t=1,p=1$sa$aGFzaGhhc2g",
        "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFz!GhhcaGc",
        "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g$extra",
    };
    for (const std::string& text : bad) EXPECT_NE(phc_string_fault(text), std::nullopt) << text;
}

// Argon2 runs on the blocking pool: while the pool is busy the request thread keeps serving,
// and the check waits its turn, so no more checks run than the pool has threads.
TEST_F(EstAuthentication, TheArgonCheckWaitsForTheBlockingPool) {
    // A single thread, so one waiting job is enough to occupy the whole pool. The pool is declared
    // before the promise and so destroyed after it: if the test ends early, the dying promise
    // wakes the job and the pool can join its thread.
    boost::asio::thread_pool blocking(1);
    engine_.blocking = blocking.get_executor();
    std::promise<void> release;
    // Holds the pool's only thread until release is set, so the Argon2 check has to queue behind
    // it.
    boost::asio::post(blocking, [held = release.get_future().share()] { held.wait(); });
    const http::Headers headers{{"Authorization", basic_value(std::string("admin:") + std::string(kPassword))}};
    const auto result =
        testing::run_past_a_hold(authenticate_est_request(context(), headers), [&] { release.set_value(); });
    // The outer value says that the coroutine finished, the inner one that the credentials were
    // accepted.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
}

}  // namespace
}  // namespace drelm::acme::enrol
