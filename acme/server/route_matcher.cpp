/*
 * Stores patterns in a tree with one level per path segment and finds the route of a path by a
 * depth-first walk with backtracking. Patterns and paths are cut by the same split_segments, so a
 * trailing slash becomes an empty last segment on both sides. Insertion refuses whatever would
 * make a place in the tree ambiguous, and the walk relies on that. Matching works on the raw path;
 * percent_decode is a separate step for the caller to apply to the values found.
 */
#include "acme/server/route_matcher.hpp"

namespace drelm::acme::server {
namespace {

using base::Err;

// The segments after the leading "/", empty ones included ("/" has one empty segment).
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    // Needs a path that begins with "/": on an empty view this call is undefined. Both callers
    // check that first.
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        // Without a further slash this takes all that is left, so "/a//b" gives "a", "", "b" and
        // "/admin/" gives "admin", "".
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Returns -1 for anything but a digit, since 0 is a valid value; callers therefore test for >= 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

base::Result<std::vector<PatternSegment>, std::string> parse_path_pattern(std::string_view pattern) {
    if (!pattern.starts_with('/')) return Err("a path pattern begins with \"/\": " + std::string(pattern));
    std::vector<PatternSegment> out;
    const auto parts = split_segments(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        PatternSegment segment;
        if (part.starts_with(':') || part.starts_with('*')) {
            segment.kind = part.front() == ':' ? PatternSegment::Kind::Parameter : PatternSegment::Kind::Rest;
            segment.text = std::string(part.substr(1));
            if (segment.text.empty()) return Err("a parameter needs a name: " + std::string(pattern));
            if (segment.kind == PatternSegment::Kind::Rest && i + 1 != parts.size())
                return Err("a rest parameter must be the last segment: " + std::string(pattern));
        } else {
            segment.text = std::string(part);
        }
        // A leading marker has been cut off by now, so one search covers names and literals:
        // "/a:b" and "/:a:b" are both refused.
        if (segment.text.find_first_of(":*") != std::string::npos)
            return Err("\":\" and \"*\" may only begin a segment: " + std::string(pattern));
        out.push_back(std::move(segment));
    }
    return out;
}

// A refused pattern leaves the tree as it was: a clash or a duplicate is met at a node made by an
// earlier pattern, so no new node has been created on the way there.
base::Result<void, std::string> RouteMatcher::insert(std::string_view pattern, std::size_t route) {
    auto segments = parse_path_pattern(pattern);
    if (!segments) return Err(std::move(segments).error());
    Node* node = &root_;
    for (const PatternSegment& segment : *segments) {
        switch (segment.kind) {
        case PatternSegment::Kind::Literal: {
            auto& child = node->literals[segment.text];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
            break;
        }
        case PatternSegment::Kind::Parameter:
            if (!node->parameter) {
                node->parameter = std::make_unique<Node>();
                node->parameter_name = segment.text;
            } else if (node->parameter_name != segment.text) {
                return Err("parameter :" + segment.text + " of " + std::string(pattern) + " stands where :" +
                           node->parameter_name + " already does");
            }
            node = node->parameter.get();
            break;
        case PatternSegment::Kind::Rest:
            if (node->rest_route) return Err("path pattern added twice: " + std::string(pattern));
            node->rest_route = route;
            node->rest_name = segment.text;
            return {};
        }
    }
    if (node->route) return Err("path pattern added twice: " + std::string(pattern));
    node->route = route;
    return {};
}

// Returns the route found below `node`, with the parameters on the way there appended. On failure
// `parameters` is as it was on entry, which lets the caller try its next branch.
std::optional<std::size_t> RouteMatcher::walk(const Node& node, const std::vector<std::string_view>& segments,
                                              std::size_t index, const char* path_end,
                                              std::vector<MatchedParameter>& parameters) {
    // The path may end at a node that is just a step towards longer patterns; its route is empty,
    // which counts as a failed branch.
    if (index == segments.size()) return node.route;
    const std::string_view segment = segments[index];
    if (const auto literal = node.literals.find(segment); literal != node.literals.end()) {
        if (auto found = walk(*literal->second, segments, index + 1, path_end, parameters)) return found;
    }
    if (node.parameter && !segment.empty()) {
        parameters.push_back({node.parameter_name, segment});
        if (auto found = walk(*node.parameter, segments, index + 1, path_end, parameters)) return found;
        parameters.pop_back();
    }
    if (node.rest_route) {
        // The segments are views into one path, so the rest can run from the start of this one to
        // the path's end, slashes included: "/admin//" leaves "/", while "/t/" leaves nothing and
        // does not match.
        const std::string_view rest(segment.data(), static_cast<std::size_t>(path_end - segment.data()));
        if (!rest.empty()) {
            parameters.push_back({node.rest_name, rest});
            return node.rest_route;
        }
    }
    return std::nullopt;
}

// The names in the result are views into the tree and the values views into `path`, so the result
// must outlive neither.
std::optional<RouteMatch> RouteMatcher::match(std::string_view path) const {
    if (!path.starts_with('/')) return std::nullopt;
    const auto segments = split_segments(path);
    RouteMatch out;
    const auto route = walk(root_, segments, 0, path.data() + path.size(), out.parameters);
    if (!route) return std::nullopt;
    out.route = *route;
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" stays as it is. Decoded bytes are not
        // looked at again: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace drelm::acme::server
