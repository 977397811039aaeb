/*
 * Turns JSON text into a tree of Nodes and reads typed values and records out of that tree, tying
 * each fault to a byte offset. A parse first tries a single-pass parser that gives up without a
 * reason. The text is then read again through nlohmann's SAX parser, whose events build the tree
 * and whose errors are reported. Both paths must agree on value ends, number kinds and the depth
 * limit, so a change to one needs its match in the other. The readers check a node's kind and
 * return a value or a ReadError, which becomes a line and column when given the same text.
 */
#include "base/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace drelm::base::json {
namespace {

// Shared by both parsers, which count open containers alike: 128 nested arrays pass and the 129th
// is refused. Separate limits would let the quick parser accept a text that the general one
// rejects.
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

    // Construction does not write through `published`, so the caller must have set it to the start
    // of the text; otherwise an offset taken before the first step would be meaningless.
    TrackingIterator(const char* at, const char** published) : at_(at), published_(published) {}
    reference operator*() const { return *at_; }
    // Copies share one published pointer, so the last copy to advance decides what it holds: the
    // address just past the last character consumed. There is no bounds check here; the parser
    // compares with the end iterator before it steps.
    TrackingIterator& operator++() {
        ++at_;
        *published_ = at_;
        return *this;
    }
    // Goes through the prefix form so that this way of stepping publishes too.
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
    // The view points into the exception's own buffer, so the text is copied out before the
    // exception goes away.
    return std::string(text);
}

// Receives the SAX events in text order and keeps a stack of open containers. A value goes into
// the top container, or becomes the root when the stack is empty. Returning false from an event
// stops the parse.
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
    // Zero and above become Unsigned so that a number has one representation whatever event
    // delivered it. The text "-0" arrives here as 0 and so becomes Unsigned 0, which the quick
    // parser matches.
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
    // Integers too large for 64 bits also arrive here, as nlohmann falls back to a double for
    // them. The raw text is kept so that an error can quote the number as it was written.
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
    // Adds the member with a null placeholder that the next value event overwrites. The event
    // comes before the colon is read, so the offset is just past the key's closing quote.
    bool key(string_t& name) override {
        stack_.back()->members.push_back(Node::Member{std::move(name), offset(), Node{}});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override { return close(); }

    // Keeps the first error. Once the root is complete, whatever the parser objects to must come
    // after the document, so its own wording is replaced: `{} x` gives "trailing characters".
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
    // Correct for a value's end because the parser raises each event before it reads the next
    // token.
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
        // The end is recorded before the node is moved into the tree; for a container, `close`
        // does this later, once its bracket has been read.
        n.end = offset();
        place(std::move(n));
        if (stack_.empty()) root_done_ = true;
        return true;
    }
    // The depth is checked before the node is placed. The error is set here because returning
    // false makes the parser stop without calling `parse_error`.
    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = ReadError{"recursion limit exceeded", offset()};
            return false;
        }
        Node n;
        n.kind = kind;
        // The stack must hold the address of the node inside the tree, not of the local one, since
        // later events fill it in place.
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        // The end is written while the container is still on top of the stack; after the pop its
        // address is no longer at hand here.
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

// Whether none of the eight bytes at `p` needs a look of its own: a quote, a backslash, a
// control character or a byte of a multi-byte sequence.
bool plain_block(const unsigned char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    // Subtracting 1 from a zero byte borrows and sets its high bit, while `~v` drops bytes whose
    // high bit was already set. A borrow can also flag the byte above a zero one, but it starts at
    // a real zero, so the yes-or-no answer stays exact.
    const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
    const std::uint64_t flagged =
        x | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x);
    return (flagged & kHigh) == 0;
}

