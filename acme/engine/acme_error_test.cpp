/*
 * These tests pin what clients and stored files see of an error: display text, problem type,
 * status and the exact JSON. A catalogue with one row per kind is walked by two tests, one
 * checking each row against the accessors and one checking which documents list algorithms. The
 * others use hand-picked errors for payload handling, member order and subproblems, then read
 * documents back through the reader of stored problems. Expected strings are written out in full,
 * so a change to a template or to the type prefix shows up as a failure here.
 */
#include "acme/engine/acme_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/state/json_record.hpp"
#include "base/testing/result_matchers.hpp"

namespace drelm::acme::engine {
namespace {

using base::testing::IsErrWithText;
using base::testing::IsOk;
using Kind = AcmeError::Kind;
using ::testing::HasSubstr;

// One expected row: `error` comes from the factory function, and the remaining fields state what
// its accessors must return. `kind` is kept apart from `error` so that the factory's own choice of
// kind is tested too.
struct CatalogueCase {
    AcmeError error;
    Kind kind;
    std::string_view name;
    std::string_view display;
    std::string_view problem;
    std::uint16_t status;
};

// Every kind in declared order, each with a payload that shows where it lands.
const CatalogueCase kCatalogue[] = {
    {AcmeError::account_not_found("a1"), Kind::AccountNotFound, "AccountNotFound", "Account not found: a1", "accountDoesNotExist", 404},
    {AcmeError::order_not_found("o1"), Kind::OrderNotFound, "OrderNotFound", "Order not found: o1", "malformed", 404},
    {AcmeError::authorization_not_found("z1"), Kind::AuthorizationNotFound, "AuthorizationNotFound", "Authorization not found: z1", "malformed", 404},
    {AcmeError::challenge_not_found("c1"), Kind::ChallengeNotFound, "ChallengeNotFound", "Challenge not found: c1", "malformed", 404},
    {AcmeError::bad_nonce(), Kind::BadNonce, "BadNonce", "Invalid or missing nonce", "badNonce", 400},
    {AcmeError::invalid_jws("Empty payload"), Kind::InvalidJws, "InvalidJws", "Invalid JWS: Empty payload", "malformed", 400},
    {AcmeError::invalid_csr("bad"), Kind::InvalidCsr, "InvalidCsr", "Invalid CSR: bad", "badCSR", 400},
    {AcmeError::rejected_identifier("x.test"), Kind::RejectedIdentifier, "RejectedIdentifier", "Rejected identifier: x.test", "rejectedIdentifier", 403},
    {AcmeError::caa_forbidden("x.test", {}), Kind::CaaForbidden, "CaaForbidden", "CAA policy forbids issuance: x.test", "caa", 403},
    {AcmeError::certificate_not_found("c2"), Kind::CertificateNotFound, "CertificateNotFound", "Certificate not found: c2", "malformed", 404},
    {AcmeError::account_required(), Kind::AccountRequired, "AccountRequired", "Account required", "accountDoesNotExist", 401},
    {AcmeError::unauthorized("no"), Kind::Unauthorized, "Unauthorized", "Unauthorized: no", "unauthorized", 403},
    {AcmeError::external_account_required(), Kind::ExternalAccountRequired, "ExternalAccountRequired", "External account binding required", "externalAccountRequired", 403},
    {AcmeError::rate_limited(), Kind::RateLimited, "RateLimited", "Rate limit exceeded", "rateLimited", 429},
    {AcmeError::order_not_ready(), Kind::OrderNotReady, "OrderNotReady", "Order not ready for finalization", "orderNotReady", 403},
    {AcmeError::internal("disk"), Kind::Internal, "Internal", "Internal error: disk", "serverInternal", 500},
    {AcmeError::malformed("m"), Kind::Malformed, "Malformed", "Malformed request: m", "malformed", 400},
    {AcmeError::invalid_contact("mailto:"), Kind::InvalidContact, "InvalidContact", "Invalid contact: mailto:", "invalidContact", 400},
    {AcmeError::already_revoked("0a"), Kind::AlreadyRevoked, "AlreadyRevoked", "Certificate already revoked: 0a", "alreadyRevoked", 409},
    {AcmeError::bad_revocation_reason(7), Kind::BadRevocationReason, "BadRevocationReason", "Unsupported revocation reason code: 7", "badRevocationReason", 403},
    {AcmeError::bad_signature_algorithm("SHA-1 based signatures are not acceptable"), Kind::BadSignatureAlgorithm, "BadSignatureAlgorithm", "Bad signature algorithm: SHA-1 based signatures are not acceptable", "badSignatureAlgorithm", 400},
    {AcmeError::account_not_valid(), Kind::AccountNotValid, "AccountNotValid", "Unauthorized: Account is deactivated", "unauthorized", 401},
};

TEST(AcmeErrorTest, EveryKindInDeclaredOrderHasItsTextTypeAndStatus) {
    // Without this count, losing the last row would go unnoticed, because the loop would simply
    // end earlier. A new kind needs a row at the end of the table and a higher number here.
    ASSERT_EQ(std::size(kCatalogue), 22u);
    for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
        const CatalogueCase& c = kCatalogue[i];
        SCOPED_TRACE(c.name);
        // The row's position must equal the kind's numeric value. This ties the enumeration's
        // order to the table's, which the lookup in `kKinds` depends on.
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(AcmeError::name_of(c.kind), c.name);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.problem_name(), c.problem);
        EXPECT_EQ(c.error.problem_type(), "urn:ietf:params:acme:error:" + std::string(c.problem));
        // For some kinds the status is what tells them apart: Unauthorized and AccountNotValid
        // share the template "Unauthorized: {}" and the type "unauthorized", but answer 403 and
        // 401.
        EXPECT_EQ(c.error.http_status(), c.status);
    }
}

