#pragma once
// Small pure helpers of the interactive side: a digits-only test (a port after a host name), a
// filter that makes a free-form name a safe file-name component, and the DER copies of a PKCS#12
// bundle's chain certificates. None of them fails.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acme/setup/identifier_names.hpp"
#include "base/bytes.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::cli {

// True when every character is an ASCII digit "0" to "9" (the empty text too); digits of other
// scripts do not count.
bool is_all_digits(std::string_view text);

// The characters of `text` that may stand in a file name (the installer's own filter).
using setup::sanitize_identifier;

// The DER of each certificate, in order, as bytes of their own.
std::vector<base::Bytes> collect_chain_der(std::span<const core::cert::Certificate> certificates);

}  // namespace drelm::acme::cli