// The documents the system reads every day (requests, records) in one pass over the text, with
// no tokens or callbacks between reading and building. It builds exactly the tree the general
// parser below builds, value ends included, and takes on nothing it might disagree on: it declines
// (gives nothing) at the first fault of any kind and at what it leaves to the general parser (a
// fraction or exponent, an integer past 64 bits, a byte-order mark, nesting past the limit). The
// general parser then reads the text again, and every fault is reported in its words.
class PlainParser {
public:
    explicit PlainParser(std::string_view text)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())), at_(begin_), end_(begin_ + text.size()) {}

    // A failure part way leaves a half-filled `root`, which is dropped here, so the methods below
    // need not undo anything.
    std::optional<Node> document() {
        Node root;
        skip_white_space();
        if (!value(root, 0)) return std::nullopt;
        skip_white_space();
        if (at_ != end_) return std::nullopt;
        return root;
    }

private:
    std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }

    void skip_white_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // The value that starts at the current character (white space already skipped).
    bool value(Node& out, std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"':
            out.kind = Node::Kind::String;
            if (!string(out.text)) return false;
            out.end = offset();
            return true;
        case 't': return literal("true", Node::Kind::Boolean, true, out);
        case 'f': return literal("false", Node::Kind::Boolean, false, out);
        case 'n': return literal("null", Node::Kind::Null, false, out);
        // Anything that starts no other value lands here, a stray `]` or a byte-order mark
        // included, and is declined because it is neither a digit nor a minus sign.
        default: return number(out);
        }
    }

    bool literal(std::string_view word, Node::Kind kind, bool boolean, Node& out) {
        // The length is compared first so that `memcmp` stays within the text. A letter after the
        // word, as in `truex`, is left for the caller, which finds neither a comma, a closing
        // bracket nor the end.
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        out.kind = kind;
        out.boolean = boolean;
        out.end = offset();
        return true;
    }

    // An integer: "-"? ("0" | [1-9][0-9]*), within 64 bits. The general parser ends a number one
    // character past it (the character that showed it was over), or at the end of the text.
    bool number(Node& out) {
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
        std::uint64_t magnitude = 0;
        // A leading zero must stand alone: after `0` the loop is skipped, and the check for a
        // following digit below declines `01`.
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
                const auto digit = static_cast<std::uint64_t>(*at_ - '0');
                // Tests for overflow before it can happen. With 1844674407370955161 read so far, a
                // digit 5 gives the largest 64-bit value and passes, while a 6 lowers the quotient
                // to 1844674407370955160 and is declined.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
                magnitude = magnitude * 10 + digit;
                ++at_;
            }
        }
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E' || (*at_ >= '0' && *at_ <= '9'))) return false;
        // A negative zero falls to the Unsigned branch, which keeps the rule that Signed holds
        // negative numbers.
        if (negative && magnitude != 0) {
            constexpr auto kMostNegative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (magnitude > kMostNegative) return false;
            out.kind = Node::Kind::Signed;
            // The magnitude 9223372036854775808 has no positive signed counterpart, so negating it
            // after the cast would overflow; the minimum is given directly.
            out.signed_value = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(magnitude);
        } else {
            out.kind = Node::Kind::Unsigned;
            out.unsigned_value = magnitude;
        }
        // In `12,` the end is 3 although the number stops at 2; for `12` as the whole text it is
        // 2. Error columns and tree comparison depend on this matching the general parser.
        out.end = at_ == end_ ? offset() : offset() + 1;
        return true;
    }

    // A string from its opening quote to just past its closing one, escapes decoded; its bytes
    // well-formed UTF-8 with no control character.
    bool string(std::string& out) {
        ++at_;
        const unsigned char* run = at_;
        while (true) {
            while (end_ - at_ >= 8 && plain_block(at_)) at_ += 8;
            if (at_ == end_) return false;
            const unsigned char c = *at_;
            if (c == '"') {
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at_ - run));
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at_ - run));
                ++at_;
                if (!escape(out)) return false;
                // The escape has been written decoded, so the next stretch starts after it;
                // leaving `run` behind would copy the raw escape as well.
                run = at_;
                continue;
            }
            if (c < 0x80) {
                ++at_;
                continue;
            }
            // A checked sequence stays part of the pending stretch, as its bytes are copied
            // unchanged.
            if (!utf8_sequence()) return false;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    bool utf8_sequence() {
        const unsigned char lead = *at_;
        // The narrowed limits apply to the second byte alone. 0xE0 and 0xF0 raise the lower one to
        // refuse overlong forms, 0xED lowers the upper one to refuse surrogates, and 0xF4 does so
        // to stay at or below U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        std::size_t continuation = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The remaining count includes the lead byte, so it must be greater than the number of
        // continuation bytes.
        if (static_cast<std::size_t>(end_ - at_) <= continuation) return false;
        if (at_[1] < low || at_[1] > high) return false;
        for (std::size_t i = 2; i <= continuation; ++i)
            if (at_[i] < 0x80 || at_[i] > 0xBF) return false;
        at_ += continuation + 1;
        return true;
    }

    // Four hexadecimal digits.
    std::optional<unsigned> hex4() {
        if (end_ - at_ < 4) return std::nullopt;
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            // `at_` moves even when the digit turns out to be bad; that is harmless because the
            // whole parse is then given up.
            const unsigned char c = *at_++;
            unsigned digit = 0;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return std::nullopt;
            value = value << 4 | digit;
        }
        return value;
    }

    // The escape after a backslash, appended decoded.
    bool escape(std::string& out) {
        if (at_ == end_) return false;
        const unsigned char c = *at_++;
        switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return false;
        }
        auto unit = hex4();
        if (!unit) return false;
        unsigned code_point = *unit;
        // A low surrogate with no high one before it is not a character. A high one must be
        // followed at once by an escaped low one.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            auto second = hex4();
            if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, code_point);
        return true;
    }

    // Expects a code point that is not a surrogate and is at most 0x10FFFF, which `escape`
    // ensures. The shifts bind tighter than `&` and `|`: 0x20AC gives 0xE2, 0x82, 0xAC.
    static void append_utf8(std::string& out, unsigned code_point) {
        const auto byte = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
        if (code_point < 0x80) {
            byte(code_point);
        } else if (code_point < 0x800) {
            byte(0xC0 | code_point >> 6);
            byte(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            byte(0xE0 | code_point >> 12);
            byte(0x80 | (code_point >> 6 & 0x3F));
            byte(0x80 | (code_point & 0x3F));
        } else {
            byte(0xF0 | code_point >> 18);
            byte(0x80 | (code_point >> 12 & 0x3F));
            byte(0x80 | (code_point >> 6 & 0x3F));
            byte(0x80 | (code_point & 0x3F));
        }
    }

    // An object or an array from its opening bracket to just past its closing one; `element`
    // reads one member or item at the current character.
    template <typename Element>
    bool container(Node& out, std::size_t depth, Node::Kind kind, unsigned char close, Element element) {
        if (depth >= kMaxDepth) return false;
        out.kind = kind;
        ++at_;
        skip_white_space();
        if (at_ != end_ && *at_ == close) {
            ++at_;
            out.end = offset();
            return true;
        }
        while (true) {
            if (!element()) return false;
            skip_white_space();
            if (at_ == end_) return false;
            if (*at_ == close) {
                ++at_;
                out.end = offset();
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
            skip_white_space();
        }
    }

    bool object(Node& out, std::size_t depth) {
        return container(out, depth, Node::Kind::Object, '}', [&] {
            if (at_ == end_ || *at_ != '"') return false;
            if (out.members.empty()) out.members.reserve(kFirstReserve);
            // The reference stays valid while the value is read, since nested values grow vectors
            // inside this member and not `out.members`. Repeated names are kept as they come;
            // `read_struct` judges them.
            Node::Member& member = out.members.emplace_back();
            if (!string(member.key)) return false;
            member.key_end = offset();
            skip_white_space();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            skip_white_space();
            return value(member.value, depth + 1);
        });
    }

    bool array(Node& out, std::size_t depth) {
        return container(out, depth, Node::Kind::Array, ']', [&] {
            if (out.items.empty()) out.items.reserve(kFirstReserve);
            return value(out.items.emplace_back(), depth + 1);
        });
    }

    // Room a container gets at its first value: records and lists are mostly this small.
    static constexpr std::size_t kFirstReserve = 4;

    const unsigned char* begin_;
    const unsigned char* at_;
    const unsigned char* end_;
};

// Describes the value for the "invalid type" and "invalid value" messages. Strings go through
// `dump` so that quotes and control characters appear escaped; it throws on malformed UTF-8, which
// the parsers do not let into a node.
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

// Relies on Signed nodes being negative, so that an unsigned `T` can refuse them without a look.
// 256 read as u8 gives "invalid value: integer `256`, expected u8", whereas `1.0` is a type error,
// as a Float is not converted.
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

// `values` must have at least as many elements as `names`, because the index of a name is used for
// both. The views point into `text`, which must outlive them. On a false result some values may
// already be filled in.
bool read_plain_string_members(std::string_view text, std::span<const std::string_view> names,
                               std::span<std::optional<std::string_view>> values) {
    std::size_t at = 0;
    const auto skip_white_space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
    };
    // A string from its opening quote, taken only while plain; its contents.
    const auto plain_string = [&]() -> std::optional<std::string_view> {
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        const std::size_t start = ++at;
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        while (true) {
            while (text.size() - at >= 8 && plain_block(bytes + at)) at += 8;
            if (at >= text.size()) return std::nullopt;
            const unsigned char c = bytes[at];
            // The length uses the position of the closing quote, and the increment then steps over
            // it. An empty string yields a set but empty view, which is distinct from an absent
            // member.
            if (c == '"') return text.substr(start, at++ - start);
            if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
            ++at;
        }
    };
    std::fill(values.begin(), values.end(), std::nullopt);
    skip_white_space();
    if (at >= text.size() || text[at] != '{') return false;
    ++at;
    skip_white_space();
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        while (true) {
            const auto name = plain_string();
            if (!name) return false;
            const auto known = std::find(names.begin(), names.end(), *name);
            if (known == names.end()) return false;
            std::optional<std::string_view>& value = values[static_cast<std::size_t>(known - names.begin())];
            // Tests whether the value is set, not whether it is empty, so a repeated name is
            // declined even when its first value was "".
            if (value) return false;
            skip_white_space();
            if (at >= text.size() || text[at] != ':') return false;
            ++at;
            skip_white_space();
            value = plain_string();
            if (!value) return false;
            skip_white_space();
            if (at >= text.size()) return false;
            if (text[at] == '}') {
                ++at;
                break;
            }
            if (text[at] != ',') return false;
            ++at;
            skip_white_space();
        }
    }
    skip_white_space();
    return at == text.size();
}

