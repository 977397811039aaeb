/*
 * Tests how JSON text becomes typed values, error messages and trees. The first cases go through
 * `read`, which runs `read_identifier` over a whole document, or through small lambdas that do the
 * same for variants, times and lists; their expected errors fix both wording and position. The
 * later cases compare two ways of reading one text: `parse` against `parse_general`, and
 * `read_plain_string_members` against `parse`. There the expected result is mostly what the other
 * reader returns, not a tree written out by hand.
 */
#include "base/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace drelm::base::json {
namespace {

// Sample record. `port` is `nullopt` both when the member is absent and when it is null.
struct Identifier {
    std::string type;
    std::string value;
    std::optional<std::uint16_t> port;
};

// The fields write into `out`, so it has to exist before they are built and is returned only after
// `read_struct` has filled it.
ReadResult<Identifier> read_identifier(const Node& node) {
    Identifier out;
    // The order matters for the sequence form, where elements are matched by position: first type,
    // then value, then port. In the object form the names decide.
    const Field fields[] = {required("type", out.type, read_string), required("value", out.value, read_string),
                            optional("port", out.port, read_u16)};
    // `.name` is the text that shows up in messages as `expected struct Identifier`;
    // `.accept_sequence` is what lets an array stand for the record.
    DRELM_TRY_VOID(read_struct(node, {.name = "Identifier", .accept_sequence = true}, fields));
    return out;
}

Result<Identifier, std::string> read(std::string_view text) {
    return read_document<Identifier>(text, read_identifier);
}

TEST(JsonReader, ReadsRecordsFieldByFieldIgnoringUnknownMembers) {
    // Passes only if members are found by name, since `value` comes before `type`, and if a nested
    // unknown value is skipped whole.
    auto id = read(R"({"extra": [1, {"x": 2}], "value": "a.example", "type": "dns", "port": null})");
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->type, "dns");
    EXPECT_EQ(id->value, "a.example");
    EXPECT_EQ(id->port, std::nullopt);
    // An unknown member may repeat; only the members a record reads must not.
    EXPECT_TRUE(read(R"({"type": "dns", "value": "v", "x": 1, "x": 2})").has_value());
    auto sequence = read(R"(["ip", "192.0.2.1", 8080])");
    ASSERT_TRUE(sequence.has_value()) << sequence.error();
    EXPECT_EQ(sequence->port, 8080);
}

