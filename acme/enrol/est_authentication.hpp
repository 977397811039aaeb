#pragma once
// HTTP Basic authentication (RFC 7617) of the EST enrolment endpoints with the admin Basic
// credentials: no EST account of its own. The checks, in order; the first that fails decides:
//
//   no admin credentials configured       401 "EST authentication required but no credentials configured"
//                                             (WARN "EST: no admin credentials configured, rejecting request")
//   first Authorization value missing, not
//   only TAB and 0x20-0x7E, or not
//   beginning with "Basic " exactly       401 "EST authentication required"
//                                             (DEBUG "EST: missing or invalid Authorization header")
//   the rest not standard padded Base64   400 "Invalid base64 in Authorization header"
//   decoded bytes not UTF-8               400 "Invalid UTF-8 in Authorization header"
//   no ":" in the decoded text            400 "Invalid Basic Auth format (expected user:password)"
//   user differs from the configured one  401 "Invalid credentials" (DEBUG "EST: username mismatch", user=)
//   stored hash not a PHC string          500 "Server authentication configuration error"
//                                             (ERROR "EST: invalid password hash in config: {}")
//   password does not verify              401 "Invalid credentials" (DEBUG "EST: password verification failed")
//
// Every 401 carries `WWW-Authenticate: Basic realm="est"`, no other reply does; every body is
// "text/plain; charset=utf-8". The user name is compared exactly, in constant time for equal
// lengths; a wrong one never reaches Argon2. The password is verified by the admin layer's Argon2
// check on the blocking pool, so at most as many verifications run at once as the pool has
// threads. Nothing is counted or locked out. The password never reaches a log line; the user name
// only on a mismatch. Log target `drelm_acme::est`.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/enrol/enrol_context.hpp"
#include "acme/http/http_message.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::acme::enrol {

struct EstBasicCredentials {
    std::string username;
    base::SecretString password;
};

enum class EstAuthorizationFault {
    Missing,        // absent, a byte outside TAB and 0x20-0x7E, or no "Basic " prefix
    InvalidBase64,  // what follows the prefix, untrimmed, is not standard padded Base64
    InvalidUtf8,
    NoColon,
};

// The user and password of the first `Authorization` value, split at the first ":" (either may
// be empty; the password may hold further colons).
base::Result<EstBasicCredentials, EstAuthorizationFault> parse_est_authorization(
    std::optional<std::string_view> authorization);

// Whether `phc` is a PHC string: "$" id ["$v=" version] ["$" name=value{,name=value}] ["$" salt
// ["$" hash]]; nothing when it is, else what is wrong with it.
std::optional<std::string> phc_string_fault(std::string_view phc);

// Success, or the finished refusal the handler answers with.
boost::asio::awaitable<base::Result<void, http::Response>> authenticate_est_request(const EnrolContext& context,
                                                                                    const http::Headers& headers);

}  // namespace drelm::acme::enrol
