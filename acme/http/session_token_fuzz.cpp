// Feeds arbitrary `Cookie` and `Authorization` values to the admin access layer's extraction and
// token check. The input's first line is the Cookie value, the rest the Authorization value.
// Besides not crashing: the token found is a piece of the header; a token accepted has exactly
// three fields; a token made at a time taken from the input is accepted up to 28,799 s later and
// refused from 28,800 s on; Basic credentials that parse encode back to the value given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/http/admin_credentials.hpp"
#include "acme/http/session_token.hpp"
#include "base/encoding.hpp"

namespace {

using namespace drelm::acme::http;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const SessionKey& key() {
    static const SessionKey key(SessionKey::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string cookie(input.substr(0, newline));
    const std::string authorization(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

    const Headers headers{{"Cookie", cookie}, {"Authorization", authorization}};
    const auto token = session_cookie_token(headers);
    if (token) {
        require(token->data() >= headers.get("cookie")->data());
        require(token->data() + token->size() <= headers.get("cookie")->data() + headers.get("cookie")->size());
    }
    std::uint64_t now = 0;
    for (std::size_t i = 0; i < 8 && i < size; ++i) now = now << 8 | data[i];
    if (session_cookie_valid(headers, key(), now)) {
        std::size_t dots = 0;
        for (const char c : *token) dots += c == '.';
        require(dots == 2);
    }

    if (now <= UINT64_MAX - kSessionLifetimeSeconds) {
        const std::string made = create_session_token(key(), now);
        require(session_token_valid(made, key(), now));
        require(session_token_valid(made, key(), now + kSessionLifetimeSeconds - 1));
        require(!session_token_valid(made, key(), now + kSessionLifetimeSeconds));
        require(session_cookie_valid(Headers{{"Cookie", "a=b; " + std::string(kSessionCookieName) + "=" + made}}, key(), now));
    }

    if (const auto basic = parse_basic_authorization(authorization)) {
        const std::string pair = basic->username + ":" + std::string(basic->password.view());
        require(authorization == "Basic " + drelm::base::base64_encode(drelm::base::as_bytes(pair)));
    }
    return 0;
}
