/*
 * Keeps header fields as one ordered list, splits request targets, builds replies and tests their
 * headers before they are sent. Lookups by name scan the list through header_name_equals, so
 * spelling may differ in ASCII case while the order of the fields is kept. The text and json
 * builders go through with_body, which stores what it is given without testing it. Names and
 * values are tested in checked_for_wire, so that call belongs after the last header change.
 */
#include "acme/http/http_message.hpp"

#include <algorithm>

namespace drelm::acme::http {

namespace {

// Folds A to Z only, whatever the locale; other bytes come back unchanged and so must match
// exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 turns an upper-case letter into its lower-case one: 'A' is 0x41 and becomes
    // 0x61. Bytes from 0x80 up keep their high bit, stay above 'z' and fail here.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // The view leaves out the literal's closing NUL, so a zero byte is not found and is refused.
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal reads as many characters from b as
    // a has, which would run past the end of a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // The view returned points into the stored field, so it must not be used after the list is
    // changed.
    for (const auto& field : fields_)
        if (header_name_equals(field.name, name)) return std::string_view(field.value);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& field : fields_)
        if (header_name_equals(field.name, name)) out.emplace_back(field.value);
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const HeaderField& field) { return header_name_equals(field.name, name); });
    if (first == fields_.end()) {
        fields_.push_back({std::string(name), std::move(value)});
        return;
    }
    // The name is replaced too, so the caller's spelling wins: setting content-type over
    // Content-Type leaves the lower-case form.
    first->name = std::string(name);
    first->value = std::move(value);
    // Starts after first so that the field just written survives; the remaining fields close up in
    // their old order.
    fields_.erase(std::remove_if(first + 1, fields_.end(),
                                 [&](const HeaderField& field) { return header_name_equals(field.name, name); }),
                  fields_.end());
}

void Headers::append(std::string_view name, std::string value) { fields_.push_back({std::string(name), std::move(value)}); }

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const HeaderField& field) { return header_name_equals(field.name, name); });
}

std::string_view Request::path() const {
    std::string_view whole(target);
    // Without a '?' find gives npos, and substr cuts that count down to the whole target.
    return whole.substr(0, whole.find('?'));
}

std::optional<std::string_view> Request::query() const {
    const auto mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    // For "/a?" mark is 2 and the view starts at 3, the size, which substr allows. The result is
    // an empty query, distinct from having none.
    return std::string_view(target).substr(mark + 1);
}

Response Response::with_body(std::uint16_t status, std::string content_type, std::string body) {
    Response reply{status, {}, std::move(body)};
    reply.headers.set("content-type", std::move(content_type));
    return reply;
}

Response Response::text(std::uint16_t status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(std::uint16_t status, std::string body) { return with_body(status, "application/json", std::move(body)); }

Response Response::empty(std::uint16_t status, std::optional<std::string> location) {
    Response reply{status, {}, {}};
    if (location) reply.headers.set("location", std::move(*location));
    return reply;
}

// The layer added last runs first: wrap(a, wrap(b, h)) enters a, which reaches b and then h only
// by calling its next.
Handler wrap(Layer layer, Handler next) {
    // Hands back the layer's own task rather than a task awaiting it: one coroutine frame less
    // per layer and request. `next` lives in the returned handler, which the caller keeps alive
    // while it awaits.
    return [layer = std::move(layer), next = std::move(next)](Request& request) { return layer(request, next); };
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test
        // without this cast; with it they are accepted. An empty value passes.
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

bool is_valid_header_name(std::string_view name) {
    // The empty test is needed because all_of is true for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

Response checked_for_wire(Response reply) {
    // Fields are tested in order, name before value, and the first bad one decides the message.
    // The substitute reply keeps nothing of the old status, headers or body.
    for (const auto& field : reply.headers.fields()) {
        if (!is_valid_header_name(field.name)) return Response::text(500, "invalid HTTP header name");
        if (!is_valid_header_value(field.value)) return Response::text(500, "failed to parse header value");
    }
    return reply;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

}  // namespace drelm::acme::http
