// Feeds arbitrary request paths to the matcher of the server's patterns, registered in two
// orders. Besides not crashing: both orders give the same answer, a match puts the path back
// together from its pattern and parameters exactly, no parameter is empty, and percent-decoding
// never lengthens a text and leaves text without "%" as it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acme/server/route_matcher.hpp"

namespace {

using namespace drelm::acme::server;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const std::vector<std::string> kPatterns = {
    "/", "/directory", "/new-nonce", "/new-acct", "/new-order", "/acct/:id", "/acct/:id/orders", "/order/:id",
    "/order/:id/finalize", "/authz/:id", "/chall/:id", "/cert/:id", "/crl/:filename", "/aia/:filename", "/admin",
    "/admin/", "/admin/api/status", "/admin/api/certs", "/admin/api/certs/:id", "/admin/api/certs/:id/text",
    "/admin/api/accounts/:id", "/admin/login", "/admin/*rest", "/api/v1/certificates/:serial",
    "/api/v1/certificates/:serial/status", "/api/v1/certificates/:serial/revoke", "/t/fixed/a", "/t/:p/b", "/t/*all",
};

struct Matchers {
    RouteMatcher forward;
    RouteMatcher backward;
    Matchers() {
        for (std::size_t i = 0; i < kPatterns.size(); ++i) {
            require(forward.insert(kPatterns[i], i).has_value());
            const std::size_t j = kPatterns.size() - 1 - i;
            require(backward.insert(kPatterns[j], j).has_value());
        }
    }
};

// The path the pattern gives with these parameters in its places.
std::string rebuilt(const std::string& pattern, const std::vector<MatchedParameter>& parameters) {
    const auto segments = parse_path_pattern(pattern).value();
    std::string out;
    std::size_t next = 0;
    for (const PatternSegment& segment : segments) {
        out += '/';
        if (segment.kind == PatternSegment::Kind::Literal) {
            out += segment.text;
        } else {
            require(next < parameters.size() && parameters[next].name == segment.text);
            out += parameters[next++].value;
        }
    }
    require(next == parameters.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Matchers matchers;
    const std::string_view path(reinterpret_cast<const char*>(data), size);

    const auto one = matchers.forward.match(path);
    const auto other = matchers.backward.match(path);
    require(one.has_value() == other.has_value());
    if (one) {
        require(one->route == other->route);
        require(rebuilt(kPatterns[one->route], one->parameters) == path);
        for (const MatchedParameter& parameter : one->parameters) require(!parameter.value.empty());
    } else {
        for (const std::string& pattern : kPatterns)
            if (pattern.find_first_of(":*") == std::string::npos) require(path != pattern);
    }

    const std::string decoded = percent_decode(path);
    require(decoded.size() <= path.size());
    if (path.find('%') == std::string_view::npos) require(decoded == path);
    return 0;
}
