// Feeds arbitrary texts to the REST inputs: the certificate list's query record (over the decoded
// pairs of the text), and the enrolment and revocation body readers. Besides not crashing: a query
// record holds only what its pairs said (a limit or offset only from digits), a refusal is one of
// the framework's reasons, and a body either reads or is refused with a described fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/api/rest_enrolment.hpp"
#include "acme/api/rest_listings.hpp"
#include "acme/api/rest_revocation.hpp"
#include "base/json_reader.hpp"

namespace {

using namespace drelm::acme::api;
namespace json = drelm::base::json;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Pairs split as the URL form rules split them, without decoding: enough to drive the reader.
QueryPairs pairs_of(std::string_view text) {
    QueryPairs pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            pairs.emplace_back(std::string(piece.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

bool is_reason(const std::string& text) {
    return text == "cannot parse integer from empty string" || text == "invalid digit found in string" ||
           text == "number too large to fit in target type" || text == "provided string was not `true` or `false`" ||
           text.starts_with("duplicate field `");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const QueryPairs pairs = pairs_of(text);
    auto query = read_cert_list_query(pairs);
    if (query) {
        const auto given = [&](std::string_view name) {
            for (const auto& [key, value] : pairs)
                if (key == name) return true;
            return false;
        };
        require(query->limit.has_value() == given("limit"));
        require(query->offset.has_value() == given("offset"));
        require(query->san.has_value() == given("san"));
        require(query->expired.has_value() == given("expired"));
    } else {
        require(is_reason(query.error()));
    }

    auto document = json::parse(text);
    if (!document) return 0;
    auto enroll = read_enroll_request(*document);
    if (!enroll) require(!json::describe(enroll.error(), text).empty());
    auto revoke = read_revoke_request(*document);
    if (!revoke) require(!json::describe(revoke.error(), text).empty());
    return 0;
}
