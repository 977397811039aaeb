#pragma once
// Secrets shown once (the SuperAdmin's PKCS#12 password and recovery code, the dashboard
// password) go to the controlling terminal itself, so a redirected standard output or a
// captured log never holds them.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace drelm::acme::setup {

// Writes `text` to /dev/tty. Fails with "No controlling terminal: {system message}" when the
// process has none, or the write's system message.
base::Result<void, std::string> write_to_controlling_terminal(std::string_view text);

}  // namespace drelm::acme::setup
