/*
 * Checks a password against an Argon2 hash and a Basic header against the admin's stored user and
 * hash. The header is first taken apart into user and password, then both are compared, and a
 * value that fails to parse ends the check before any hashing. The coroutine forms pass the same
 * synchronous functions to an executor, so the two ways cannot give different answers.
 */
#include "acme/http/admin_credentials.hpp"

#include <argon2.h>

#include <array>
#include <string>

#include "acme/http/run_on.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::http {

namespace {

constexpr std::string_view kBasicScheme = "Basic ";

struct Variant {
    std::string_view prefix;
    argon2_type type;
};
// The closing "$" belongs to each prefix: without it "$argon2i" would also match an argon2id hash,
// and the order of the entries would decide.
constexpr std::array<Variant, 3> kVariants{{
    {"$argon2id$", Argon2_id},
    {"$argon2i$", Argon2_i},
    {"$argon2d$", Argon2_d},
}};

}  // namespace

bool verify_password_hash(std::string_view password, std::string_view phc) {
    // The library reads the hash as a C string: a NUL would cut it short and let a prefix of the
    // text stand for the whole.
    if (phc.find('\0') != std::string_view::npos) return false;
    for (const Variant& variant : kVariants) {
        if (!phc.starts_with(variant.prefix)) continue;
        // A string_view need not end in a NUL, which the C function relies on, hence the copy.
        const std::string encoded(phc);
        return argon2_verify(encoded.c_str(), password.data(), password.size(), variant.type) == ARGON2_OK;
    }
    return false;
}

std::optional<BasicCredentials> parse_basic_authorization(std::string_view authorization) {
    if (!authorization.starts_with(kBasicScheme)) return std::nullopt;
    auto decoded = base::base64_decode(authorization.substr(kBasicScheme.size()));
    if (!decoded) return std::nullopt;
    const base::SecretBytes pair = base::SecretBytes::take(*decoded);
    // The text is a view into `pair`, so `pair` must stay alive until the user and password have
    // been copied out below.
    const std::string_view text = base::as_text(pair.view());
    if (!base::is_valid_utf8(text)) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // For "admin:pa:ss" the user is "admin" and the password "pa:ss"; either side may be empty.
    return BasicCredentials{std::string(text.substr(0, colon)), base::SecretString(text.substr(colon + 1))};
}

bool basic_authorization_matches(std::string_view authorization, const AdminCredentials& credentials) {
    const auto given = parse_basic_authorization(authorization);
    if (!given) return false;
    // Both results are computed before they are joined, since && on the calls themselves would
    // skip the Argon2 run for a wrong user.
    const bool user_matches = base::constant_time_equal(given->username, credentials.username);
    const bool password_matches = verify_password_hash(given->password.view(), credentials.password_hash);
    return user_matches && password_matches;
}

boost::asio::awaitable<bool> verify_password_hash_on(std::optional<boost::asio::any_io_executor> blocking,
                                                     std::string_view password, std::string_view phc) {
    co_return co_await run_on(blocking, [password, phc] { return verify_password_hash(password, phc); });
}

boost::asio::awaitable<bool> basic_authorization_matches_on(
    std::optional<boost::asio::any_io_executor> blocking, std::string_view authorization,
    const AdminCredentials& credentials) {
    // The lambda holds a view and a reference, not copies, so the header text and credentials are
    // read while the caller is suspended.
    co_return co_await run_on(blocking,
                              [authorization, &credentials] { return basic_authorization_matches(authorization, credentials); });
}

}  // namespace drelm::acme::http
