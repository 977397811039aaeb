#include "base/json_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace drelm::base::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// A character iterator that publishes how far the parser has read, so that the tree builder
// can note where each value ends.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** published) : at_(at), published_(published) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        ++at_;
        *published_ = at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** published_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at line 1,
// column 2: "; the position is added in our own form, so only the rest is kept.
std::string parser_message(const std::exception& e) {
    std::string_view text = e.what();
    if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos)
        text.remove_prefix(end + 2);
    if (text.starts_with("parse error")) {
        if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
    }
    return std::string(text);
}

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(const char* begin, const char* const* read_up_to) : begin_(begin), read_up_to_(read_up_to) {}

    bool null() override { return add(Node{}); }
    bool boolean(bool value) override {
        Node n;
        n.kind = Node::Kind::Boolean;
        n.boolean = value;
        return add(std::move(n));
    }
    bool number_integer(number_integer_t value) override {
        Node n;
        if (value >= 0) {
            n.kind = Node::Kind::Unsigned;
            n.unsigned_value = static_cast<std::uint64_t>(value);
        } else {
            n.kind = Node::Kind::Signed;
            n.signed_value = value;
        }
        return add(std::move(n));
    }
    bool number_unsigned(number_unsigned_t value) override {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.unsigned_value = value;
        return add(std::move(n));
    }
    bool number_float(number_float_t value, const string_t& raw) override {
        Node n;
        n.kind = Node::Kind::Float;
        n.float_value = value;
        n.text = raw;
        return add(std::move(n));
    }
    bool string(string_t& value) override {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(value);
        return add(std::move(n));
    }
    bool binary(binary_t&) override { return false; }  // not produced by the text parser

    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& name) override {
        stack_.back()->members.push_back(Node::Member{std::move(name), offset(), Node{}});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        if (!error_) {
            error_ = root_done_ ? ReadError{"trailing characters", position}
                                : ReadError{parser_message(e), position};
        }
        return false;
    }

    std::optional<ReadError> error_;
    Node root_;

private:
    std::size_t offset() const { return static_cast<std::size_t>(*read_up_to_ - begin_); }

    // Places a new value where the open container (or the document) expects it.
    Node* place(Node&& n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(n));
            return &parent.items.back();
        }
        parent.members.back().value = std::move(n);
        return &parent.members.back().value;
    }
    bool add(Node&& n) {
        n.end = offset();
        place(std::move(n));
        if (stack_.empty()) root_done_ = true;
        return true;
    }
    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = ReadError{"recursion limit exceeded", offset()};
            return false;
        }
        Node n;
        n.kind = kind;
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        stack_.back()->end = offset();
        stack_.pop_back();
        if (stack_.empty()) root_done_ = true;
        return true;
    }

    const char* begin_;
    const char* const* read_up_to_;
    std::vector<Node*> stack_;  // the containers being filled; their addresses are stable while open
    bool root_done_ = false;
};

std::string unexpected(const Node& node) {
    switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case Node::Kind::Signed: return fmt::format("integer `{}`", node.signed_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", node.text);
    case Node::Kind::String: return fmt::format("string {}", nlohmann::json(node.text).dump());
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return "value";
}

template <typename T>
ReadResult<T> read_integer(const Node& node, std::string_view expected) {
    const auto out_of_range = [&] { return Err(error_at(node, fmt::format("invalid value: {}, expected {}",
                                                                                unexpected(node), expected))); };
    if (node.kind == Node::Kind::Unsigned) {
        if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        return static_cast<T>(node.unsigned_value);
    }
    if (node.kind == Node::Kind::Signed) {
        if constexpr (std::is_signed_v<T>) {
            if (node.signed_value >= std::numeric_limits<T>::min()) return static_cast<T>(node.signed_value);
        }
        return out_of_range();
    }
    return Err(invalid_type(node, expected));
}

}  // namespace

ReadResult<Node> parse(std::string_view text) {
    const char* read_up_to = text.data();
    TreeBuilder builder(text.data(), &read_up_to);
    TrackingIterator first(text.data(), &read_up_to);
    TrackingIterator last(text.data() + text.size(), &read_up_to);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (!ok || builder.error_) {
        return Err(builder.error_.value_or(ReadError{"invalid JSON", static_cast<std::size_t>(read_up_to - text.data())}));
    }
    return std::move(builder.root_);
}