TEST(AcmeErrorTest, PayloadIsPutInUnquotedAndUnescaped) {
    // The payload has quotes, a pair of braces and a backslash followed by "n". The braces must
    // come through as they are, which shows that only the template's own slot is filled.
    EXPECT_EQ(AcmeError::malformed("a \"b\" {} \\n").to_string(), "Malformed request: a \"b\" {} \\n");
    // An empty reason leaves the template's trailing space in place; nothing is trimmed.
    EXPECT_EQ(AcmeError::invalid_jws("").to_string(), "Invalid JWS: ");
    // Both ends of the byte's range: 0 must be printed as a code and not treated as missing, and
    // 255 must not turn negative.
    EXPECT_EQ(AcmeError::bad_revocation_reason(0).to_string(), "Unsupported revocation reason code: 0");
    EXPECT_EQ(AcmeError::bad_revocation_reason(255).to_string(), "Unsupported revocation reason code: 255");
    EXPECT_EQ(AcmeError::bad_revocation_reason(7).reason_code(), 7);
    // The code is held as a number, so the text accessor has nothing to return, although
    // `to_string` shows the 7.
    EXPECT_EQ(AcmeError::bad_revocation_reason(7).detail(), "");
}

// Two complete subproblems with different identifiers, so that a test can tell whether both arrive
// and in which order.
const Subproblem kRefusedA{"urn:ietf:params:acme:error:caa", "CAA forbids a.test", Identifier{"dns", "a.test"}};
const Subproblem kRefusedB{"urn:ietf:params:acme:error:caa", "CAA forbids b.test", Identifier{"dns", "b.test"}};

TEST(AcmeErrorTest, ProblemDocumentsAreCompactWithMembersInOrder) {
    struct Case {
        AcmeError error;
        std::string_view document;
    };
    // The cases go from errors without a payload to those with text, a code, and refusal lists
    // that are empty, full or partly filled, and end with the one kind that adds a member of its
    // own.
    const Case cases[] = {
        {AcmeError::account_required(),
         R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"Account required","status":401})"},
        {AcmeError::invalid_jws("Empty payload"),
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Invalid JWS: Empty payload","status":400})"},
        {AcmeError::bad_revocation_reason(7),
         R"({"type":"urn:ietf:params:acme:error:badRevocationReason","detail":"Unsupported revocation reason code: 7","status":403})"},
        // An empty refusal list is left out, not written as [].
        {AcmeError::caa_forbidden("none", {}),
         R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA policy forbids issuance: none","status":403})"},
        {AcmeError::caa_forbidden("a.test, b.test", {kRefusedA, kRefusedB}),
         R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA policy forbids issuance: a.test, b.test","status":403,)"
         R"("subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids a.test","identifier":{"type":"dns","value":"a.test"}},)"
         R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids b.test","identifier":{"type":"dns","value":"b.test"}}]})"},
        // A subproblem without identifier has no identifier member.
        {AcmeError::caa_forbidden("x", {Subproblem{"urn:ietf:params:acme:error:caa", "no", std::nullopt}}),
         R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA policy forbids issuance: x","status":403,)"
         R"("subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"no"}]})"},
        // RFC 8555 section 6.2: the client learns which algorithms it may use instead.
        {AcmeError::bad_signature_algorithm("SHA-1 based signatures are not acceptable"),
         R"({"type":"urn:ietf:params:acme:error:badSignatureAlgorithm","detail":"Bad signature algorithm: SHA-1 based signatures are not acceptable",)"
         R"("status":400,"algorithms":["ES256","ES384","RS256"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.to_string());
        // The comparison is on the dumped text, not on parsed JSON, so member order and the
        // absence of whitespace count. `dump()` without an argument writes the compact form.
        EXPECT_EQ(problem_document(c.error).dump(), c.document);
    }
}

