// Feeds arbitrary text to the manifest reader. Besides not crashing: a manifest it accepts must
// survive being written and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/backup_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = drelm::common::manifest_from_json(text);
    if (!manifest) return 0;
    auto written = drelm::common::manifest_to_json(*manifest);
    if (!written) return 0;  // a source directory that is not UTF-8 cannot be written back
    auto again = drelm::common::manifest_from_json(*written);
    if (!again || !(*again == *manifest)) __builtin_trap();
    return 0;
}
