// Feeds arbitrary Cookie and Authorization values to the admin layer's parsers. Besides not
// crashing: what the Basic parser accepts re-encodes to exactly the value it was given, only the
// configured user and password match, a found session token is the rest of a piece of the header,
// no made-up token passes the MAC check, and a real token changed in one place passes only when
// the change is the letter case of a MAC digit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/http/admin_credentials.hpp"
#include "acme/http/session_token.hpp"
#include "base/encoding.hpp"

namespace {

using namespace drelm;
using namespace drelm::acme::http;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Made by python3-argon2 for the password "pw" with the cheapest parameters, so that every run
// can afford a full verification.
constexpr std::string_view kPhc = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$F8bBQbTgL5fO3QK0XHaH8G3TAO/bdx5JpDaweDAe4I0";
constexpr std::uint64_t kNow = 1'700'000'000;

const SessionKey& key() {
    static const SessionKey made([] {
        SessionKey::Bytes bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return bytes;
    }());
    return made;
}

bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char flip_case(char c) { return static_cast<char>(c ^ 0x20); }

void check_authorization(std::string_view value) {
    static const AdminCredentials admin{"admin", std::string(kPhc)};
    const auto parsed = parse_basic_authorization(value);
    if (parsed) {
        std::string pair = parsed->username + ":";
        pair += parsed->password.view();
        require("Basic " + base::base64_encode(base::as_bytes(pair)) == value);
    }
    const bool matches = basic_authorization_matches(value, admin);
    require(matches == (parsed && parsed->username == "admin" && parsed->password.view() == "pw"));
}

void check_cookie(std::string_view value) {
    const Headers headers{{"Cookie", std::string(value)}};
    const auto token = session_cookie_token(headers);
    if (token) {
        const std::string_view header = *headers.get("cookie");
        require(token->data() >= header.data() && token->data() + token->size() <= header.data() + header.size());
        const std::string_view before(header.data(), static_cast<std::size_t>(token->data() - header.data()));
        require(before.ends_with("drelm_admin_session="));
    }
    require(!session_cookie_valid(headers, key(), kNow));
    require(!session_token_valid(value, key(), kNow));
}

void check_changed_token(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return;
    std::uint64_t issued = 0;
    for (int i = 0; i < 8; ++i) issued = issued << 8 | data[i];
    const std::string token = create_session_token(key(), issued);
    const std::uint64_t age = kNow > issued ? kNow - issued : 0;
    require(session_token_valid(token, key(), kNow) == (age < kSessionLifetimeSeconds));
    if (age >= kSessionLifetimeSeconds) return;

    const std::size_t at = data[8] % token.size();
    std::string changed = token;
    changed[at] = static_cast<char>(data[9]);
    if (changed == token) return;
    const bool case_of_mac_digit = at > 49 && is_hex_letter(token[at]) && changed[at] == flip_case(token[at]);
    require(session_token_valid(changed, key(), kNow) == case_of_mac_digit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool hash_verifies = verify_password_hash("pw", kPhc);
    require(hash_verifies);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_authorization(text);
    check_cookie(text);
    check_changed_token(data, size);
    return 0;
}
