#pragma once
// The DNS-01 challenge (RFC 8555 section 8.4): the TXT records at "_acme-challenge." in front of
// the identifier must hold the base64url SHA-256 digest of the key authorization. The method
// answers true or false; why it failed goes to the log only.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace drelm::acme::engine::validation {

// "_acme-challenge." followed by the identifier value, one leading "*." removed; nothing else is
// changed (no lower-casing, no trailing dot).
std::string dns01_txt_name(std::string_view identifier_value);

// The digest the TXT record must carry: SHA-256 of the key authorization, base64url without
// padding (43 characters).
std::string dns01_expected_value(std::string_view key_authorization);

// Looks up the TXT records of the challenge name through a resolver built for this validation
// from `dns_servers` (absent: the system's resolver configuration) and dropped at its end. True
// when one record of the answer, rendered as text and stripped of surrounding quotes and white
// space, equals the expected value byte for byte.
boost::asio::awaitable<bool> validate_dns01(std::string key_authorization, std::string identifier_value,
                                            std::optional<std::string> dns_servers);

}  // namespace drelm::acme::engine::validation
