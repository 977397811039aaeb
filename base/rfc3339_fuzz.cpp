// Feeds arbitrary text to the RFC 3339 reader: whatever it accepts must be a valid point that the
// writer renders and the reader reads back as the same point.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drelm::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_rfc3339(text);
    if (!parsed) {
        if (parsed.error().offset > text.size()) __builtin_trap();
        return 0;
    }
    // An offset can move a year-0000 or year-9999 date outside what four digits can show.
    const CivilTime civil = to_civil(*parsed);
    if (civil.year < 0 || civil.year > 9999) return 0;
    const auto again = parse_rfc3339(format_rfc3339(*parsed));
    if (!again || *again != *parsed) __builtin_trap();
    const auto rebuilt = from_civil(civil);
    if (!rebuilt || *rebuilt != *parsed) __builtin_trap();
    return 0;
}
