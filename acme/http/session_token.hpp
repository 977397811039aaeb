#pragma once
// Admin session tokens: the value of the cookie "drelm_admin_session" that keeps a browser logged
// in to the admin interface without a session table on the server. A token is three lower-case
// hexadecimal fields joined by ".":
//
//   <16 digits: issue time, big-endian 64-bit Unix seconds>.<32 digits: 16 random bytes>.<64 digits: MAC>
//
// where the MAC is HMAC-SHA256 under the server's session key over the first two fields and the
// dot between them, exactly as written. A token is valid while it is younger than 8 hours; the
// key is made afresh at every start, so a restart ends every session.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acme/http/http_message.hpp"
#include "base/bytes.hpp"

namespace drelm::acme::http {

inline constexpr std::string_view kSessionCookieName = "drelm_admin_session";
inline constexpr std::uint64_t kSessionLifetimeSeconds = 28'800;

// The 32-byte HMAC key of the session tokens; wiped when it ends.
class SessionKey {
public:
    static constexpr std::size_t kSize = 32;
    using Bytes = std::array<std::uint8_t, kSize>;

    explicit SessionKey(const Bytes& bytes) : bytes_(bytes) {}
    // A key from the operating system's random source; the process ends with "Error: ..." when
    // that source fails.
    static SessionKey generate();

    SessionKey(const SessionKey&) = default;
    SessionKey& operator=(const SessionKey&) = default;
    ~SessionKey();

    base::ByteView view() const { return {bytes_.data(), bytes_.size()}; }

private:
    Bytes bytes_;
};

// The wall clock in whole Unix seconds; 0 when it reads before 1970.
std::uint64_t unix_seconds_now();

// A fresh token issued now (or at `issued_at`, Unix seconds), with 16 fresh random bytes.
std::string create_session_token(const SessionKey& key);
std::string create_session_token(const SessionKey& key, std::uint64_t issued_at);

// True when `token` has exactly three "."-separated fields, its third decodes from hexadecimal
// (either case) to the 32-byte MAC of the first two under `key` (compared in constant time), and
// its first decodes to exactly 8 bytes: an issue time less than 28,800 s before `now` (Unix
// seconds). A time in the future counts as age 0.
bool session_token_valid(std::string_view token, const SessionKey& key, std::uint64_t now);

// The token the request's first `Cookie` header carries: the rest of the first of its
// ";"-separated, trimmed pieces that begins with exactly "drelm_admin_session=". Nothing when
// there is no such piece, or the header is not visible ASCII. Later pieces of the same name are
// never looked at.
std::optional<std::string_view> session_cookie_token(const Headers& headers);

// Whether the request's session cookie (as `session_cookie_token` finds it) is a valid token.
bool session_cookie_valid(const Headers& headers, const SessionKey& key, std::uint64_t now);

// The `set-cookie` value that hands `token` to the browser, "; Secure" added exactly when the
// server runs with TLS:
// "drelm_admin_session=<token>; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=28800[; Secure]".
std::string session_cookie(std::string_view token, bool secure);

// The `set-cookie` value that has the browser drop its session cookie at once; the same over
// TLS and plain HTTP: "drelm_admin_session=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0".
std::string clearing_session_cookie();

}  // namespace drelm::acme::http
