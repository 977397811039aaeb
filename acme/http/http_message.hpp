#pragma once
// The server's own request and reply types. Handlers and middleware layers are plain functions
// over these; the listener converts them from and to the wire (Beast stays in the transport
// files, so that handlers compile quickly and tests can call them directly).
//
// A reply is a status, a body and an ordered list of header fields. Handlers build it with
// `set`, which replaces every field of the same name (the first keeps its place), and `append`,
// which adds one beside those already there (a second `Link`, a `Set-Cookie`). Names compare
// without regard to ASCII letter case, as HTTP's do.

#include <utility>  // before any Asio header

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

namespace drelm::acme::http {

struct HeaderField {
    std::string name;
    std::string value;
    bool operator==(const HeaderField&) const = default;
};

// True when the two header names are equal but for ASCII letter case.
bool header_name_equals(std::string_view a, std::string_view b);

class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<HeaderField> fields) : fields_(fields) {}

    // The first field of that name, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every field of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    // Replaces every field of that name by one field with `value`, at the place of the first
    // (at the end when there was none).
    void set(std::string_view name, std::string value);
    // Adds one field at the end, beside any of the same name.
    void append(std::string_view name, std::string value);
    // Removes every field of that name.
    void remove(std::string_view name);

    const std::vector<HeaderField>& fields() const { return fields_; }
    bool operator==(const Headers&) const = default;

private:
    std::vector<HeaderField> fields_;
};

struct Request {
    std::string method{};  // as sent: "GET", "HEAD", "POST", ...
    std::string target{};  // as sent: the path and, after "?", the query
    Headers headers{};
    std::string body{};
    // The connection's peer, as the listener saw it; absent when the transport gives none.
    std::optional<boost::asio::ip::address> peer{};
    // The request's identifier, set by the request-identifier layer for every later layer.
    std::optional<std::string> request_id{};
    bool body_too_large = false;

    // The target up to the "?" (the whole target without one).
    std::string_view path() const;
    // The text after the first "?", or nothing when there is no "?".
    std::optional<std::string_view> query() const;
};

struct Response {
    std::uint16_t status = 200;
    Headers headers{};
    std::string body{};

    // A reply with `content-type` set to `content_type`.
    static Response with_body(std::uint16_t status, std::string content_type, std::string body);
    // "text/plain; charset=utf-8".
    static Response text(std::uint16_t status, std::string body);
    // "application/json".
    static Response json(std::uint16_t status, std::string body);
    // An empty body, only the status and, when given, a `location`.
    static Response empty(std::uint16_t status, std::optional<std::string> location = std::nullopt);
};

// The rest of the stack, as a layer sees it: the next layer, or the handler at the end.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A middleware layer: may answer itself, or run `next` and adjust its reply.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// `next` wrapped in `layer`.
Handler wrap(Layer layer, Handler next);

// True when `value` may stand as a header value: no control character but horizontal tab, and
// no DEL.
bool is_valid_header_value(std::string_view value);
// True when `name` is an HTTP token (RFC 9110 section 5.6.2), not empty.
bool is_valid_header_name(std::string_view name);

// The reply as it may leave the server. A header field that cannot go on the wire turns the whole
// reply into a 500 with a plain-text body naming the fault: "invalid HTTP header name" for a bad
// name, "failed to parse header value" for a bad value.
Response checked_for_wire(Response reply);

// The reason phrase of a status code ("Not Found"), empty for codes without a registered one.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace drelm::acme::http