ReadResult<Node> parse(std::string_view text) {
    // A result from the quick parser is final; an empty one says nothing about whether the text is
    // valid, only that the general parser must decide.
    if (auto plain = PlainParser(text).document()) return std::move(*plain);
    return parse_general(text);
}

// Both iterators and the builder share `read_up_to`, a local that has to outlive the parse. The
// final `true` asks for strict parsing, which makes anything but white space after the document an
// error.
ReadResult<Node> parse_general(std::string_view text) {
    const char* read_up_to = text.data();
    TreeBuilder builder(text.data(), &read_up_to);
    TrackingIterator first(text.data(), &read_up_to);
    TrackingIterator last(text.data() + text.size(), &read_up_to);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (!ok || builder.error_) {
        // The fallback covers a parse that stopped without recording an error, as a refused event
        // can; it points at the last position read.
        return Err(builder.error_.value_or(ReadError{"invalid JSON", static_cast<std::size_t>(read_up_to - text.data())}));
    }
    return std::move(builder.root_);
}

std::string describe(const ReadError& error, std::string_view text) {
    // Clamped because `substr` throws when its start is past the end and the counts below should
    // stay within the text.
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

// Targets are written as their fields are read, so an error can leave a record partly filled;
// callers should discard it then.
ReadResult<void> read_struct(const Node& node, const StructShape& shape, std::span<const Field> fields) {
    if (node.kind == Node::Kind::Object) {
        // Which fields were met: on the stack for the records of up to 64 fields that every
        // request reads, so that reading one allocates nothing of its own.
        constexpr std::size_t kInline = 64;
        std::array<bool, kInline> seen_inline{};
        std::vector<bool> seen_large(fields.size() > kInline ? fields.size() : 0, false);
        const auto seen = [&](std::size_t index) -> bool {
            return fields.size() > kInline ? static_cast<bool>(seen_large[index]) : seen_inline[index];
        };
        const auto mark = [&](std::size_t index) {
            if (fields.size() > kInline) seen_large[index] = true;
            else seen_inline[index] = true;
        };
        // Members are taken in text order, so the first bad or repeated one is reported, and a
        // missing field is reported only when all the members present were read without error.
        for (const Node::Member& member : node.members) {
            const auto field = std::find_if(fields.begin(), fields.end(),
                                            [&](const Field& f) { return f.name == member.key; });
            if (field == fields.end()) continue;
            const auto index = static_cast<std::size_t>(field - fields.begin());
            if (seen(index)) return Err(ReadError{fmt::format("duplicate field `{}`", field->name), member.key_end});
            // Marked before the null check, so an optional field given as null and then again is
            // still a duplicate.
            mark(index);
            // The target keeps what it held before. A null in a required field does go to its
            // reader, which decides whether to take it.
            if (!field->required && member.value.is_null()) continue;
            DRELM_TRY_VOID(field->read(member.value));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen(i))
                return Err(error_at(node, fmt::format("missing field `{}`", fields[i].name)));
        }
        return Ok{};
    }
    if (node.kind == Node::Kind::Array && shape.accept_sequence) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // In array form even an optional field needs its place, filled with null when unset:
            // two items for three fields is a length error whichever field is third.
            if (i >= node.items.size()) {
                return Err(error_at(node, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                            node.items.size(), shape.name, fields.size())));
            }
            const Node& item = node.items[i];
            if (!fields[i].required && item.is_null()) continue;
            DRELM_TRY_VOID(fields[i].read(item));
        }
        // Checked after the fields were read, so a bad field is reported ahead of surplus items.
        // The error points at the first surplus item.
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

