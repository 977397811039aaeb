#include "db/pg_values.hpp"

#include <pqxx/array>
#include <pqxx/binarystring>
#include <pqxx/field>

#include <initializer_list>

namespace drelm::db::pg {

namespace {

// Type OIDs of the catalogue's built-in types.
constexpr pqxx::oid kBool = 16, kBytea = 17, kInt8 = 20, kText = 25, kJson = 114, kVarchar = 1043,
                    kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802, kTextArray = 1009, kVarcharArray = 1015;

[[noreturn]] void fail(const char* column, const std::string& why) {
    throw DecodeError("error occurred while decoding column \"" + std::string(column) + "\": " + why);
}

// The field of `column`, checked to be of one of `types`; nothing when it is NULL.
std::optional<pqxx::field> field_of(const pqxx::row& row, const char* column, std::initializer_list<pqxx::oid> types,
                                    const char* expected) {
    pqxx::field f = [&] {
        try {
            return row[column];
        } catch (const std::exception&) {
            throw DecodeError("no column found for name: " + std::string(column));
        }
    }();
    bool match = false;
    for (pqxx::oid t : types) match = match || f.type() == t;
    if (!match) fail(column, "mismatched types; expected " + std::string(expected) + ", the column has type oid " +
                                 std::to_string(f.type()));
    if (f.is_null()) return std::nullopt;
    return f;
}

pqxx::field required(std::optional<pqxx::field> f, const char* column) {
    if (!f) fail(column, "unexpected null; try decoding as an optional");
    return *f;
}

std::string_view view_of(const pqxx::field& f) { return {f.c_str(), f.size()}; }

base::Uuid uuid_of(const pqxx::field& f, const char* column) {
    auto parsed = base::Uuid::parse(view_of(f));
    if (!parsed) fail(column, parsed.error());
    return *parsed;
}

unsigned digits(std::string_view text, std::size_t at, std::size_t count, const char* what) {
    if (at + count > text.size()) throw DecodeError(std::string("timestamp too short: ") + what);
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') throw DecodeError(std::string("invalid timestamp digit in ") + what);
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

}  // namespace

base::UtcTime parse_timestamptz(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS[.ffffff]+HH[:MM[:SS]]
    if (text.size() < 22 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        throw DecodeError("timestamp not in ISO form: " + std::string(text));
    const unsigned year = digits(text, 0, 4, "year"), month = digits(text, 5, 2, "month"),
                   day = digits(text, 8, 2, "day"), hour = digits(text, 11, 2, "hour"),
                   minute = digits(text, 14, 2, "minute"), second = digits(text, 17, 2, "second");
    if (month < 1 || month > 12 || day < 1 || day > base::days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        throw DecodeError("timestamp out of range: " + std::string(text));
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        int count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (count < 9) nanos = nanos * 10 + (text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) throw DecodeError("timestamp with an empty fraction: " + std::string(text));
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    if (at >= text.size() || (text[at] != '+' && text[at] != '-'))
        throw DecodeError("timestamp without a UTC offset: " + std::string(text));
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    std::int64_t offset = std::int64_t{digits(text, at, 2, "offset")} * 3600;
    at += 2;
    for (int unit : {60, 1}) {
        if (at == text.size()) break;
        if (text[at] != ':') throw DecodeError("unexpected text after the timestamp: " + std::string(text));
        offset += std::int64_t{digits(text, at + 1, 2, "offset")} * unit;
        at += 3;
    }
    if (at != text.size()) throw DecodeError("unexpected text after the timestamp: " + std::string(text));
    const std::int64_t seconds =
        base::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - sign * offset;
    return base::UtcTime::from_unix(seconds, nanos);
}

std::string text(const pqxx::row& row, const char* column) {
    return std::string(view_of(required(field_of(row, column, {kText, kVarchar}, "TEXT"), column)));
}

std::optional<std::string> optional_text(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kText, kVarchar}, "TEXT");
    if (!f) return std::nullopt;
    return std::string(view_of(*f));
}

base::Uuid uuid(const pqxx::row& row, const char* column) {
    return uuid_of(required(field_of(row, column, {kUuid}, "UUID"), column), column);
}

std::optional<base::Uuid> optional_uuid(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kUuid}, "UUID");
    if (!f) return std::nullopt;
    return uuid_of(*f, column);
}

std::optional<JsonValue> optional_json(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kJson, kJsonb}, "JSON or JSONB");
    if (!f) return std::nullopt;
    try {
        return JsonValue::parse(view_of(*f));
    } catch (const std::exception& e) {
        fail(column, e.what());
    }
}

std::optional<std::vector<std::string>> optional_text_array(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kTextArray, kVarcharArray}, "TEXT[]");
    if (!f) return std::nullopt;
    std::vector<std::string> items;
    pqxx::array_parser parser = f->as_array();
    int depth = 0;
    for (;;) {
        auto [juncture, value] = parser.get_next();
        switch (juncture) {
            case pqxx::array_parser::row_start:
                if (++depth > 1) fail(column, "a multi-dimensional array");
                break;
            case pqxx::array_parser::row_end: --depth; break;
            case pqxx::array_parser::null_value: fail(column, "a NULL element in the array");
            case pqxx::array_parser::string_value: items.push_back(std::move(value)); break;
            case pqxx::array_parser::done: return items;
        }
    }
}

base::UtcTime time(const pqxx::row& row, const char* column) {
    auto f = required(field_of(row, column, {kTimestamptz}, "TIMESTAMPTZ"), column);
    try {
        return parse_timestamptz(view_of(f));
    } catch (const DecodeError& e) {
        fail(column, e.what());
    }
}

std::optional<base::UtcTime> optional_time(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kTimestamptz}, "TIMESTAMPTZ");
    if (!f) return std::nullopt;
    try {
        return parse_timestamptz(view_of(*f));
    } catch (const DecodeError& e) {
        fail(column, e.what());
    }
}

std::optional<bool> optional_boolean(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kBool}, "BOOL");
    if (!f) return std::nullopt;
    const auto v = view_of(*f);
    if (v == "t") return true;
    if (v == "f") return false;
    fail(column, "not a boolean: " + std::string(v));
}

std::int64_t bigint(const pqxx::row& row, const char* column) {
    auto f = required(field_of(row, column, {kInt8}, "INT8"), column);
    try {
        return f.as<long long>();
    } catch (const std::exception& e) {
        fail(column, e.what());
    }
}

std::optional<base::Bytes> optional_bytea(const pqxx::row& row, const char* column) {
    auto f = field_of(row, column, {kBytea}, "BYTEA");
    if (!f) return std::nullopt;
    const pqxx::binarystring bytes(*f);
    return base::Bytes(bytes.data(), bytes.data() + bytes.size());
}

base::Bytes bytea(const pqxx::row& row, const char* column) {
    auto bytes = optional_bytea(row, column);
    if (!bytes) fail(column, "unexpected null; try decoding as an optional");
    return std::move(*bytes);
}

std::optional<base::SecretBytes> optional_secret_bytea(const pqxx::row& row, const char* column) {
    auto plain = optional_bytea(row, column);
    if (!plain) return std::nullopt;
    return base::SecretBytes::take(*plain);
}

std::string client_message(const std::exception& e) {
    std::string message = e.what();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message;
}

std::string time_parameter(base::UtcTime time) { return base::format_rfc3339(time); }

std::string text_array_parameter(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

}  // namespace drelm::db::pg
