#pragma once
// The text of a failed OpenSSL call, for the SCEP layer's errors.

#include <string>

#include <openssl/err.h>

namespace drelm::core::cms {

// The reason of the most recent OpenSSL error ("unknown error" when none is queued), and the
// thread's error queue emptied.
inline std::string openssl_reason() {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(last));
}

}  // namespace drelm::core::cms
