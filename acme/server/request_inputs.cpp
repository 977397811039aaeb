/*
 * Turns the raw text of a request into checked values, or into the refusal to send back. Body
 * inputs check the content type first where they need one, then the size flag, and only then look
 * at the content. Query strings and form bodies share one decoder, `parse_urlencoded`, whose pairs
 * `FormRecord` searches by name. The record methods report a fault as a bare reason; the status
 * and the leading text are added by the caller, so the same reader serves both query and form.
 */
#include "acme/server/request_inputs.hpp"

#include <charconv>

#include "acme/server/route_matcher.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {
namespace {

using base::Err;

// "+" as a space, "%XX" as its byte (an encoded "+" is "%2B", so the order is safe), then any
// ill-formed UTF-8 as U+FFFD, one for each byte the decoder stops at.
std::string form_decode(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    std::string bytes = percent_decode(spaced);
    if (base::is_valid_utf8(bytes)) return bytes;
    std::string out;
    std::string_view rest(bytes);
    // Each failed round drops one byte, so the loop moves on. For "%FF%41" the bytes are FF 41: FF
    // starts no character and becomes U+FFFD, then "A" is copied.
    while (!rest.empty()) {
        if (const auto ch = base::decode_utf8_char(rest)) {
            out.append(rest.substr(0, ch->length));
            rest.remove_prefix(ch->length);
        } else {
            base::append_utf8(out, U'\uFFFD');
            rest.remove_prefix(1);
        }
    }
    return out;
}

// The media type of the request (before any ";"), trimmed and in lower case.
std::string media_type(const http::Request& request) {
    std::string_view value = request.headers.get("content-type").value_or("");
    // Without a ";" `find` gives npos, and `substr` then takes the whole value.
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string out(value);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The one value of `name`: none when absent, an error when it occurs twice.
base::Result<const std::string*, std::string> lone_value(const FormFields& fields, std::string_view name) {
    // Points into `fields`, so it is good only while they live unchanged; the record methods copy
    // the value out. Null means absent, which is not an error here.
    const std::string* found = nullptr;
    for (const FormField& field : fields) {
        if (field.name != name) continue;
        // The scan goes on after a hit to find this case; "kind=a&kind=a" is refused although both
        // values agree.
        if (found) return Err("duplicate field `" + std::string(name) + "`");
        found = &field.value;
    }
    return found;
}

}  // namespace

std::optional<http::Response> body_limit_refusal(const http::Request& request) {
    if (!request.body_too_large) return std::nullopt;
    // Goes by the flag alone; the body's size is not measured here.
    return http::Response::text(413, std::string(kBodyRefusal) + "length limit exceeded");
}

base::Result<std::string_view, http::Response> raw_body_input(const http::Request& request) {
    if (auto refused = body_limit_refusal(request)) return Err(std::move(*refused));
    // A view into the request, which must outlive it.
    return std::string_view(request.body);
}

FormFields parse_urlencoded(std::string_view text) {
    FormFields out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        // Pairs are split before they are decoded, so an escaped separator stays data:
        // "x=%3D%26&y==" gives "=&" for x and "=" for y.
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        out.push_back({form_decode(name), form_decode(value)});
    }
    return out;
}

base::Result<std::string, std::string> FormRecord::text(std::string_view name) const {
    auto value = lone_value(fields_, name);
    if (!value) return Err(std::move(value).error());
    // `!value` above is the duplicate, `!*value` the null pointer of an absent name. "name=" is
    // present and reads as an empty text.
    if (!*value) return Err("missing field `" + std::string(name) + "`");
    return **value;
}

base::Result<std::optional<std::string>, std::string> FormRecord::optional_text(std::string_view name) const {
    auto value = lone_value(fields_, name);
    if (!value) return Err(std::move(value).error());
    if (!*value) return std::optional<std::string>();
    return std::optional<std::string>(**value);
}

base::Result<std::optional<std::uint64_t>, std::string> FormRecord::optional_unsigned(std::string_view name) const {
    auto value = lone_value(fields_, name);
    if (!value) return Err(std::move(value).error());
    if (!*value) return std::optional<std::uint64_t>();
    const std::string& digits = **value;
    // An empty value is refused, unlike an absent field. Once only digits are left, overflow is
    // the one way `from_chars` can fail, so the message below fits.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return Err("invalid digit found in `" + std::string(name) + "`");
    std::uint64_t number = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (fault != std::errc() || end != digits.data() + digits.size())
        return Err("number too large in `" + std::string(name) + "`");
    return std::optional<std::uint64_t>(number);
}

bool has_json_content_type(const http::Request& request) {
    const std::string type = media_type(request);
    if (type == "application/json") return true;
    // 17 is the length of "application/" (12) plus "+json" (5), so "application/+json", with
    // nothing between them, does not count.
    return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
}

bool has_form_content_type(const http::Request& request) {
    return media_type(request) == "application/x-www-form-urlencoded";
}

base::Result<base::json::Node, http::Response> json_document_input(const http::Request& request) {
    // A wrong content type wins over a body that is too large: 415, not 413.
    if (!has_json_content_type(request)) return Err(http::Response::text(415, std::string(kJsonContentTypeRefusal)));
    if (auto refused = body_limit_refusal(request)) return Err(std::move(*refused));
    auto document = base::json::parse(request.body);
    if (!document)
        return Err(http::Response::text(
            400, std::string(kJsonSyntaxRefusal) + base::json::describe(document.error(), request.body)));
    return std::move(document).value();
}

base::Result<FormFields, http::Response> form_fields_input(const http::Request& request) {
    if (!has_form_content_type(request)) return Err(http::Response::text(415, std::string(kFormContentTypeRefusal)));
    if (auto refused = body_limit_refusal(request)) return Err(std::move(*refused));
    // Any text can be split into pairs, so a form has no syntax refusal; what is wrong with its
    // fields comes out when the record is read.
    return parse_urlencoded(request.body);
}

}  // namespace drelm::acme::server
