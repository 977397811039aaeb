/*
 * Converts identifiers, subproblems and problems to JSON and back. Both directions nest the same
 * way: a problem handles its list through the subproblem function, which hands its identifier to
 * the identifier function. Member names are spelled once in the writer and once in the reader, so
 * a rename must change both or stored records no longer load.
 */
#include "acme/state/problem.hpp"

namespace drelm::acme::state {

// ordered_json keeps insertion order, so the order of these assignments is the order in the file.
nlohmann::ordered_json to_json(const Identifier& identifier) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = identifier.type;
    out["value"] = identifier.value;
    return out;
}

nlohmann::ordered_json to_json(const Subproblem& subproblem) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = subproblem.type;
    out["detail"] = subproblem.detail;
    if (subproblem.identifier) out["identifier"] = to_json(*subproblem.identifier);
    return out;
}

nlohmann::ordered_json to_json(const Problem& problem) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = problem.type;
    out["detail"] = problem.detail;
    out["status"] = problem.status;
    // Absent and empty differ: no list writes no member, while an empty list writes [], so both
    // read back as they were.
    if (problem.subproblems) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Subproblem& s : *problem.subproblems) list.push_back(to_json(s));
        out["subproblems"] = std::move(list);
    }
    return out;
}

json::ReadResult<Identifier> read_identifier(const json::Node& node) {
    Identifier out;
    // The table refers to the members of `out`, which `read_struct` fills through it. Its order
    // also decides which value goes where in the array form: ["dns", "b"] gives type "dns" and
    // value "b".
    const json::Field fields[] = {
        json::required("type", out.type, json::read_string),
        json::required("value", out.value, json::read_string),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"Identifier", true}, fields));
    return out;
}

json::ReadResult<Subproblem> read_subproblem(const json::Node& node) {
    Subproblem out;
    const json::Field fields[] = {
        json::required("type", out.type, json::read_string),
        json::required("detail", out.detail, json::read_string),
        json::optional("identifier", out.identifier, read_identifier),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"Subproblem", true}, fields));
    return out;
}

// A status beyond 65535 is refused, not truncated. A null `subproblems` reads as absent, and a
// fault in a nested record fails the whole problem.
json::ReadResult<Problem> read_problem(const json::Node& node) {
    Problem out;
    const json::Field fields[] = {
        json::required("type", out.type, json::read_string),
        json::required("detail", out.detail, json::read_string),
        json::required("status", out.status, json::read_u16),
        json::optional("subproblems", out.subproblems,
                       [](const json::Node& v) { return json::read_list(v, read_subproblem); }),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"Problem", true}, fields));
    return out;
}

}  // namespace drelm::acme::state