// Shared by the strict and the relaxed reader, which differ in the function passed in. A malformed
// time carries that function's message, placed at the end of the string.
ReadResult<UtcTime> read_time_with(const Node& node, Result<UtcTime, TimeError> (*parse)(std::string_view)) {
    if (node.kind != Node::Kind::String) return Err(invalid_type(node, "an RFC 3339 date-time string"));
    auto time = parse(node.text);
    if (!time) return Err(error_at(node, time.error().to_string()));
    return *time;
}

}  // namespace

ReadResult<UtcTime> read_time(const Node& node) { return read_time_with(node, parse_rfc3339); }

ReadResult<UtcTime> read_time_relaxed(const Node& node) { return read_time_with(node, parse_rfc3339_relaxed); }

// The name is looked up before the value is examined, so `{"x": 1}` with an unknown `x` reports
// the name and not the value. An object with no member or with several is a type error.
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

// Recurses once per level of nesting, which the parsers limit to 128; a tree built by other means
// has no such bound. A Float passes on its double, so the spelling in the text is lost.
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
        // Assignment by key makes a later repetition overwrite the earlier one: `{"a":1,"a":2}`
        // becomes `{"a":2}`.
        for (const Node::Member& m : node.members) out[m.key] = to_json(m.value);
        return out;
    }
    }
    return nullptr;
}

// Rebuilds the document value by value. An ordered object keeps insertion order, and the source
// map is walked in ascending order of names, so the result is sorted and does not follow the
// original text.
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
    // Each number type is fetched as itself, since going through one common type would lose large
    // integers or the sign. Null, and the kinds that JSON text cannot produce, end up as null.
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