TEST(AcmeErrorTest, OnlyBadSignatureAlgorithmListsAlgorithms) {
    for (const CatalogueCase& c : kCatalogue) {
        SCOPED_TRACE(c.name);
        // Comparing two booleans checks both directions over the whole catalogue: the member must
        // be present for this kind and absent for the other 21.
        EXPECT_EQ(problem_document(c.error).contains("algorithms"), c.kind == Kind::BadSignatureAlgorithm);
    }
}

TEST(AcmeErrorTest, ProblemRecordCarriesTheWholeDisplayText) {
    const Problem problem = to_problem(AcmeError::caa_forbidden("a.test", {kRefusedA}));
    EXPECT_EQ(problem.type, "urn:ietf:params:acme:error:caa");
    // The detail is the filled template, not the bare reason "a.test" that `detail()` would
    // return.
    EXPECT_EQ(problem.detail, "CAA policy forbids issuance: a.test");
    EXPECT_EQ(problem.status, 403);
    EXPECT_EQ(problem.subproblems, std::vector<Subproblem>{kRefusedA});
    // Two ways to have no subproblems: a CAA refusal whose list is empty, and a kind that carries
    // no list at all. Both must give an absent optional, not an empty vector.
    EXPECT_EQ(to_problem(AcmeError::caa_forbidden("a.test", {})).subproblems, std::nullopt);
    EXPECT_EQ(to_problem(AcmeError::rate_limited()).subproblems, std::nullopt);
}

// The documents read back with the reader that stored order files use.
base::Result<Problem, std::string> read_problem_text(std::string_view text) {
    // Failures come back as plain text, which lets the tests below match on the message.
    return state::json::read_document<Problem>(text, state::read_problem);
}

TEST(AcmeErrorTest, WrittenDocumentsReadBackAsTheSameProblem) {
    // Each error covers a different shape: subproblems with and without an identifier, no payload
    // at all, and the extra "algorithms" member, which the reader has to skip for the comparison
    // to hold. The types "t" and "d" used here are plain placeholders; the reader does not insist
    // on the URN prefix.
    for (const AcmeError& error :
         {AcmeError::caa_forbidden("a", {kRefusedA, Subproblem{"t", "d", std::nullopt}}), AcmeError::bad_nonce(),
          AcmeError::bad_signature_algorithm("MD5")}) {
        SCOPED_TRACE(error.to_string());
        // The result is compared with the problem record and not with the error, because the
        // document does not hold the kind: several kinds share "malformed" with status 404.
        EXPECT_THAT(read_problem_text(problem_document(error).dump()), base::testing::IsOkAndHolds(to_problem(error)));
    }
}

TEST(AcmeErrorTest, StoredProblemReadingRules) {
    // An unknown member is skipped whole, even when its value is nested, so a record with
    // additional members can still be read.
    EXPECT_THAT(read_problem_text(R"({"type":"t","detail":"d","status":400,"extra":[1,{"x":null}]})"), IsOk());
    // All three of type, detail and status are given in the accepted document above; here leaving
    // out the status is an error and no default takes its place.
    EXPECT_THAT(read_problem_text(R"({"type":"t","detail":"d"})"), IsErrWithText(HasSubstr("missing field `status`")));
    // A repeated member is refused instead of letting "t" or "u" win silently.
    EXPECT_THAT(read_problem_text(R"({"type":"t","detail":"d","status":400,"type":"u"})"),
                IsErrWithText(HasSubstr("duplicate field `type`")));
    // The outer object has its detail, so the missing one is the subproblem's: the list's entries
    // are checked too, and one bad entry fails the whole document.
    EXPECT_THAT(read_problem_text(R"({"type":"t","detail":"d","status":400,"subproblems":[{"type":"t"}]})"),
                IsErrWithText(HasSubstr("missing field `detail`")));
    // The identifier may be absent from a subproblem, but one that is present must be complete; a
    // type without a value is not read as "no identifier".
    EXPECT_THAT(read_problem_text(R"({"type":"t","detail":"d","status":400,"subproblems":[{"type":"t","detail":"d","identifier":{"type":"dns"}}]})"),
                IsErrWithText(HasSubstr("missing field `value`")));
}

}  // namespace
}  // namespace drelm::acme::engine
