// Feeds arbitrary query strings and form bodies to the urlencoded decoder and the record readers.
// Besides not crashing: every decoded name and value is UTF-8, there is never more than one pair
// per "&"-separated piece, a text without escapes, "+" or separators is its own single name, and
// a record either reads or names the field it refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/server/request_inputs.hpp"
#include "base/utf8.hpp"

namespace {

using namespace drelm::acme::server;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Record {
    std::string operation;
    std::optional<std::string> message;
    std::optional<std::uint64_t> limit;
};

const FormReader<Record> read_record = [](const FormRecord& fields) -> drelm::base::Result<Record, std::string> {
    auto operation = fields.text("operation");
    if (!operation) return drelm::base::Err(std::move(operation).error());
    auto message = fields.optional_text("message");
    if (!message) return drelm::base::Err(std::move(message).error());
    auto limit = fields.optional_unsigned("limit");
    if (!limit) return drelm::base::Err(std::move(limit).error());
    return Record{std::move(operation).value(), std::move(message).value(), *limit};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const FormFields fields = parse_urlencoded(text);
    std::size_t pieces = 1;
    for (const char c : text) pieces += c == '&';
    require(fields.size() <= pieces);
    for (const FormField& field : fields) {
        require(drelm::base::is_valid_utf8(field.name));
        require(drelm::base::is_valid_utf8(field.value));
    }
    if (!text.empty() && text.find_first_of("%+&=") == std::string_view::npos && drelm::base::is_valid_utf8(text)) {
        require(fields.size() == 1 && fields[0].name == text && fields[0].value.empty());
    }

    drelm::acme::http::Request request{.method = "POST", .target = "/scep?" + std::string(text), .body = std::string(text)};
    const auto query = query_input(request, read_record);
    if (!query) {
        require(query.error().status == 400);
        require(query.error().body.starts_with(kQueryRefusal));
        require(query.error().body.find('`') != std::string::npos);
    }
    request.headers.set("content-type", "application/x-www-form-urlencoded");
    const auto form = form_body_input(request, read_record);
    require(form.has_value() == query.has_value());
    if (!form) require(form.error().status == 422 && form.error().body.starts_with(kFormRefusal));
    return 0;
}
