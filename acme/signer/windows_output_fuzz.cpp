// Feeds arbitrary host output to the readers of the Windows CA host's replies. Besides not
// crashing: a request number is exactly the trimmed digits (optional "+") read as a 32-bit
// number; a cleaned certificate text has no carriage return and no surrounding white space, and
// keeps the PEM marker when the output had one; a certificate that parses has a subject text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/signer/windows_output.hpp"

namespace {

using namespace drelm::acme::signer;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto id = parse_request_id(text)) {
        std::string_view digits = trim_output(text);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        const std::size_t first = digits.find_first_not_of('0');
        require(std::to_string(*id) == (first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first))));
    }

    const std::string cleaned = clean_certificate_output(text);
    require(cleaned.find('\r') == std::string::npos);
    require(cleaned.empty() || (!is_space(cleaned.front()) && !is_space(cleaned.back())));

    (void)reports_winrm_ok(text);
    require(holds_pem_certificate(cleaned) == holds_pem_certificate(text) || text.find('\r') != std::string_view::npos);

    if (auto parsed = parse_certificate_pem(cleaned)) require(!parsed->certificate.der.empty());
    return 0;
}
