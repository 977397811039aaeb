#include "base/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace drelm::base::json {
namespace {

struct Identifier {
    std::string type;
    std::string value;
    std::optional<std::uint16_t> port;
};

ReadResult<Identifier> read_identifier(const Node& node) {
    Identifier out;
    const Field fields[] = {required("type", out.type, read_string), required("value", out.value, read_string),
                            optional("port", out.port, read_u16)};
    DRELM_TRY_VOID(read_struct(node, {.name = "Identifier", .accept_sequence = true}, fields));
    return out;
}

Result<Identifier, std::string> read(std::string_view text) {
    return read_document<Identifier>(text, read_identifier);
}

TEST(JsonReader, ReadsRecordsFieldByFieldIgnoringUnknownMembers) {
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
    constexpr std::array<std::string_view, 3> kStatus = {"pending", "valid", "invalid"};
    const auto status = [&](std::string_view text) {
        return read_document<std::size_t>(text, [&](const Node& n) { return read_variant(n, kStatus); });
    };
    EXPECT_EQ(status(R"("valid")").value(), 1u);
    EXPECT_EQ(status(R"({"invalid": null})").value(), 2u);
    EXPECT_EQ(status(R"("Valid")").error(),
              "unknown variant `Valid`, expected one of `pending`, `valid`, `invalid` at line 1 column 7");
    EXPECT_EQ(status(R"({"valid": 1})").error(), "invalid type: integer `1`, expected unit variant at line 1 column 12");
    EXPECT_EQ(status("true").error(), "invalid type: boolean `true`, expected enum at line 1 column 4");

    const auto time = [](std::string_view text) { return read_document<UtcTime>(text, read_time); };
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

}  // namespace
}  // namespace drelm::base::json
