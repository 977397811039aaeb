#pragma once
// The admin user's credentials and the checks made against them: an Argon2 password hash in PHC
// string form, and HTTP Basic authentication (RFC 7617) of an `Authorization` value. The admin
// access layer, the health endpoint and enrolment over EST all check Basic credentials this way.
//
// Argon2 is memory-hard (64 MiB a run with the usual parameters): servers call the `_on` forms,
// which run it on the blocking pool, never on a thread that serves requests. No function here
// logs, and none reports why a check failed: a password or header value never reaches a text.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"

namespace drelm::acme::http {

struct AdminCredentials {
    std::string username;
    // The password's Argon2 hash in PHC string form:
    // "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>" (argon2i and argon2d too).
    std::string password_hash;
};

// True only when `phc` parses as an Argon2 PHC string (argon2id, argon2i or argon2d) and
// `password` verifies against it with the algorithm, version, parameters and salt it records.
// Anything that does not parse, a NUL inside it included, is false.
bool verify_password_hash(std::string_view password, std::string_view phc);

// The user and password of a Basic `Authorization` value: "Basic " (case-sensitive, one space),
// then standard Base64 with canonical "=" padding of UTF-8 text, split at its first ":".
// Nothing for any other value.
struct BasicCredentials {
    std::string username;
    base::SecretString password;
};
std::optional<BasicCredentials> parse_basic_authorization(std::string_view authorization);

// True when `authorization` is a Basic value whose user equals `credentials.username` (constant
// time; unequal lengths fail) and whose password verifies against `credentials.password_hash`.
// Once the value parses, both are always evaluated, so the time taken does not tell a wrong user
// from a wrong password.
bool basic_authorization_matches(std::string_view authorization, const AdminCredentials& credentials);

// The same two checks run on `blocking` (the server's blocking pool; unset: on the calling
// thread), resuming the caller on its own executor. The arguments must stay alive until then.
boost::asio::awaitable<bool> verify_password_hash_on(std::optional<boost::asio::any_io_executor> blocking,
                                                     std::string_view password, std::string_view phc);
boost::asio::awaitable<bool> basic_authorization_matches_on(
    std::optional<boost::asio::any_io_executor> blocking, std::string_view authorization,
    const AdminCredentials& credentials);

}  // namespace drelm::acme::http
