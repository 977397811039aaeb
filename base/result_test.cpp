#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace drelm::base {
namespace {

struct ParseError {
    std::string detail;
};
struct WrappedError {
    std::string detail;
    WrappedError(ParseError e) : detail("wrapped: " + e.detail) {}
};

Result<int, ParseError> parse_digit(char c) {
    if (c < '0' || c > '9') return Err(ParseError{std::string("not a digit: ") + c});
    return c - '0';
}

Result<int, WrappedError> sum_digits(const std::string& s) {
    int total = 0;
    for (char c : s) total += DRELM_TRY(parse_digit(c));
    return total;
}

Result<void, ParseError> check_nonempty(const std::string& s) {
    if (s.empty()) return Err(ParseError{"empty"});
    return Ok{};
}

Result<void, WrappedError> check_twice(const std::string& s) {
    DRELM_TRY_VOID(check_nonempty(s));
    return Ok{};
}

TEST(Result, EarlyReturnConvertsTheErrorIntoTheCallersType) {
    auto good = sum_digits("123");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, 6);

    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().detail, "wrapped: not a digit: x");
}

TEST(Result, VoidResultsCarryOnlyAnError) {
    EXPECT_TRUE(check_twice("a").has_value());
    auto bad = check_twice("");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().detail, "wrapped: empty");
}

TEST(Result, SameTypeForValueAndErrorStaysUnambiguous) {
    Result<std::string, std::string> ok = std::string("value");
    Result<std::string, std::string> err = Err(std::string("error"));
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(ok.value(), "value");
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "error");
}

}  // namespace
}  // namespace drelm::base
