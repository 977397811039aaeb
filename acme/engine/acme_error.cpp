/*
 * One table drives the whole error catalogue: a kind's value is its index into `kKinds`, and the
 * row found there gives the code name, the display template, the problem type and the HTTP status.
 * The payload held by an error is read through accessors that fall back to an empty value when the
 * kind carries something else. `to_string` joins template and payload, `to_problem` builds the
 * record from that text, and `problem_document` turns the record into JSON.
 */
#include "acme/engine/acme_error.hpp"

#include <array>
#include <cstddef>

#include "acme/engine/jws_signature.hpp"

namespace drelm::acme::engine {
namespace {

struct KindEntry {
    std::string_view name;     // as written in code
    std::string_view text;     // "{}" marks where the payload goes
    std::string_view problem;  // the problem type's name
    std::uint16_t status;
};

// Indexed by the kind's value: the entries follow the enumeration's order.
constexpr std::array<KindEntry, 22> kKinds{{
    {"AccountNotFound", "Account not found: {}", "accountDoesNotExist", 404},
    {"OrderNotFound", "Order not found: {}", "malformed", 404},
    {"AuthorizationNotFound", "Authorization not found: {}", "malformed", 404},
    {"ChallengeNotFound", "Challenge not found: {}", "malformed", 404},
    {"BadNonce", "Invalid or missing nonce", "badNonce", 400},
    {"InvalidJws", "Invalid JWS: {}", "malformed", 400},
    {"InvalidCsr", "Invalid CSR: {}", "badCSR", 400},
    {"RejectedIdentifier", "Rejected identifier: {}", "rejectedIdentifier", 403},
    {"CaaForbidden", "CAA policy forbids issuance: {}", "caa", 403},
    {"CertificateNotFound", "Certificate not found: {}", "malformed", 404},
    {"AccountRequired", "Account required", "accountDoesNotExist", 401},
    {"Unauthorized", "Unauthorized: {}", "unauthorized", 403},
    {"ExternalAccountRequired", "External account binding required", "externalAccountRequired", 403},
    {"RateLimited", "Rate limit exceeded", "rateLimited", 429},
    {"OrderNotReady", "Order not ready for finalization", "orderNotReady", 403},
    {"Internal", "Internal error: {}", "serverInternal", 500},
    {"Malformed", "Malformed request: {}", "malformed", 400},
    {"InvalidContact", "Invalid contact: {}", "invalidContact", 400},
    {"AlreadyRevoked", "Certificate already revoked: {}", "alreadyRevoked", 409},
    {"BadRevocationReason", "Unsupported revocation reason code: {}", "badRevocationReason", 403},
    {"BadSignatureAlgorithm", "Bad signature algorithm: {}", "badSignatureAlgorithm", 400},
    {"AccountNotValid", "Unauthorized: {}", "unauthorized", 401},
}};
// This catches a kind appended without a row, or a row without a kind, but not two rows in the
// wrong order; the order is checked by the catalogue test.
static_assert(static_cast<std::size_t>(AcmeError::Kind::AccountNotValid) + 1 == kKinds.size());

// A value beyond the table, which only a cast could produce, gets the Internal row instead of
// reading out of bounds.
const KindEntry& entry(AcmeError::Kind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKinds.size() ? kKinds[index] : kKinds[static_cast<std::size_t>(AcmeError::Kind::Internal)];
}

// Shared empty values, so that the accessors can return a reference even when the payload has
// nothing of that type.
const std::string kNoText;
const std::vector<Subproblem> kNoSubproblems;

}  // namespace

// The reference points into the error itself when there is a text, so it must not outlive the
// error. A numeric reason code is not turned into text here; `to_string` does that.
const std::string& AcmeError::detail() const noexcept {
    if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
    if (const auto* caa = std::get_if<CaaRefusal>(&payload_)) return caa->reason;
    return kNoText;
}

// Since 0 can also be a real code, check `kind()` to tell "code 0" from "no code".
std::uint8_t AcmeError::reason_code() const noexcept {
    const auto* code = std::get_if<std::uint8_t>(&payload_);
    return code != nullptr ? *code : 0;
}

const std::vector<Subproblem>& AcmeError::subproblems() const noexcept {
    const auto* caa = std::get_if<CaaRefusal>(&payload_);
    return caa != nullptr ? caa->refused : kNoSubproblems;
}

std::string AcmeError::to_string() const {
    const std::string_view text = entry(kind_).text;
    // The slot is searched for in the template before the payload goes in, so a payload containing
    // "{}" is left alone. For "Order not found: {}" with "o1" the slot is 17: the first 17
    // characters, then "o1", then whatever follows position 19, which is nothing.
    const std::size_t slot = text.find("{}");
    if (slot == std::string_view::npos) return std::string(text);
    // `std::to_string` widens the byte to an int, so code 7 is written as the digit "7" and not as
    // a control character.
    const std::string filled =
        std::holds_alternative<std::uint8_t>(payload_) ? std::to_string(reason_code()) : detail();
    std::string out;
    out.reserve(text.size() + filled.size());
    out.append(text.substr(0, slot)).append(filled).append(text.substr(slot + 2));
    return out;
}

std::string_view AcmeError::name_of(Kind kind) noexcept { return entry(kind).name; }
std::string_view AcmeError::problem_name_of(Kind kind) noexcept { return entry(kind).problem; }
std::uint16_t AcmeError::http_status_of(Kind kind) noexcept { return entry(kind).status; }

std::string AcmeError::problem_type() const {
    std::string out(kProblemTypePrefix);
    out.append(problem_name());
    return out;
}

Problem to_problem(const AcmeError& error) {
    Problem problem{error.problem_type(), error.to_string(), error.http_status(), std::nullopt};
    // An empty list stays `nullopt`, which keeps the member out of the JSON instead of writing
    // `[]`.
    if (!error.subproblems().empty()) problem.subproblems = error.subproblems();
    return problem;
}

nlohmann::ordered_json problem_document(const AcmeError& error) {
    nlohmann::ordered_json document = state::to_json(to_problem(error));
    if (error.kind() == AcmeError::Kind::BadSignatureAlgorithm) {
        nlohmann::ordered_json algorithms = nlohmann::ordered_json::array();
        for (const JwsAlgorithm algorithm : kAcceptedJwsAlgorithms) algorithms.push_back(name_of(algorithm));
        // Added after the record is serialized, so it comes last: `ordered_json` keeps insertion
        // order. It is no part of `Problem`, so it is lost when the document is read back into
        // one.
        document["algorithms"] = std::move(algorithms);
    }
    return document;
}

}  // namespace drelm::acme::engine
