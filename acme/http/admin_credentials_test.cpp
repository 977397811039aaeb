/*
 * Checks hash verification and Basic parsing against values that Python's Argon2 binding produced,
 * then checks that the coroutine forms give the same answers and come back to the caller's thread.
 * The tests build up from the hash check alone, through parsing alone, to the two combined and
 * finally the asynchronous versions. Most negative cases are a valid value with one thing changed,
 * so a failure points to the rule that was broken.
 */
#include <utility>  // before any Asio header

#include "acme/http/admin_credentials.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "acme/http/testing/http_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::http {
namespace {

using testing::run_coroutine;

// PHC strings made by python3-argon2 (argon2-cffi over the reference implementation), one per
// line, for `password` with the given low-level parameters: "type time memory_kib lanes version".
std::vector<std::string> python_hashes(std::string_view password, const std::vector<std::string>& parameter_sets) {
    std::string script = "import sys\nfrom argon2.low_level import hash_secret, Type\nimport os\n";
    // The password is embedded as hex digits, so quotes, colons or non-ASCII bytes in it cannot
    // disturb the Python source.
    script += "pw = " + std::string("bytes.fromhex('") + base::hex_encode(base::as_bytes(password)) + "')\n";
    script += "for line in sys.argv[1:]:\n"
              "    t, time, mem, lanes, version = line.split()\n"
              "    print(hash_secret(pw, os.urandom(16), int(time), int(mem), int(lanes), 32,\n"
              "                      {'id': Type.ID, 'i': Type.I, 'd': Type.D}[t], int(version)).decode())\n";
    // Script and parameter sets are quoted one by one, so each set reaches Python as a single
    // argument and is split there into its five fields.
    std::string command = "/usr/bin/python3 -c " + base::testing::shell_quote(script);
    for (const auto& set : parameter_sets) command += " " + base::testing::shell_quote(set);
    const auto result = base::testing::run_command(command);
    EXPECT_TRUE(result.ok()) << result.output;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    // The script prints one hash per set in the order given, so the result can be indexed by
    // parameter set.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string basic(std::string_view user_and_password) {
    return "Basic " + base::base64_encode(base::as_bytes(user_and_password));
}

TEST(VerifyPasswordHashTest, AcceptsEachArgonVariantWithTheParametersItRecords) {
    const std::string password = "correct horse:battery\xc3\xa9";
    // The sets vary the algorithm, passes, memory, lanes and version. "id 1 32 4 16" asks for the
    // older format version 16, and the last set uses 65536 KiB, which is 64 MiB.
    const auto hashes = python_hashes(password, {"id 1 8 1 19", "i 2 16 2 19", "d 1 8 1 19", "id 1 32 4 16",
                                                 "id 3 65536 4 19"});
    // Stops the test here if Python failed, before hashes[3] is read.
    ASSERT_EQ(hashes.size(), 5u);
    // Confirms that the fourth hash really carries version 16 and four lanes; otherwise the loop
    // could pass without having tried the older version.
    EXPECT_TRUE(hashes[3].starts_with("$argon2id$v=16$m=32,t=1,p=4$")) << hashes[3];
    for (const auto& phc : hashes) {
        EXPECT_TRUE(verify_password_hash(password, phc)) << phc;
        EXPECT_FALSE(verify_password_hash(password + "x", phc)) << phc;
        EXPECT_FALSE(verify_password_hash("", phc)) << phc;
    }
}

TEST(VerifyPasswordHashTest, AnythingThatIsNotAnArgonPhcStringIsFalse) {
    const std::string phc = python_hashes("pw", {"id 1 8 1 19"}).at(0);
    // Begins at "$m=", so it still includes the parameters. The search from position 1 further
    // down skips that leading "$" and finds the one before the salt, which lets the case swap in
    // t=0 and keep the salt and hash.
    const std::string salt_and_hash = phc.substr(phc.find("$m="));
    // "$argon2id" is nine characters long, so substr(9) keeps everything from "$v=" on and only
    // the variant name changes.
    for (const std::string& bad : std::vector<std::string>{
             "",
             "pw",
             phc.substr(0, phc.rfind('$')),                     // no hash part
             phc.substr(0, phc.size() - 3),                     // hash cut short
             phc + "\0" + "junk",                               // a NUL behind a valid string
             std::string(phc).insert(phc.size() - 2, 1, '\0'),  // a NUL inside it
             "$argon2x" + phc.substr(9),                        // unknown variant
             "$ARGON2ID" + phc.substr(9),                       // variant names are lower case
             "$argon2i" + phc.substr(9),                        // the hash was made by argon2id
             "$argon2id$v=19$m=8,t=0,p=1" + salt_and_hash.substr(salt_and_hash.find('$', 1)),
             "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",  // bcrypt
         }) {
        EXPECT_FALSE(verify_password_hash("pw", bad)) << bad;
    }
    // The untouched hash still verifies, so the refusals above come from the changes made to it
    // and not from a bad starting value.
    EXPECT_TRUE(verify_password_hash("pw", phc));
}

TEST(BasicAuthorizationTest, ParsesOnlyTheExactSchemeAndCanonicalBase64OfUtf8) {
    // An empty optional means the value must be refused; a pair gives the exact user and password
    // expected.
    struct Case {
        std::string value;
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    // substr(6) drops "Basic " and leaves the Base64, so the scheme can be altered while the
    // payload stays valid. The last three bytes of the first row's kind of input show why padding
    // matters: seven bytes such as "admin:s" need "==", and each shorter, longer or non-canonical
    // ending is refused.
    for (const Case& c : std::vector<Case>{
             {basic("admin:secret"), std::pair{"admin", "secret"}},
             {basic("admin:pa:ss:word"), std::pair{"admin", "pa:ss:word"}},  // the user ends at the first ":"
             {basic(":secret"), std::pair{"", "secret"}},
             {basic("admin:"), std::pair{"admin", ""}},
             {basic("\xc3\xa9t\xc3\xa9:\xe2\x82\xac"), std::pair{"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"}},
             {basic("admin"), std::nullopt},             // no ":"
             {basic("\xff:secret"), std::nullopt},        // not UTF-8
             {basic("admin:\xc3"), std::nullopt},         // cut inside a sequence
             {"basic " + basic("admin:secret").substr(6), std::nullopt},
             {"BASIC " + basic("admin:secret").substr(6), std::nullopt},
             {"Basic  " + basic("admin:secret").substr(6), std::nullopt},
             {"Basic\t" + basic("admin:secret").substr(6), std::nullopt},
             {basic("admin:secret") + " ", std::nullopt},
             {"Basic YWRtaW46cw", std::nullopt},          // "admin:s" without its padding
             {"Basic YWRtaW46cx==", std::nullopt},        // spare bits set: not canonical
             {"Basic YWRtaW46c===", std::nullopt},
             {"Basic YWRt aW46cw==", std::nullopt},
             {"Basic YWRtaW46cw-_", std::nullopt},        // the URL-safe alphabet
             {"Basic ", std::nullopt},
             {"Bearer " + basic("admin:secret").substr(6), std::nullopt},
         }) {
        const auto parsed = parse_basic_authorization(c.value);
        // Ends the test on a mismatch, because the lines below dereference both optionals once the
        // parsed one is known to hold a value.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.value;
        if (!parsed) continue;
        EXPECT_EQ(parsed->username, c.parsed->first) << c.value;
        EXPECT_EQ(parsed->password.view(), c.parsed->second) << c.value;
    }
}

TEST(BasicAuthorizationTest, NeedsTheExactUserAndAPasswordThatVerifies) {
    // The password itself contains a colon, so "admin:s3" checks that its first half alone is not
    // accepted.
    const AdminCredentials admin{"admin", python_hashes("s3:cret", {"id 1 8 1 19"}).at(0)};
    struct Case {
        std::string value;
        bool admitted;
    };
    for (const Case& c : std::vector<Case>{
             {basic("admin:s3:cret"), true},
             {basic("Admin:s3:cret"), false},   // user names are compared exactly
             {basic("admin2:s3:cret"), false},  // longer user
             {basic("adm:s3:cret"), false},     // shorter user
             {basic("admin:s3"), false},
             {basic("admin:s3:cret "), false},
             {basic("admin"), false},
             {"basic " + basic("admin:s3:cret").substr(6), false},
         }) {
        EXPECT_EQ(basic_authorization_matches(c.value, admin), c.admitted) << c.value;
    }
    // User and password are right here; the stored text that is no Argon2 hash has to fail the
    // check by itself, without an exception.
    EXPECT_FALSE(basic_authorization_matches(basic("admin:s3:cret"), AdminCredentials{"admin", "not a hash"}));
}

TEST(BasicAuthorizationTest, AsyncFormsRunOnTheBlockingPoolAndResumeOnTheCallersThread) {
    const AdminCredentials admin{"admin", python_hashes("pw", {"id 1 8 1 19"}).at(0)};
    boost::asio::thread_pool blocking(1);
    std::optional<boost::asio::any_io_executor> executor = blocking.get_executor();

    // Kept in a named variable because the coroutine only holds a view of it while the check runs
    // on the pool.
    const std::string value = basic("admin:pw");
    std::thread::id resumed_on;
    const bool admitted = run_coroutine([&]() -> boost::asio::awaitable<bool> {
        const bool ok = co_await basic_authorization_matches_on(executor, value, admin);
        // Recorded after the co_await, so it names the thread on which the coroutine resumed, not
        // the one that ran Argon2.
        resumed_on = std::this_thread::get_id();
        co_return ok;
    });
    EXPECT_TRUE(admitted);
    // run_coroutine() is called from this thread and is expected to resume the coroutine here;
    // resuming on the pool's thread would give a different id.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    // The temporary header value lives until the end of the full expression, by which time
    // run_coroutine() has returned the result.
    EXPECT_FALSE(run_coroutine(basic_authorization_matches_on(executor, basic("admin:px"), admin)));
    EXPECT_TRUE(run_coroutine(verify_password_hash_on(executor, "pw", admin.password_hash)));
    // With no executor the same check must still complete and succeed, which covers the fallback
    // to the calling thread.
    EXPECT_TRUE(run_coroutine(verify_password_hash_on(std::nullopt, "pw", admin.password_hash)));
}

}  // namespace
}  // namespace drelm::acme::http