std::string describe(const ReadError& error, std::string_view text) {
    const std::size_t offset = std::min(error.offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return fmt::format("{} at line {} column {}", error.message, line, column);
}

ReadError error_at(const Node& node, std::string message) { return ReadError{std::move(message), node.end}; }

ReadError invalid_type(const Node& node, std::string_view expected) {
    return error_at(node, fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

ReadResult<void> read_struct(const Node& node, const StructShape& shape, std::span<const Field> fields) {
    if (node.kind == Node::Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Node::Member& member : node.members) {
            const auto field = std::find_if(fields.begin(), fields.end(),
                                            [&](const Field& f) { return f.name == member.key; });
            if (field == fields.end()) continue;
            const auto index = static_cast<std::size_t>(field - fields.begin());
            if (seen[index]) return Err(ReadError{fmt::format("duplicate field `{}`", field->name), member.key_end});
            seen[index] = true;
            if (!field->required && member.value.is_null()) continue;
            DRELM_TRY_VOID(field->read(member.value));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i])
                return Err(error_at(node, fmt::format("missing field `{}`", fields[i].name)));
        }
        return Ok{};
    }
    if (node.kind == Node::Kind::Array && shape.accept_sequence) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= node.items.size()) {
                return Err(error_at(node, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                            node.items.size(), shape.name, fields.size())));
            }
            const Node& item = node.items[i];
            if (!fields[i].required && item.is_null()) continue;
            DRELM_TRY_VOID(fields[i].read(item));
        }
        if (node.items.size() > fields.size()) return Err(error_at(node.items[fields.size()], "trailing characters"));
        return Ok{};
    }
    return Err(invalid_type(node, fmt::format("struct {}", shape.name)));
}

ReadResult<std::string> read_string(const Node& node) {
    if (node.kind != Node::Kind::String) return Err(invalid_type(node, "a string"));
    return node.text;
}

ReadResult<bool> read_bool(const Node& node) {
    if (node.kind != Node::Kind::Boolean) return Err(invalid_type(node, "a boolean"));
    return node.boolean;
}

ReadResult<std::uint8_t> read_u8(const Node& node) { return read_integer<std::uint8_t>(node, "u8"); }
ReadResult<std::uint16_t> read_u16(const Node& node) { return read_integer<std::uint16_t>(node, "u16"); }
ReadResult<std::uint32_t> read_u32(const Node& node) { return read_integer<std::uint32_t>(node, "u32"); }
ReadResult<std::uint64_t> read_u64(const Node& node) { return read_integer<std::uint64_t>(node, "u64"); }
ReadResult<std::int64_t> read_i64(const Node& node) { return read_integer<std::int64_t>(node, "i64"); }

ReadResult<std::vector<std::string>> read_string_list(const Node& node) {
    if (node.kind != Node::Kind::Array) return Err(invalid_type(node, "a sequence"));
    std::vector<std::string> out;
    out.reserve(node.items.size());
    for (const Node& item : node.items) out.push_back(DRELM_TRY(read_string(item)));
    return out;
}

namespace {

ReadResult<UtcTime> read_time_with(const Node& node, Result<UtcTime, TimeError> (*parse)(std::string_view)) {
    if (node.kind != Node::Kind::String) return Err(invalid_type(node, "an RFC 3339 date-time string"));
    auto time = parse(node.text);
    if (!time) return Err(error_at(node, time.error().to_string()));
    return *time;
}

}  // namespace

ReadResult<UtcTime> read_time(const Node& node) { return read_time_with(node, parse_rfc3339); }

ReadResult<UtcTime> read_time_relaxed(const Node& node) { return read_time_with(node, parse_rfc3339_relaxed); }

ReadResult<std::size_t> read_variant(const Node& node, std::span<const std::string_view> names) {
    const auto lookup = [&](const std::string& name, const Node& at) -> ReadResult<std::size_t> {
        const auto it = std::find(names.begin(), names.end(), name);
        if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
        std::string expected;
        for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
        return Err(error_at(at, fmt::format("unknown variant `{}`, expected one of {}", name, expected)));
    };
    if (node.kind == Node::Kind::String) return lookup(node.text, node);
    if (node.kind == Node::Kind::Object && node.members.size() == 1) {
        const Node::Member& only = node.members.front();
        const std::size_t index = DRELM_TRY(lookup(only.key, node));
        if (!only.value.is_null()) return Err(invalid_type(only.value, "unit variant"));
        return index;
    }
    return Err(invalid_type(node, "enum"));
}

nlohmann::json to_json(const Node& node) {
    switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Boolean: return node.boolean;
    case Node::Kind::Unsigned: return node.unsigned_value;
    case Node::Kind::Signed: return node.signed_value;
    case Node::Kind::Float: return node.float_value;
    case Node::Kind::String: return node.text;
    case Node::Kind::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const Node& item : node.items) out.push_back(to_json(item));
        return out;
    }
    case Node::Kind::Object: {
        nlohmann::json out = nlohmann::json::object();
        for (const Node::Member& m : node.members) out[m.key] = to_json(m.value);
        return out;
    }
    }
    return nullptr;
}

nlohmann::ordered_json to_ordered(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, member] : value.items()) out[key] = to_ordered(member);
        return out;
    }
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : value) out.push_back(to_ordered(item));
        return out;
    }
    switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.get<double>();
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    default: return nullptr;
    }
}

}  // namespace drelm::base::json
