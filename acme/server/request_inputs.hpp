#pragma once
// What the router takes from a request before a handler runs, beside the path parameters: the
// raw body, a record from the query string, a record from a JSON body, a record from a form body.
// Each either yields its value or the plain-text refusal the client gets instead, so that a
// handler only ever sees inputs that decoded:
//
//   query  400 "Failed to deserialize query string: <reason>"
//   JSON   415 "Expected request with `Content-Type: application/json`"
//          400 "Failed to parse the request body as JSON: <reason>"
//          422 "Failed to deserialize the JSON body into the target type: <reason>"
//   form   415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`"
//          422 "Failed to deserialize form body: <reason>"
//   body   413 "Failed to buffer the request body: length limit exceeded"
//
// The body refusal applies to the three inputs that read the body, and only to them: a handler
// that takes no body answers whatever the body's size.

#include <utility>  // before any Asio header

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/http/http_message.hpp"
#include "base/json_reader.hpp"
#include "base/result.hpp"

namespace drelm::acme::server {

// The most a body input reads: 256 KiB, for every route.
inline constexpr std::size_t kRequestBodyLimit = 262'144;

// Nothing when the body may be read; the 413 refusal when it went over the limit
// (`Request::body_too_large`).
std::optional<http::Response> body_limit_refusal(const http::Request& request);

// The raw body, or the 413 refusal.
base::Result<std::string_view, http::Response> raw_body_input(const http::Request& request);

// ---- application/x-www-form-urlencoded: query strings and form bodies ----

struct FormField {
    std::string name;
    std::string value;
    bool operator==(const FormField&) const = default;
};
using FormFields = std::vector<FormField>;

// The name-value pairs of `text` in order: pairs separated by "&" (empty ones skipped), name and
// value by the first "=" (none: an empty value), "+" standing for a space and "%XX" for a byte.
// Bytes that do not form UTF-8 become U+FFFD, as the URL standard's form parser does, so the
// result is always text.
FormFields parse_urlencoded(std::string_view text);

// Reads the fields of one record. Names not asked for are ignored; a name asked for that occurs
// twice is refused ("duplicate field `name`"), and so is a required one that is missing
// ("missing field `name`").
class FormRecord {
public:
    explicit FormRecord(const FormFields& fields) : fields_(fields) {}

    base::Result<std::string, std::string> text(std::string_view name) const;
    base::Result<std::optional<std::string>, std::string> optional_text(std::string_view name) const;
    // Decimal digits only, up to 2^64 - 1 ("invalid digit found in `name`", "number too large
    // in `name`").
    base::Result<std::optional<std::uint64_t>, std::string> optional_unsigned(std::string_view name) const;

private:
    const FormFields& fields_;
};

template <typename T>
using FormReader = std::function<base::Result<T, std::string>(const FormRecord&)>;
template <typename T>
using JsonReader = std::function<base::json::ReadResult<T>(const base::json::Node&)>;

// The refusal texts, without their reasons.
inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";
inline constexpr std::string_view kJsonContentTypeRefusal = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxRefusal = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonShapeRefusal = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kFormContentTypeRefusal =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
inline constexpr std::string_view kFormRefusal = "Failed to deserialize form body: ";
inline constexpr std::string_view kBodyRefusal = "Failed to buffer the request body: ";

// Whether the request's `Content-Type` names JSON: "application/json" or "application/<x>+json",
// letter case and parameters aside.
bool has_json_content_type(const http::Request& request);
// Whether it names "application/x-www-form-urlencoded", letter case and parameters aside.
bool has_form_content_type(const http::Request& request);

// The record of the query string (an absent query reads as an empty one).
template <typename T>
base::Result<T, http::Response> query_input(const http::Request& request, const FormReader<T>& read) {
    const FormFields fields = parse_urlencoded(request.query().value_or(""));
    auto record = read(FormRecord(fields));
    if (!record) return base::Err(http::Response::text(400, std::string(kQueryRefusal) + record.error()));
    return std::move(record).value();
}

// The checks a JSON body passes before its record is read: the content type, the body limit,
// then the syntax. The parsed document, or the refusal.
base::Result<base::json::Node, http::Response> json_document_input(const http::Request& request);
template <typename T>
base::Result<T, http::Response> json_body_input(const http::Request& request, const JsonReader<T>& read) {
    auto document = json_document_input(request);
    if (!document) return base::Err(std::move(document).error());
    auto record = read(*document);
    if (!record)
        return base::Err(http::Response::text(
            422, std::string(kJsonShapeRefusal) + base::json::describe(record.error(), request.body)));
    return std::move(record).value();
}

// The content type and the body limit; then the decoded fields, or the refusal.
base::Result<FormFields, http::Response> form_fields_input(const http::Request& request);
template <typename T>
base::Result<T, http::Response> form_body_input(const http::Request& request, const FormReader<T>& read) {
    auto fields = form_fields_input(request);
    if (!fields) return base::Err(std::move(fields).error());
    auto record = read(FormRecord(*fields));
    if (!record) return base::Err(http::Response::text(422, std::string(kFormRefusal) + record.error()));
    return std::move(record).value();
}

}  // namespace drelm::acme::server
