#pragma once
// Path patterns and the matching of request paths against them.
//
// A pattern is "/" followed by segments separated by "/": a literal segment matches itself
// exactly (letter case and percent-escapes included), ":name" matches one non-empty segment, and a
// last "*name" matches the non-empty rest of the path, slashes included. A trailing slash is a
// segment of its own (the empty literal), so "/admin" and "/admin/" are two patterns.
//
// A path is answered by its most specific pattern: at each segment a literal is tried before a
// parameter and a parameter before a rest, and when the more specific branch fails further on
// the next one is tried. The outcome never depends on the order in which patterns were added.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace drelm::acme::server {

struct PatternSegment {
    enum class Kind { Literal, Parameter, Rest };
    Kind kind = Kind::Literal;
    std::string text;  // the literal, or the parameter's name

    bool operator==(const PatternSegment&) const = default;
};

// The segments of `pattern`, or why it is no pattern: it must begin with "/", a parameter or rest
// needs a name, a rest must be the last segment, and ":" or "*" may begin a segment only.
base::Result<std::vector<PatternSegment>, std::string> parse_path_pattern(std::string_view pattern);

// A parameter as it stands in the path, still percent-encoded.
struct MatchedParameter {
    std::string_view name;
    std::string_view value;
};

struct RouteMatch {
    std::size_t route = 0;
    std::vector<MatchedParameter> parameters;  // in pattern order
};

class RouteMatcher {
public:
    RouteMatcher() = default;
    RouteMatcher(RouteMatcher&&) = default;
    RouteMatcher& operator=(RouteMatcher&&) = default;

    // Adds `pattern` as route `route`. Refused: a pattern that does not parse, one already added,
    // and a parameter or rest whose name differs from the one already at that place ("/a/:id"
    // beside "/a/:name/b"), which would leave one of the two names unreachable.
    base::Result<void, std::string> insert(std::string_view pattern, std::size_t route);

    // The route of the most specific pattern matching the whole of `path` (no query), with the
    // parameters as views into `path`. A path that does not begin with "/" matches nothing.
    std::optional<RouteMatch> match(std::string_view path) const;

private:
    struct Node {
        std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
        std::unique_ptr<Node> parameter;
        std::string parameter_name;
        std::optional<std::size_t> rest_route;
        std::string rest_name;
        std::optional<std::size_t> route;
    };

    static std::optional<std::size_t> walk(const Node& node, const std::vector<std::string_view>& segments,
                                           std::size_t index, const char* path_end,
                                           std::vector<MatchedParameter>& parameters);

    Node root_;
};

// `text` with every "%" followed by two hexadecimal digits replaced by the byte they name; any
// other "%" is kept as it is. No "+" rule: that belongs to form bodies and queries.
std::string percent_decode(std::string_view text);

}  // namespace drelm::acme::server
