/*
 * Checks the text that hash_admin_password makes and the two ways this code ends the process. The
 * salt is random, so no test compares a hash with a fixed string: the form is matched by a pattern
 * and the content by a round trip through http::verify_password_hash.
 */
#include "acme/server/startup_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/testing/deny_getrandom.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::server {
namespace {

using base::testing::IsOk;

TEST(AdminPasswordHash, IsAnArgon2idPhcStringWithTheFixedParameters) {
    const auto first = hash_admin_password("correct horse");
    const auto second = hash_admin_password("correct horse");
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(second, IsOk());
    // Salt of 16 bytes and output of 32 bytes, in unpadded standard base64.
    const std::regex phc(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
    // Unpadded base64 carries 6 bits a character: 16 bytes (128 bits) take 22 characters and 32
    // bytes (256 bits) take 43.
    EXPECT_TRUE(std::regex_match(*first, phc)) << *first;
    EXPECT_NE(*first, *second);  // a new salt each time
    EXPECT_TRUE(http::verify_password_hash("correct horse", *first));
    EXPECT_TRUE(http::verify_password_hash("correct horse", *second));
    EXPECT_FALSE(http::verify_password_hash("correct horse ", *first));
}

TEST(AdminPasswordHash, EmptyAndLongPasswordsHashToo) {
    const std::string long_password(10'000, 'x');
    // The explicit length 10 keeps the four bytes after the NUL, which a plain C string would
    // drop.
    for (const std::string& password : {std::string(), long_password, std::string("p\xc3\xa4ss\0word", 10)}) {
        const auto hash = hash_admin_password(password);
        ASSERT_THAT(hash, IsOk());
        EXPECT_TRUE(http::verify_password_hash(password, *hash));
    }
}

TEST(AdminPasswordHashDeathTest, NoRandomSourceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only status 1 passes: 3 means that getrandom could not be denied, 0 that the hash call
    // returned.
    EXPECT_EXIT(
        {
            if (!base::testing::deny_getrandom()) std::_Exit(3);
            (void)hash_admin_password("pw");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "Error: ");
}

TEST(StartupChecksDeathTest, TheRealExitEndsTheProcessWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartupChecks::process().exit_process(1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace drelm::acme::server
