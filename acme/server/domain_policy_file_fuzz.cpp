// Feeds arbitrary text to the domain policy file reader. Besides not crashing: every pattern is
// non-empty, has no white space at either end, holds no line feed and no "#" after white space; the
// reader gives the same lists for the text with LF and with CRLF line ends; and a text read back
// from its own lists (as a written policy file) gives those lists again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/server/domain_policy_file.hpp"
#include "acme/server/start_server_files.hpp"
#include "base/utf8.hpp"

namespace {

using namespace drelm::acme::server;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool has_comment(std::string_view pattern) {
    for (std::size_t i = pattern.find('#'); i != std::string_view::npos; i = pattern.find('#', i + 1)) {
        if (i > 0 && trim_white_space(pattern.substr(0, i)).size() != i) return true;
    }
    return false;
}

void check_patterns(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        require(!pattern.empty());
        require(trim_white_space(pattern) == pattern);
        require(pattern.find('\n') == std::string::npos);
        require(!has_comment(pattern));
    }
}

std::string written(const DomainPolicyLists& lists) {
    std::string text = "[allowed]\n";
    for (const auto& p : lists.allowed) text += p + "\n";
    text += "[denied]\n";
    for (const auto& p : lists.denied) text += p + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!drelm::base::is_valid_utf8(text)) return 0;  // the file reader refuses such text
    const DomainPolicyLists lists = parse_domain_policy(text);
    check_patterns(lists.allowed);
    check_patterns(lists.denied);

    std::string crlf;
    for (const char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const DomainPolicyLists again = parse_domain_policy(crlf);
    require(again.allowed == lists.allowed && again.denied == lists.denied);

    // Patterns that would read as headers or lose quotes when written bare are left out.
    for (const auto* list : {&lists.allowed, &lists.denied}) {
        for (const auto& p : *list) {
            if (p.front() == '[' || p.front() == '#' || p.front() == '\'' || p.back() == '\'' || p.front() == '"' || p.back() == '"') return 0;
        }
    }
    const DomainPolicyLists round_trip = parse_domain_policy(written(lists));
    require(round_trip.allowed == lists.allowed && round_trip.denied == lists.denied);
    return 0;
}
