/*
 * Makes and checks signed admin session tokens and moves them in and out of cookies. Creation
 * writes time and nonce, signs that text and appends the signature; checking splits the token,
 * recomputes the signature over the same text and only then reads the time. No record of issued
 * tokens is kept here, so validity rests on the key, the token and the `now` passed in.
 */
#include "acme/http/session_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include <fmt/format.h>

#include "acme/http/header_text.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace drelm::acme::http {

namespace {

using Mac = std::array<std::uint8_t, 32>;

Mac mac_of(const SessionKey& key, std::string_view payload) {
    // Sized for a SHA-256 digest; choosing another hash below means changing `Mac` too.
    Mac mac{};
    unsigned int length = 0;
    const auto bytes = key.view();
    HMAC(EVP_sha256(), bytes.data(), static_cast<int>(bytes.size()),
         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac.data(), &length);
    return mac;
}

}  // namespace

SessionKey SessionKey::generate() {
    Bytes bytes{};
    // Clears the local array on leaving, after the returned key has taken its own copy.
    base::WipeOnExit wipe(bytes);
    base::fill_random_or_exit(bytes);
    return SessionKey(bytes);
}

SessionKey::~SessionKey() { base::secure_wipe(bytes_.data(), bytes_.size()); }

std::uint64_t unix_seconds_now() {
    const std::int64_t seconds = base::UtcTime::now().unix_seconds();
    // A plain cast would turn -1 into 18446744073709551615, and tokens with ordinary issue times
    // would look expired.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string create_session_token(const SessionKey& key) { return create_session_token(key, unix_seconds_now()); }

std::string create_session_token(const SessionKey& key, std::uint64_t issued_at) {
    std::array<std::uint8_t, 16> nonce{};
    base::fill_random_or_exit(nonce);
    // Zero padding gives the eight bytes the check insists on: 28800 becomes 0000000000007080,
    // whereas a bare 7080 would decode to two bytes and be refused.
    std::string token = fmt::format("{:016x}.{}", issued_at, base::hex_encode(nonce));
    // Signed before the second dot is added, matching the `substr(0, second_dot)` that the check
    // signs again.
    const Mac mac = mac_of(key, token);
    token += '.';
    token += base::hex_encode(mac);
    return token;
}

bool session_token_valid(std::string_view token, const SessionKey& key, std::uint64_t now) {
    const auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return false;
    const auto second_dot = token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) return false;

    const auto given_mac = base::hex_decode(token.substr(second_dot + 1));
    if (!given_mac) return false;
    const Mac mac = mac_of(key, token.substr(0, second_dot));
    // The signature is settled before the time is decoded, so an altered issue time is refused
    // here.
    if (!base::constant_time_equal(*given_mac, base::ByteView(mac))) return false;

    const auto stamp = base::hex_decode(token.substr(0, first_dot));
    if (!stamp || stamp->size() != 8) return false;
    std::uint64_t issued_at = 0;
    // Folds the bytes with the most significant first: a stamp ending in 0x70, 0x80 gives 0x70 *
    // 256 + 0x80 = 28800.
    for (const std::uint8_t byte : *stamp) issued_at = issued_at << 8 | byte;
    // Avoids unsigned wrap-around when the clock has stepped back: issued at 100 and checked at 90
    // gives age 0, not a huge number.
    const std::uint64_t age = now > issued_at ? now - issued_at : 0;
    return age < kSessionLifetimeSeconds;
}

std::optional<std::string_view> session_cookie_token(const Headers& headers) {
    const auto cookies = visible_header(headers, "cookie");
    if (!cookies) return std::nullopt;
    std::string_view rest = *cookies;
    while (true) {
        const auto semicolon = rest.find(';');
        const std::string_view piece = trim_blanks(rest.substr(0, semicolon));
        // The "=" is tested separately so that a longer name such as "drelm_admin_session2" does
        // not match. The result is a view into the header text, so `headers` must outlive it.
        if (piece.starts_with(kSessionCookieName) && piece.substr(kSessionCookieName.size()).starts_with('='))
            return piece.substr(kSessionCookieName.size() + 1);
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
    }
}

bool session_cookie_valid(const Headers& headers, const SessionKey& key, std::uint64_t now) {
    const auto token = session_cookie_token(headers);
    return token && session_token_valid(*token, key, now);
}

std::string session_cookie(std::string_view token, bool secure) {
    // `Max-Age` uses the same constant as the token check, so browser and server apply the same
    // lifetime.
    return fmt::format("{}={}; Path=/admin; HttpOnly; SameSite=Strict; Max-Age={}{}", kSessionCookieName, token,
                       kSessionLifetimeSeconds, secure ? "; Secure" : "");
}

std::string clearing_session_cookie() {
    // Name and path must stay equal to those in `session_cookie`, since a browser replaces a
    // stored cookie only when they match.
    return fmt::format("{}=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0", kSessionCookieName);
}

}  // namespace drelm::acme::http
