#include "acme/server/route_matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace drelm::acme::server {
namespace {

// The server's own patterns, and a few that make the backtracking show.
const std::vector<std::string> kPatterns = {
    "/",
    "/directory",
    "/new-nonce",
    "/new-acct",
    "/acct/:id",
    "/acct/:id/orders",
    "/order/:id",
    "/order/:id/finalize",
    "/crl/:filename",
    "/admin",
    "/admin/",
    "/admin/api/status",
    "/admin/api/certs",
    "/admin/api/certs/:id",
    "/admin/api/certs/:id/text",
    "/admin/login",
    "/admin/*rest",
    "/api/v1/certificates/:serial",
    "/api/v1/certificates/:serial/status",
    "/api/v1/certificates/:serial/revoke",
    // A literal whose branch fails deeper down must give way to the parameter beside it.
    "/t/fixed/a",
    "/t/:p/b",
    "/t/*all",
};

struct Case {
    std::string path;
    std::string pattern;  // empty: no match
    std::vector<std::pair<std::string, std::string>> parameters;
};

const std::vector<Case> kCases = {
    {"/", "/", {}},
    {"/directory", "/directory", {}},
    {"/directory/", "", {}},  // a trailing slash is a path of its own
    {"/Directory", "", {}},   // literals are case-sensitive
    {"/dir%65ctory", "", {}},  // matched as sent, escapes are not literals
    {"/acct/", "", {}},        // an empty parameter matches nothing
    {"/acct", "", {}},
    {"/acct/abc", "/acct/:id", {{"id", "abc"}}},
    {"/acct/a%2Fb", "/acct/:id", {{"id", "a%2Fb"}}},  // values come still encoded
    {"/acct/abc/orders", "/acct/:id/orders", {{"id", "abc"}}},
    {"/acct/abc/orders/", "", {}},
    {"/acct//orders", "", {}},
    {"/order/7/finalize", "/order/:id/finalize", {{"id", "7"}}},
    {"/order/finalize", "/order/:id", {{"id", "finalize"}}},
    {"/admin", "/admin", {}},
    {"/admin/", "/admin/", {}},
    {"/admin/login", "/admin/login", {}},
    {"/admin/api/status", "/admin/api/status", {}},
    {"/admin/api/certs/x", "/admin/api/certs/:id", {{"id", "x"}}},
    {"/admin/api/certs/x/text", "/admin/api/certs/:id/text", {{"id", "x"}}},
    // Literal and parameter branches fail further on: the rest pattern takes the path.
    {"/admin/api/certs/x/y", "/admin/*rest", {{"rest", "api/certs/x/y"}}},
    {"/admin/api/status/", "/admin/*rest", {{"rest", "api/status/"}}},
    {"/admin/settings", "/admin/*rest", {{"rest", "settings"}}},
    {"/admin//", "/admin/*rest", {{"rest", "/"}}},
    {"/api/v1/certificates/01AB", "/api/v1/certificates/:serial", {{"serial", "01AB"}}},
    {"/api/v1/certificates/01AB/status", "/api/v1/certificates/:serial/status", {{"serial", "01AB"}}},
    {"/api/v1/certificates/01AB/other", "", {}},
    {"/t/fixed/a", "/t/fixed/a", {}},
    {"/t/fixed/b", "/t/:p/b", {{"p", "fixed"}}},  // back from the literal to the parameter
    {"/t/fixed/c", "/t/*all", {{"all", "fixed/c"}}},
    {"/t/", "", {}},  // a rest is never empty
    {"/crl/ca.crl", "/crl/:filename", {{"filename", "ca.crl"}}},
    {"", "", {}},
    {"*", "", {}},
    {"directory", "", {}},
    {"http://host/directory", "", {}},
};

std::string matched_pattern(const RouteMatcher& matcher, const std::vector<std::string>& order, const Case& c,
                            std::vector<std::pair<std::string, std::string>>& parameters) {
    const auto found = matcher.match(c.path);
    if (!found) return "";
    for (const auto& parameter : found->parameters)
        parameters.emplace_back(std::string(parameter.name), std::string(parameter.value));
    return order.at(found->route);
}

TEST(RouteMatcher, EveryPathFindsItsMostSpecificPatternWhateverTheOrderOfRegistration) {
    std::vector<std::string> order = kPatterns;
    std::mt19937 shuffle_with(14);
    for (int round = 0; round < 6; ++round) {
        if (round == 1) std::reverse(order.begin(), order.end());
        if (round > 1) std::shuffle(order.begin(), order.end(), shuffle_with);
        RouteMatcher matcher;
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_TRUE(matcher.insert(order[i], i).has_value()) << order[i];
        }
        for (const Case& c : kCases) {
            std::vector<std::pair<std::string, std::string>> parameters;
            EXPECT_EQ(matched_pattern(matcher, order, c, parameters), c.pattern) << c.path << " round " << round;
            if (!c.pattern.empty()) {
                EXPECT_EQ(parameters, c.parameters) << c.path;
            }
        }
    }
}

TEST(RouteMatcher, RefusesPatternsThatAreNoneOrClash) {
    const std::vector<std::vector<std::string>> refused = {
        {"directory"},             // no leading slash
        {"/acct/:"},               // parameter without a name
        {"/files/*"},              // rest without a name
        {"/files/*rest/more"},     // rest not last
        {"/a:b"},                  // ":" inside a literal
        {"/x", "/x"},              // twice
        {"/x/*a", "/x/*a"},        // rest twice
        {"/acct/:id", "/acct/:name/orders"},  // two names for one place
        {"/files/*a", "/files/*b"},
    };
    for (const auto& patterns : refused) {
        RouteMatcher matcher;
        bool all_taken = true;
        for (std::size_t i = 0; i < patterns.size(); ++i) all_taken = matcher.insert(patterns[i], i).has_value() && all_taken;
        EXPECT_FALSE(all_taken) << patterns.back();
    }
    EXPECT_EQ(parse_path_pattern("/admin/").value(),
              (std::vector<PatternSegment>{{PatternSegment::Kind::Literal, "admin"}, {PatternSegment::Kind::Literal, ""}}));
}

TEST(RouteMatcher, PercentDecodingKeepsEveryEscapeThatIsNone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%2Fb", "a/b"},   {"%41%62", "Ab"},  {"%e2%82%ac", "\xe2\x82\xac"}, {"100%", "100%"},
        {"%4", "%4"},       {"%zz", "%zz"},    {"%%41", "%A"},                {"a+b", "a+b"},
        {"%00", std::string(1, '\0')},         {"%ff", "\xff"},
    };
    for (const auto& [encoded, decoded] : cases) EXPECT_EQ(percent_decode(encoded), decoded) << encoded;
}

}  // namespace
}  // namespace drelm::acme::server