// A value's position is where the parser stopped reading it: for a number, one character past
// its last digit (the character that ended it).
TEST(JsonReader, FaultsSayWhatIsWrongAndWhere) {
    struct Case { std::string_view text; std::string_view error; };
    // Columns count from 1. In the second case the repeated `"type"` key covers columns 17 to 22
    // and the fault is put at its closing quote; in the third the 7 is at column 10 and the fault
    // is at the comma after it, column 11. A missing field or a short array is reported at the
    // closing bracket, where the record is known to be incomplete.
    const Case cases[] = {
        {"{\n  \"type\": \"dns\"\n}", "missing field `value` at line 3 column 1"},
        {R"({"type": "dns", "type": "ip", "value": "v"})", "duplicate field `type` at line 1 column 22"},
        {R"({"type": 7, "value": "v"})", "invalid type: integer `7`, expected a string at line 1 column 11"},
        {R"({"type": "dns", "value": "v", "port": 70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 44"},
        {R"({"type": "dns", "value": "v", "port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 41"},
        {R"({"type": "dns", "value": "v", "port": 1.5})",
         "invalid type: floating point `1.5`, expected u16 at line 1 column 42"},
        {R"("dns")", "invalid type: string \"dns\", expected struct Identifier at line 1 column 5"},
        {R"(["dns"])", "invalid length 1, expected struct Identifier with 3 elements at line 1 column 7"},
        {R"(["dns", "v", 1, 2])", "trailing characters at line 1 column 18"},
        {R"({"type": "dns", "value": "v"} {})", "trailing characters at line 1 column 31"},
        {"{\"type\": \"dns\",\n \"value\": ", "syntax error while parsing value - unexpected end of input; expected '[', "
                                            "'{', or a literal at line 2 column 10"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(JsonReader, VariantsTimesAndListsReadTheirOwnForms) {
    // The result of a variant is its index in this list, so the order of the names fixes the
    // numbers expected below: `valid` is 1 and `invalid` is 2.
    constexpr std::array<std::string_view, 3> kStatus = {"pending", "valid", "invalid"};
    const auto status = [&](std::string_view text) {
        return read_document<std::size_t>(text, [&](const Node& n) { return read_variant(n, kStatus); });
    };
    EXPECT_EQ(status(R"("valid")").value(), 1u);
    // A variant may also be an object with the name as its key. The value has to be null, as these
    // variants carry no data; a 1 there is refused below.
    EXPECT_EQ(status(R"({"invalid": null})").value(), 2u);
    EXPECT_EQ(status(R"("Valid")").error(),
              "unknown variant `Valid`, expected one of `pending`, `valid`, `invalid` at line 1 column 7");
    EXPECT_EQ(status(R"({"valid": 1})").error(), "invalid type: integer `1`, expected unit variant at line 1 column 12");
    EXPECT_EQ(status("true").error(), "invalid type: boolean `true`, expected enum at line 1 column 4");

    const auto time = [](std::string_view text) { return read_document<UtcTime>(text, read_time); };
    // 13:00 at offset +01:00 is 12:00 UTC, the same instant the relaxed reader gets below from the
    // form with a space and `UTC`.
    EXPECT_EQ(time(R"("2024-02-29T13:00:00+01:00")").value(), UtcTime::from_unix(1'709'208'000, 0));
    EXPECT_FALSE(time(R"("2024-02-30T00:00:00Z")").has_value());
    EXPECT_THAT(time("0").error(), ::testing::StartsWith("invalid type: integer `0`, expected an RFC 3339 date-time string"));
    const auto relaxed = [](std::string_view text) { return read_document<UtcTime>(text, read_time_relaxed); };
    EXPECT_EQ(relaxed(R"("2024-02-29 12:00:00 UTC")").value(), UtcTime::from_unix(1'709'208'000, 0));
    EXPECT_FALSE(time(R"("2024-02-29 12:00:00 UTC")").has_value());
    EXPECT_THAT(relaxed(R"("soon")").error(), ::testing::StartsWith("Invalid date-time: "));

    const auto names = [](std::string_view text) {
        return read_document<std::vector<std::string>>(text, read_string_list);
    };
    EXPECT_THAT(names(R"(["a", "b"])").value(), ::testing::ElementsAre("a", "b"));
    // The fault points at the element, not the list: null covers columns 7 to 10 and the position
    // is its last character.
    EXPECT_EQ(names(R"(["a", null])").error(), "invalid type: null, expected a string at line 1 column 10");
}

// The tree keeps every member in text order, repeats included; the plain document it converts to
// holds each name once, the last one given.
TEST(JsonReader, TreeKeepsTextOrderAndConvertsToAPlainDocument) {
    auto root = parse(R"({"b": 1, "a": [true, -2, 2.5, "x"], "b": 3})");
    ASSERT_TRUE(root.has_value());
    ASSERT_EQ(root->members.size(), 3u);
    EXPECT_EQ(root->members[0].key, "b");
    EXPECT_EQ(root->members[2].key, "b");
    EXPECT_EQ(root->members[1].value.items[1].kind, Node::Kind::Signed);
    EXPECT_EQ(to_json(*root).dump(), R"({"a":[true,-2,2.5,"x"],"b":3})");
    EXPECT_EQ(to_ordered(to_json(*root)).dump(), R"({"a":[true,-2,2.5,"x"],"b":3})");
}


// `parse` reads most documents in a quicker single pass and hands the rest to the general parser;
// whichever reads a text, the tree (value ends included) or the error must be the one the general
// parser alone gives.
void expect_same_as_general(std::string_view text) {
    const auto quick = parse(text);
    const auto general = parse_general(text);
    // An ASSERT returns from this helper only, so after a mismatch the calling test goes on with
    // its next text. It also keeps the code below from asking for a tree or an error that one side
    // does not have.
    ASSERT_EQ(quick.has_value(), general.has_value()) << ::testing::PrintToString(text);
    if (general)
        EXPECT_TRUE(*quick == *general) << ::testing::PrintToString(text);
    else
        EXPECT_EQ(quick.error(), general.error()) << ::testing::PrintToString(text) << ": " << general.error().message;
}

TEST(JsonReader, QuickPassAgreesWithTheGeneralParser) {
    // 128 and 129 levels of nesting. The check is only that both parsers give the same answer at
    // each depth; it does not itself say where the limit lies.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    const std::string objects_ok = [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += R"({"a":)";
        s += "1";
        for (int i = 0; i < 128; ++i) s += "}";
        return s;
    }();
    const std::string_view texts[] = {
        // values and the positions where they end
        "0", "-0", "7", "-7", "123", " 123 ", "[1,22 ,333]", "[1]", "[-0]", R"({"a":1})", R"({"a":1 })",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "01", "-", "-a", "1.5", "1e3", "1E3", "-1.0", "[1.]", "1x", "[1x]", "00",
        "true", "false", "null", "tru", "nul", "truex", "[true,false,null]", "nullnull",
        R"("")", R"("abc")", R"(["a", "b"])", R"({"k": "v", "k": "w"})", "{}", "[]", "{ }", "[ ]", R"({"a":{}})",
        R"({"a":[]})", R"({"a" : [ {"b" : null} ] , "c":"d"})", "\t\r\n [ \n1\r,\t2 ]\n",
        // escapes
        R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u0041\u00e9\u20AC")", R"("\ud83d\ude00")", R"("\uD83D\uDE00x")",
        R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\u12")", R"("\u12g4")", R"("\x")",
        R"("\)", R"("\u)", R"("a\)",
        // UTF-8 in strings, well and ill formed
        "\"\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xc0\x80\"",
        "\"\xc1\xbf\"", "\"\xe0\x80\x80\"", "\"\xe0\xa0\x80\"", "\"\xed\xa0\x80\"", "\"\xed\x9f\xbf\"",
        "\"\xf0\x80\x80\x80\"", "\"\xf0\x90\x80\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xc3\"",
        "\"\xe2\x82\"", "\"\x80\"", "\"\xff\"", "\"\x7f\"", "\"\x1f\"", "\"a\nb\"", "\xc3\xa9",
        // what surrounds a document
        "", " ", "\xef\xbb\xbf{}", "\xef\xbb{}", "{} {}", "{},", "[1] x", "\f1", "1\v", "{\"a\":1,}", "[1,]", "[,1]",
        "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1", "[1", "[", "{", "\"abc", "]", "}",
        deep_ok, too_deep, objects_ok,
    };
    for (const std::string_view text : texts) expect_same_as_general(text);
}

// Every cut of a few documents, and every one-byte change of them, read alike by both.
TEST(JsonReader, QuickPassAgreesOnEveryCutAndChangedByte) {
    const std::string documents[] = {
        R"({"protected":"eyJhbGciOiJFUzI1NiJ9","payload":"","signature":"c2ln"})",
        R"([{"type":"dns","value":"www.shop.example"}, {"n": -12, "m": 3, "t": true, "f": false, "z": null}])",
        "{\"k\\u00e9y\": \"v\\n\xc3\xa9\\ud83d\\ude00\", \"list\": [0, [], {}]}",
        R"({"signature":"MEUCIQDk1dBm3h8x7r0sWq9Yl2aPzV5cT6uJ4eN8oK1iG3bHfAIgZ","k":"v"})",
    };
    // Characters with a meaning in JSON syntax, numbers, escapes and literals, plus control
    // characters and bytes above 0x7f that UTF-8 uses as continuation or lead bytes or does not
    // allow at all.
    const std::string replacements = std::string("\"\\/{}[],:0123456789-+.eEtrufalsn \t\r\n\x01\x7f") +
                                     "\x80\xbf\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
    for (const std::string& document : documents) {
        // Cuts run from the empty text up to and including the whole document, hence `<=`.
        for (std::size_t cut = 0; cut <= document.size(); ++cut) expect_same_as_general(document.substr(0, cut));
        for (std::size_t at = 0; at < document.size(); ++at) {
            for (const char replacement : replacements) {
                // Starts from a fresh copy each time, so changes do not pile up. Where the
                // replacement equals the byte already there, the intact document is read again.
                std::string changed = document;
                changed[at] = replacement;
                expect_same_as_general(changed);
            }
        }
    }
}

}  // namespace
// The quick way takes a text only when the general reader reads the same values from it; every
// other text, valid or not, is left to the general reader.
TEST(JsonReader, PlainStringMembersAreTakenOnlyWhereTheGeneralReaderAgrees) {
    // A name's place here is also its slot in the results: `type` goes to `values[0]` and `value`
    // to `values[1]`, whatever their order in the text.
    static constexpr std::array<std::string_view, 2> kNames{"type", "value"};
    // `taken` is the answer expected from the quick way, not whether the text is valid:
    // `{"type":null}` is valid JSON and still has to be left alone.
    struct Case {
        std::string_view text;
        bool taken;
    };
    const Case cases[] = {
        {R"({"type":"dns","value":"a.example"})", true},
        {" \n{ \"value\" : \"v/1+2=\" ,\t\"type\":\"\" }\r\n", true},
        {R"({"type":"dns"})", true},
        {"{}", true},
        {R"({"type":"dns","value":"a\u002eexample"})", false},  // an escape
        {R"({"type":"dns","value":"cafÃ©"})", false},      // beyond ASCII
        {"{\"type\":\"a\tb\"}", false},                          // a control character
        {R"({"type":"dns","type":"ip"})", false},                // a member twice
        {R"({"type":"dns","port":"1"})", false},                 // a member not asked for
        {R"({"type":null})", false},
        {R"({"type":7})", false},
        {R"(["dns","v"])", false},
        {R"({"type":"dns"} {})", false},
        {R"({"type":"dns",})", false},
        {R"({"type":"dns")", false},
        {R"({"type" "dns"})", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::array<std::optional<std::string_view>, 2> values;
        const bool taken = read_plain_string_members(c.text, kNames, values);
        EXPECT_EQ(taken, c.taken) << c.text;
        if (!taken) continue;
        // What the general reader makes of the same text, member by member.
        const auto root = parse(c.text);
        ASSERT_TRUE(root.has_value()) << c.text;
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            // The first match is the only one, because a text that repeats a member is expected to
            // be refused before this point.
            const auto member = std::find_if(root->members.begin(), root->members.end(),
                                             [&](const Node::Member& m) { return m.key == kNames[i]; });
            // A name absent from the text must leave its slot unset, which differs from a member
            // holding an empty string: `{}` leaves both unset, while `"type":""` gives a set,
            // empty value.
            if (member == root->members.end()) {
                EXPECT_EQ(values[i], std::nullopt) << c.text;
            } else {
                ASSERT_TRUE(values[i].has_value()) << c.text;
                EXPECT_EQ(*values[i], read_string(member->value).value()) << c.text;
            }
        }
    }
}

}  // namespace drelm::base::json
