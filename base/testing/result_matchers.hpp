#pragma once
// GoogleTest matchers for `base::Result` that print the error's text when a check fails:
//
//   EXPECT_THAT(decode(bytes), IsOk());
//   EXPECT_THAT(parse("7"), IsOkAndHolds(7));
//   EXPECT_THAT(decode(junk), HasKind(CoreError::Kind::InvalidCsr));
//   EXPECT_THAT(decode(junk), IsErrWithText(HasSubstr("bad version")));

#include <gmock/gmock.h>

#include <string>

#include "base/result.hpp"

namespace drelm::base::testing {

MATCHER(IsOk, "succeeds") {
    if (arg.has_value()) return true;
    *result_listener << "fails with: " << ::drelm::base::result_detail::describe(arg.error());
    return false;
}

MATCHER_P(IsOkAndHolds, value_matcher, "succeeds with a value that " + ::testing::DescribeMatcher<decltype(value_matcher)>(value_matcher)) {
    if (!arg.has_value()) {
        *result_listener << "fails with: " << ::drelm::base::result_detail::describe(arg.error());
        return false;
    }
    return ::testing::ExplainMatchResult(value_matcher, arg.value(), result_listener);
}

MATCHER(IsErr, "fails") {
    if (!arg.has_value()) return true;
    *result_listener << "succeeds";
    return false;
}

// The error's kind() equals `kind`.
MATCHER_P(HasKind, kind, "fails with the expected kind") {
    if (arg.has_value()) {
        *result_listener << "succeeds";
        return false;
    }
    if (arg.error().kind() == kind) return true;
    *result_listener << "fails with another kind: " << ::drelm::base::result_detail::describe(arg.error());
    return false;
}

// The error's text (to_string(), or the message for plain errors) matches `text_matcher`.
MATCHER_P(IsErrWithText, text_matcher, "fails with a text that " + ::testing::DescribeMatcher<std::string>(text_matcher)) {
    if (arg.has_value()) {
        *result_listener << "succeeds";
        return false;
    }
    const std::string text = ::drelm::base::result_detail::describe(arg.error());
    *result_listener << "fails with: " << text;
    return ::testing::ExplainMatchResult(text_matcher, text, result_listener);
}

}  // namespace drelm::base::testing
