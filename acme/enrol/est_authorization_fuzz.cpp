// Feeds arbitrary Authorization values to the EST Basic parser, and arbitrary stored texts to the
// PHC-string check. Besides not crashing: a value parses only when it is "Basic " and the Base64
// of "user:password" written back exactly, the user holds no ":", and a text the PHC check
// accepts begins with "$".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/enrol/est_authentication.hpp"
#include "base/encoding.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drelm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = acme::enrol::parse_est_authorization(text);
    if (parsed) {
        require(parsed->username.find(':') == std::string::npos);
        const std::string pair = parsed->username + ":" + std::string(parsed->password.view());
        require("Basic " + base::base64_encode(base::as_bytes(std::string_view(pair))) == text);
    } else if (!text.starts_with("Basic ")) {
        require(parsed.error() == acme::enrol::EstAuthorizationFault::Missing);
    }
    if (!acme::enrol::phc_string_fault(text)) require(text.starts_with('$'));
    return 0;
}
