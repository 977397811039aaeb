#pragma once
// The ACME records that orders carry and that travel in problem documents: identifiers, problems
// and their per-identifier subproblems (RFC 8555 section 6.7, RFC 7807), with their JSON forms.
//
// Written members keep the order below; an absent `subproblems` or `identifier` is left out
// rather than written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"

namespace drelm::acme::state {

struct Identifier {
    std::string type;  // "dns" or "ip" for identifiers the server creates
    std::string value;
    bool operator==(const Identifier&) const = default;
};

struct Subproblem {
    std::string type;
    std::string detail;
    std::optional<Identifier> identifier;
    bool operator==(const Subproblem&) const = default;
};

struct Problem {
    std::string type;  // the full problem type URN
    std::string detail;
    std::uint16_t status = 0;
    std::optional<std::vector<Subproblem>> subproblems;
    bool operator==(const Problem&) const = default;
};

nlohmann::ordered_json to_json(const Identifier& identifier);
nlohmann::ordered_json to_json(const Subproblem& subproblem);
nlohmann::ordered_json to_json(const Problem& problem);

// Each also accepts the record as an array of its values in member order.
json::ReadResult<Identifier> read_identifier(const json::Node& node);
json::ReadResult<Subproblem> read_subproblem(const json::Node& node);
json::ReadResult<Problem> read_problem(const json::Node& node);

}  // namespace drelm::acme::state
