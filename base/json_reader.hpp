#pragma once
// The one strict reader of the JSON text the system reads (the records of the state directory,
// configuration files), with messages that say what is wrong and where:
//
//   missing field `finalize` at line 14 column 1
//   duplicate field `status` at line 3 column 10
//   invalid type: string "x", expected struct Identifier at line 5 column 12
//   unknown variant `Valid`, expected one of `pending`, `ready`, `processing`, `valid`, `invalid`
//
// The text is first parsed into a tree of `Node`s that remembers where each value ended; records
// are then read field by field from it. Members a record does not name are ignored; a member it
// names that occurs twice, a required member that is missing and a value of the wrong type are
// errors, as is anything but white space after the document.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::base::json {

// A fault found while reading, with the byte offset in the text where reading stopped.
struct ReadError {
    std::string message;
    std::size_t offset = 0;
    bool operator==(const ReadError&) const = default;
};

template <typename T>
using ReadResult = Result<T, ReadError>;

// One parsed JSON value. Objects keep their members in text order, repeated names included, so
// that the record readers can refuse repetitions of the members they read.
struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
    struct Member;

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;  // only negative numbers; the others are Unsigned
    double float_value = 0;
    std::string text;  // the string, or the number as written for Float
    std::vector<Node> items;
    std::vector<Member> members;
    std::size_t end = 0;  // offset just past the value

    bool is_null() const { return kind == Kind::Null; }
    bool operator==(const Node&) const = default;
};

struct Node::Member {
    std::string key;
    std::size_t key_end = 0;  // offset just past the key
    Node value;
    bool operator==(const Member&) const = default;
};

// Parses one JSON document followed by nothing but white space. Nesting deeper than 128 levels
// is refused.
ReadResult<Node> parse(std::string_view text);
// The same through the general parser alone. `parse` first tries a quicker single pass that
// takes only what it reads exactly as this one does and leaves the rest (every fault included) to
// it; the two give the same tree, value ends included, or the same error for every text.
ReadResult<Node> parse_general(std::string_view text);

// A quick way through the small flat records that every request carries (a JWS, its protected
// header, a finalization): reads `text` when it is one object whose members are all named in
// `names`, each at most once, each a string of ASCII without an escape or a control character,
// and nothing but white space around it. The value of `names[i]` is then `values[i]` (unset when absent), a
// view into `text`, and the result true. For any other text, valid or not, the result is false
// and `values` says nothing: the caller reads the text with the general reader, which gives the
// same values for every text taken here, so that the quick way changes no answer.
bool read_plain_string_members(std::string_view text, std::span<const std::string_view> names,
                               std::span<std::optional<std::string_view>> values);

// "<message> at line <l> column <c>", the position counted in `text`.
std::string describe(const ReadError& error, std::string_view text);

// Parses `text` and reads it with `read`; failures come back described as above.
template <typename T, typename Reader>
Result<T, std::string> read_document(std::string_view text, Reader&& read) {
    auto root = parse(text);
    if (!root) return Err(describe(root.error(), text));
    auto value = read(*root);
    if (!value) return Err(describe(value.error(), text));
    return std::move(value).value();
}

// ---- errors ----

ReadError error_at(const Node& node, std::string message);
// "invalid type: string \"x\", expected <expected>"
ReadError invalid_type(const Node& node, std::string_view expected);

// ---- records ----

// One member of a record. Optional members may be absent or null; `read` is then not called.
struct Field {
    std::string_view name;
    bool required = true;
    std::function<ReadResult<void>(const Node& value)> read;
};

// A field stored into `target` by `read` (a function of a Node giving a ReadResult<T>).
template <typename T, typename Reader>
Field required(std::string_view name, T& target, Reader read) {
    return {name, true, [&target, read](const Node& value) -> ReadResult<void> {
                auto got = read(value);
                if (!got) return Err(std::move(got).error());
                target = std::move(got).value();
                return Ok{};
            }};
}
template <typename T, typename Reader>
Field optional(std::string_view name, std::optional<T>& target, Reader read) {
    return {name, false, [&target, read](const Node& value) -> ReadResult<void> {
                auto got = read(value);
                if (!got) return Err(std::move(got).error());
                target = std::move(got).value();
                return Ok{};
            }};
}

struct StructShape {
    std::string_view name;        // "PersistentOrder": named in type and length errors
    bool accept_sequence = false;  // also take the record as an array of its values in field order
};

// Reads a record: an object (or, when the shape allows it, an array) whose fields are handed to
// their readers in text order. Missing required fields are reported in field order.
ReadResult<void> read_struct(const Node& node, const StructShape& shape, std::span<const Field> fields);

// ---- values ----

ReadResult<std::string> read_string(const Node& node);
ReadResult<bool> read_bool(const Node& node);
ReadResult<std::uint8_t> read_u8(const Node& node);
ReadResult<std::uint16_t> read_u16(const Node& node);
ReadResult<std::uint32_t> read_u32(const Node& node);
ReadResult<std::uint64_t> read_u64(const Node& node);
ReadResult<std::int64_t> read_i64(const Node& node);
ReadResult<std::vector<std::string>> read_string_list(const Node& node);
// An array whose every element `read` takes.
template <typename Reader>
auto read_list(const Node& node, Reader read) -> ReadResult<std::vector<typename decltype(read(node))::value_type>> {
    using T = typename decltype(read(node))::value_type;
    if (node.kind != Node::Kind::Array) return Err(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
        auto got = read(item);
        if (!got) return Err(std::move(got).error());
        out.push_back(std::move(got).value());
    }
    return out;
}
// An RFC 3339 date-time with any offset, converted to UTC.
ReadResult<UtcTime> read_time(const Node& node);
// The same in the relaxed form of `parse_rfc3339_relaxed` (a space for "T", "UTC" as the zone).
ReadResult<UtcTime> read_time_relaxed(const Node& node);
// A unit variant: one of `names` as a string, or an object whose only member is one of them
// with the value null. Returns the index into `names`.
ReadResult<std::size_t> read_variant(const Node& node, std::span<const std::string_view> names);

// The value as a plain JSON document (objects then hold each member once, the last one given).
nlohmann::json to_json(const Node& node);
// A plain document in the member order its maps keep (ascending by name).
nlohmann::ordered_json to_ordered(const nlohmann::json& value);

}  // namespace drelm::base::json
