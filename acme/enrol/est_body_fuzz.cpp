// Feeds arbitrary EST enrolment bodies to the body reader (UTF-8, trimming, strict Base64, the
// strict PKCS#10 decoder). Besides not crashing: a body is read only when it is Base64 of exactly
// the request's DER once trimmed, the request always encodes back to the bytes it came from, and
// every Base64 fault is named in one of the four fixed forms.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/engine/unicode_text.hpp"
#include "acme/enrol/est_enrollment.hpp"
#include "base/encoding.hpp"

namespace {

using namespace drelm;
using acme::enrol::EstBodyFault;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool names_a_base64_fault(std::string_view detail) {
    return detail.starts_with("Invalid symbol ") || detail.starts_with("Invalid input length: ") ||
           detail.starts_with("Invalid last symbol ") || detail == "Invalid padding";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto read = acme::enrol::read_est_request_body(body);
    if (read) {
        const std::string_view trimmed = acme::engine::trim_unicode_white_space(body);
        require(base::base64_encode(read->der) == trimmed);
        auto again = core::cert::CertificationRequest::from_der(read->der);
        require(again.has_value() && again->der == read->der && again->info == read->info);
        return 0;
    }
    const EstBodyFault& fault = read.error();
    require((fault.kind == EstBodyFault::Kind::Empty) == body.empty());
    if (fault.kind == EstBodyFault::Kind::Base64) require(names_a_base64_fault(fault.detail));
    if (fault.kind == EstBodyFault::Kind::Request) require(!fault.detail.empty());
    return 0;
}
