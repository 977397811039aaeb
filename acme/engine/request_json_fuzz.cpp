// Walks arbitrary text through the strict reader that every ACME request payload goes through:
// the parse into a tree, then the reading of request records from it (object and array forms,
// optional and required members, nested identifiers, lists, time stamps).
//
// Besides not crashing: the quick single pass and the general parser behind it must give the same
// tree (value ends included) or the same error; the reader must agree with an independent JSON
// parser (nlohmann) on what is JSON and on the value read, apart from the limits it adds on purpose (nesting deeper than
// 128 levels, text that is not UTF-8); a record read from a tree must refuse a member it reads
// when the member is given twice; every error must be describable by line and column; and the
// quick way through flat records of plain strings must take only text from which the tree gives
// the same values.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/problem.hpp"
#include "base/json_reader.hpp"

namespace json = drelm::base::json;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::size_t depth_of(const json::Node& node) {
    std::size_t deepest = 0;
    for (const json::Node& item : node.items) deepest = std::max(deepest, depth_of(item));
    for (const json::Node::Member& member : node.members) deepest = std::max(deepest, depth_of(member.value));
    return deepest + 1;
}

// True when some object in the tree names one member twice.
bool has_repeated_member(const json::Node& node) {
    for (std::size_t i = 0; i < node.members.size(); ++i)
        for (std::size_t j = i + 1; j < node.members.size(); ++j)
            if (node.members[i].key == node.members[j].key) return true;
    for (const json::Node& item : node.items)
        if (has_repeated_member(item)) return true;
    for (const json::Node::Member& member : node.members)
        if (has_repeated_member(member.value)) return true;
    return false;
}

// The shape of a typical request record: a required identifier, optional list and time stamp,
// an optional flag, readable as an object or as an array of its values.
struct Record {
    drelm::acme::state::Identifier identifier;
    std::optional<std::vector<std::string>> names;
    std::optional<drelm::base::UtcTime> not_before;
    std::optional<bool> flag;
};

json::ReadResult<Record> read_record(const json::Node& node) {
    Record out;
    const json::Field fields[] = {
        json::required("identifier", out.identifier, drelm::acme::state::read_identifier),
        json::optional("names", out.names, json::read_string_list),
        json::optional("notBefore", out.not_before, json::read_time),
        json::optional("flag", out.flag, json::read_bool),
    };
    if (auto read = json::read_struct(node, {"Record", true}, fields); !read) return drelm::base::Err(read.error());
    return out;
}

bool names_twice(const json::Node& node, std::string_view name) {
    std::size_t seen = 0;
    for (const json::Node::Member& member : node.members) seen += member.key == name;
    return seen > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse(text);
    const auto general = json::parse_general(text);
    require(parsed.has_value() == general.has_value());
    require(parsed ? *parsed == *general : parsed.error() == general.error());

    static constexpr std::array<std::string_view, 3> kPlainNames{"protected", "payload", "signature"};
    std::array<std::optional<std::string_view>, 3> plain;
    if (json::read_plain_string_members(text, kPlainNames, plain)) {
        require(parsed.has_value() && parsed->kind == json::Node::Kind::Object);
        require(!has_repeated_member(*parsed));
        for (std::size_t i = 0; i < kPlainNames.size(); ++i) {
            const json::Node::Member* member = nullptr;
            for (const json::Node::Member& candidate : parsed->members)
                if (candidate.key == kPlainNames[i]) member = &candidate;
            require((member != nullptr) == plain[i].has_value());
            if (member != nullptr) require(member->value.kind == json::Node::Kind::String && member->value.text == *plain[i]);
        }
        require(parsed->members.size() == static_cast<std::size_t>(std::count_if(
                                              plain.begin(), plain.end(), [](const auto& value) { return value.has_value(); })));
    }

    std::optional<nlohmann::json> independent;
    try {
        independent = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
    }

    if (!parsed) {
        require(json::describe(parsed.error(), text).find(" at line ") != std::string::npos);
        // Refused here but JSON to the other parser: only nesting past the limit may explain it
        // (the other parser also refuses text that is not UTF-8).
        if (independent) require(parsed.error().message.find("recursion limit") != std::string::npos);
        return 0;
    }
    require(independent.has_value());
    require(depth_of(*parsed) <= 129);
    if (!has_repeated_member(*parsed)) require(json::to_json(*parsed) == *independent);

    const auto record = read_record(*parsed);
    if (!record) {
        require(record.error().offset <= text.size());
        require(json::describe(record.error(), text).find(" at line ") != std::string::npos);
    } else if (parsed->kind == json::Node::Kind::Object) {
        for (const std::string_view name : {"identifier", "names", "notBefore", "flag"}) require(!names_twice(*parsed, name));
    }
    return 0;
}
