/*
 * Decides whether an EST request may go on, by HTTP Basic authentication against the one
 * configured admin account. The checks run from cheap to costly: credentials must be configured,
 * the header must parse, the username must match, the configured hash must be well formed, and
 * only then is the password verified on the blocking pool. The first failure ends the sequence
 * with a finished HTTP response, which the caller sends as it is. The PHC helpers check the form
 * of the hash only, so that a configuration mistake is not reported as a wrong password.
 */
#include "acme/enrol/est_authentication.hpp"

#include <vector>

#include "acme/http/admin_credentials.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::enrol {
namespace {

namespace log = base::log;
using boost::asio::awaitable;
using http::Response;

constexpr std::string_view kTarget = "drelm_acme::est";
constexpr std::string_view kBasicPrefix = "Basic ";
constexpr std::string_view kChallenge = "Basic realm=\"est\"";

// Each 401 given here is built by this function, because HTTP requires such a reply to carry a
// WWW-Authenticate challenge. The 400 and 500 replies carry none.
Response challenge(std::string body) {
    Response reply = Response::text(401, std::move(body));
    reply.headers.set("www-authenticate", std::string(kChallenge));
    return reply;
}

base::Result<void, Response> refused(Response reply) { return base::Err(std::move(reply)); }

bool is_visible_ascii_or_tab(std::string_view text) {
    for (const char c : text) {
        // Without the cast a byte such as 0xC3 could be negative where char is signed; as unsigned
        // it is 195, above 0x7e, and is refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte != 0x09 && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

Response fault_reply(EstAuthorizationFault fault) {
    switch (fault) {
    // Leaves the switch for the 401 below, which invites the client to authenticate. The other
    // faults mean that credentials were sent but cannot be read, so they get a 400.
    case EstAuthorizationFault::Missing: break;
    case EstAuthorizationFault::InvalidBase64: return Response::text(400, "Invalid base64 in Authorization header");
    case EstAuthorizationFault::InvalidUtf8: return Response::text(400, "Invalid UTF-8 in Authorization header");
    case EstAuthorizationFault::NoColon:
        return Response::text(400, "Invalid Basic Auth format (expected user:password)");
    }
    log::debug(kTarget, "EST: missing or invalid Authorization header");
    return challenge("EST authentication required");
}

// ---- PHC strings ----

bool all_of_chars(std::string_view text, bool (*allowed)(char)) {
    // Empty text passes, so each caller also checks the length.
    for (const char c : text)
        if (!allowed(c)) return false;
    return true;
}
bool is_lower_digit_or_hyphen(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// The Base64 alphabet without "=", as PHC strings carry no padding.
bool is_b64(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/'; }
bool is_value_char(char c) { return is_b64(c) || c == '.' || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_symbol(std::string_view text) {
    return !text.empty() && text.size() <= 32 && all_of_chars(text, is_lower_digit_or_hyphen);
}

// Empty pieces are kept: "a,,b" gives "a", "", "b". There is at least one piece even for empty
// text, so the first element can be read without a check. The views point into `text` and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Returns a description of the first bad pair, or nothing. "m=65536,t=3,p=4" passes; a trailing
// comma leaves an empty last pair, which fails for having no "=". A second "=" in a pair falls
// into the value and is refused there.
std::optional<std::string> parameters_fault(std::string_view segment) {
    for (std::string_view pair : split(segment, ',')) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return "parameter without a value: " + std::string(pair);
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        if (!is_symbol(name)) return "invalid parameter name: " + std::string(name);
        if (value.empty() || value.size() > 64 || !all_of_chars(value, is_value_char))
            return "invalid value of parameter " + std::string(name);
    }
    return std::nullopt;
}

}  // namespace

// A missing header, another scheme and bytes outside visible ASCII all count as Missing; the later
// faults need the Basic prefix. The first colon splits the pair, so "user:pa:ss" gives the
// username "user" and the password "pa:ss". Either side may be empty.
base::Result<EstBasicCredentials, EstAuthorizationFault> parse_est_authorization(
    std::optional<std::string_view> authorization) {
    if (!authorization || !is_visible_ascii_or_tab(*authorization) || !authorization->starts_with(kBasicPrefix))
        return base::Err(EstAuthorizationFault::Missing);
    auto decoded = base::base64_decode(authorization->substr(kBasicPrefix.size()));
    if (!decoded) return base::Err(EstAuthorizationFault::InvalidBase64);
    // The decoded bytes contain the password, so they are put into a secret holder at once. `text`
    // is a view into it, and the results are copied out before it goes away.
    const base::SecretBytes pair = base::SecretBytes::take(*decoded);
    const std::string_view text = base::as_text(pair.view());
    if (!base::is_valid_utf8(text)) return base::Err(EstAuthorizationFault::InvalidUtf8);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return base::Err(EstAuthorizationFault::NoColon);
    return EstBasicCredentials{std::string(text.substr(0, colon)), base::SecretString(text.substr(colon + 1))};
}

// `next` walks the fields; each optional one is stepped over only if present.
// "$argon2id$v=19$m=65536,t=3,p=4$abcd$abcdef" has five fields and leaves `next` at 5, so nothing
// is left over. "$argon2id" alone is also well formed.
std::optional<std::string> phc_string_fault(std::string_view phc) {
    if (!phc.starts_with('$')) return "the hash does not begin with \"$\"";
    std::vector<std::string_view> fields = split(phc.substr(1), '$');
    std::size_t next = 0;
    if (!is_symbol(fields[next])) return "invalid algorithm identifier";
    ++next;
    if (next < fields.size() && fields[next].starts_with("v=")) {
        const std::string_view version = fields[next].substr(2);
        if (version.empty() || version.size() > 10 || !all_of_chars(version, is_digit)) return "invalid version";
        ++next;
    }
    // An "=" marks parameters, since a salt cannot contain one. A padded salt such as "ab==" is
    // therefore read as parameter "ab" with the value "=", and refused.
    if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
        if (auto fault = parameters_fault(fields[next])) return fault;
        ++next;
    }
    if (next < fields.size()) {
        const std::string_view salt = fields[next];
        if (salt.size() < 4 || salt.size() > 64 || !all_of_chars(salt, is_value_char)) return "invalid salt";
        ++next;
    }
    if (next < fields.size()) {
        const std::string_view hash = fields[next];
        // Four Base64 characters carry three bytes. One left over holds just 6 bits, less than a
        // byte, so a length of 5 is impossible while 6 is fine.
        if (hash.empty() || !all_of_chars(hash, is_b64) || hash.size() % 4 == 1) return "invalid hash";
        ++next;
    }
    if (next < fields.size()) return "too many fields";
    return std::nullopt;
}

awaitable<base::Result<void, Response>> authenticate_est_request(const EnrolContext& context,
                                                                 const http::Headers& headers) {
    // Without configured credentials every request is refused, so leaving the setting out does not
    // open enrolment.
    if (!context.admin_credentials) {
        log::warn(kTarget, "EST: no admin credentials configured, rejecting request");
        co_return refused(challenge("EST authentication required but no credentials configured"));
    }
    const http::AdminCredentials& configured = *context.admin_credentials;
    auto given = parse_est_authorization(headers.get("authorization"));
    if (!given) co_return refused(fault_reply(given.error()));
    // Compared in constant time, so the duration does not tell how much of the username was right.
    if (!base::constant_time_equal(given->username, configured.username)) {
        log::debug(kTarget, "EST: username mismatch", {{"user", given->username}});
        co_return refused(challenge("Invalid credentials"));
    }
    // Checked before verification so that an unusable hash gives a 500 and an error in the log,
    // where the operator will look, and not a 401 that blames the client.
    if (auto fault = phc_string_fault(configured.password_hash)) {
        log::error(kTarget, "EST: invalid password hash in config: {}", *fault);
        co_return refused(Response::text(500, "Server authentication configuration error"));
    }
    // Password hashing is slow by design, so it runs on the blocking pool while the coroutine is
    // suspended. The password view stays valid because `given` lives in this frame.
    const bool verified =
        co_await http::verify_password_hash_on(context.engine.blocking, given->password.view(), configured.password_hash);
    if (!verified) {
        log::debug(kTarget, "EST: password verification failed");
        // The same reply as for a wrong username, so the client is not told which half was wrong;
        // the debug log tells them apart.
        co_return refused(challenge("Invalid credentials"));
    }
    co_return base::Ok{};
}

}  // namespace drelm::acme::enrol
