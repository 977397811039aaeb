/*
 * Exercises Result and its early-return macros through small functions that fail on chosen input,
 * then the texts of KindError and the result matchers. Errors travel upwards: parse_digit and
 * check_nonempty produce a ParseError that their callers return as a WrappedError, while find
 * produces a SampleError that find_twice turns into a CallerError through lambdas. The closing
 * death test reads the wrong side of several results and matches the line printed before the
 * abort.
 */
#include "base/result.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/kind_error.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::base {
namespace {

struct ParseError {
    std::string detail;
};
struct WrappedError {
    std::string detail;
    // Result's Err constructor builds the caller's error through this conversion; the prefix lets
    // the tests see that it ran.
    WrappedError(ParseError e) : detail("wrapped: " + e.detail) {}
};

Result<int, ParseError> parse_digit(char c) {
    if (c < '0' || c > '9') return Err(ParseError{std::string("not a digit: ") + c});
    return c - '0';
}

Result<int, WrappedError> sum_digits(const std::string& s) {
    int total = 0;
    // On an error the macro returns from sum_digits itself, so "1x3" stops at 'x' and the 3 is
    // never parsed. An empty string gives 0.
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

// With two equal types the variant cannot choose by type: a plain value goes to index 0 and an Err
// to index 1.
TEST(Result, SameTypeForValueAndErrorStaysUnambiguous) {
    Result<std::string, std::string> ok = std::string("value");
    Result<std::string, std::string> err = Err(std::string("error"));
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(ok.value(), "value");
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "error");
}

// A small error of the shared kind-plus-detail shape.
struct SampleKinds {
    enum class Kind { Missing, Locked, Damaged };
    // The rows stand in the order of the enumerators. "Locked" has no placeholder, so its detail
    // appears in neither form checked below.
    static constexpr std::array<ErrorKindText, 3> kTexts{{
        {"Missing", "Not found: {}"},
        {"Locked", "Locked"},
        {"Damaged", "Damaged file {} (kept)"},
    }};
};
struct SampleError : KindError<SampleKinds> {
    using KindError::KindError;
};

TEST(KindError, TextsNamesAndDiagnosticForms) {
    struct Case {
        SampleError error;
        std::string text;
        std::string debug;
    };
    const Case cases[] = {
        {{SampleKinds::Kind::Missing, "root-ca"}, "Not found: root-ca", "Missing(\"root-ca\")"},
        {{SampleKinds::Kind::Locked, "ignored"}, "Locked", "Locked"},
        {{SampleKinds::Kind::Damaged, "a.json"}, "Damaged file a.json (kept)", "Damaged(\"a.json\")"},
        {{SampleKinds::Kind::Missing, ""}, "Not found: ", "Missing(\"\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    EXPECT_EQ(SampleError::name_of(SampleKinds::Kind::Damaged), "Damaged");
    EXPECT_EQ(SampleError(SampleKinds::Kind::Locked, "x"), SampleError(SampleKinds::Kind::Locked, "x"));
    // The detail takes part in equality, not just the kind.
    EXPECT_NE(SampleError(SampleKinds::Kind::Missing, "x"), SampleError(SampleKinds::Kind::Missing, "y"));
}

Result<int, SampleError> find(int key) {
    if (key < 0) return Err(SampleError(SampleKinds::Kind::Missing, std::to_string(key)));
    return key * 2;
}

// describe() looks for to_string, a string conversion, message or detail; `text` is none of these,
// so the death test gets the fallback wording.
struct CallerError {
    std::string text;
};

Result<int, CallerError> find_twice(int key) {
    // For 3 the first lookup gives 6 and the second 12, which sum to 18. For -4 the first lookup
    // fails and the second never runs.
    const int first = DRELM_TRY_WRAP(find(key), [](SampleError e) { return CallerError{"lookup: " + e.to_string()}; });
    return first + DRELM_TRY_WRAP(find(first), [](SampleError e) { return CallerError{e.debug_string()}; });
}

TEST(Result, TryWrapTurnsTheErrorIntoTheCallersKind) {
    EXPECT_THAT(find_twice(3), testing::IsOkAndHolds(18));
    auto bad = find_twice(-4);
    ASSERT_THAT(bad, testing::IsErr());
    EXPECT_EQ(bad.error().text, "lookup: Not found: -4");
}

TEST(Result, MatchersExplainTheError) {
    using ::testing::HasSubstr;
    using ::testing::Not;
    EXPECT_THAT(find(2), testing::IsOk());
    EXPECT_THAT(find(-1), testing::HasKind(SampleKinds::Kind::Missing));
    EXPECT_THAT(find(-1), Not(testing::HasKind(SampleKinds::Kind::Locked)));
    EXPECT_THAT(find(-1), testing::IsErrWithText(HasSubstr("Not found: -1")));
    EXPECT_THAT(find(1), Not(testing::IsOkAndHolds(3)));

    // A failing check shows the error's text, not just "false".
    ::testing::StringMatchResultListener listener;
    // Running the matcher by hand captures its explanation without failing this test.
    EXPECT_FALSE(::testing::ExplainMatchResult(testing::IsOk(), find(-7), &listener));
    EXPECT_THAT(listener.str(), HasSubstr("Not found: -7"));
}

using ResultDeathTest = ::testing::Test;

// EXPECT_DEATH runs the statement in a child process and matches its stderr as a regular
// expression, hence the escaped parentheses.
TEST_F(ResultDeathTest, ReadingTheWrongSideStopsWithTheErrorText) {
    // Checked in every build configuration, NDEBUG included: never garbage, never an exception.
    EXPECT_DEATH((void)find(-5).value(), "value\\(\\) of a Result that holds an error: Not found: -5");
    EXPECT_DEATH((void)find(5).error(), "error\\(\\) of a Result that holds a value");
    // A std::string error converts to string_view, so describe() prints it as it is.
    Result<void, std::string> failed = Err(std::string("disk full"));
    EXPECT_DEATH(failed.value(), "holds an error: disk full");
    Result<void, std::string> succeeded = Ok{};
    EXPECT_DEATH((void)succeeded.error(), "holds a value");
    const Result<std::string, CallerError> plain = Err(CallerError{"no text member"});
    EXPECT_DEATH((void)plain.value(), "an error without a text");
}

}  // namespace
}  // namespace drelm::base
