#pragma once
// ACME requests as they arrive: a JSON Web Signature in flattened JSON serialization (RFC 7515
// section 7.2.2, RFC 8555 section 6.2), its protected header and its payload.
//
// Every request record (the JWS body, the protected header, the payload an endpoint expects) is
// read under one rule set: white space around the JSON value and nothing else after it, unknown
// members ignored, a member given twice refused, required members enforced, and the record also
// taken as a JSON array of its members in declared order. Failures are `InvalidJws` errors whose
// text names the fault and where it is ("missing field `nonce` at line 1 column 40").

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "acme/state/json_record.hpp"
#include "acme/state/jwk.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine {

using state::Jwk;

template <typename T>
using AcmeResult = base::Result<T, AcmeError>;

// The request body. All three members are required; `payload` may be the empty string (a
// POST-as-GET).
struct JwsFlat {
    std::string protected_b64;  // "protected": base64url of the protected header's JSON text
    std::string payload_b64;    // "payload"
    std::string signature_b64;  // "signature"
    bool operator==(const JwsFlat&) const = default;
};

struct JwsProtected {
    std::string alg;
    std::string nonce;
    std::string url;
    std::optional<Jwk> jwk;  // the signing key: new-account and certificate-key revocation
    std::optional<std::string> kid;  // the account URL: every other request
    bool operator==(const JwsProtected&) const = default;
};

struct ParsedJws {
    JwsProtected header;
    base::Bytes payload;    // empty for an empty "payload" member
    base::Bytes signature;
    // The members exactly as received: the signing input is made of these, never of a
    // re-encoding of the decoded bytes.
    std::string protected_b64;
    std::string payload_b64;
    bool operator==(const ParsedJws&) const = default;
};

// The record readers behind parse_jws, for callers that read a JWS nested in another record.
state::json::ReadResult<JwsFlat> read_jws_flat(const state::json::Node& node);
state::json::ReadResult<JwsProtected> read_jws_protected(const state::json::Node& node);

// Parses a request body. Errors, all InvalidJws:
//   "Invalid JWS JSON: {}"          the body is not a JwsFlat record
//   "Invalid base64url: {}"         a member is not unpadded base64url (see b64url_decode)
//   "Invalid protected header: {}"  the decoded header is not a JwsProtected record; a header
//                                   without alg, nonce or url fails here
// Nothing is checked about alg, jwk or kid.
AcmeResult<ParsedJws> parse_jws(std::string_view body);

// parse_jws for a JWS nested in a request's payload (the new key's half of a key change): the
// same rules and errors, except that its protected header need not hold a nonce. A nonce given
// there is read into the header and nothing else; absent, the header's nonce is empty.
AcmeResult<ParsedJws> parse_nested_jws(std::string_view text);

// A Base64 or base64url decoder's fault in the words clients of other servers know: "Invalid
// symbol {byte}, offset {index}.", "Invalid input length: {length}", "Invalid last symbol {byte},
// offset {index}." (spare bits not zero) or "Invalid padding" (an "=" with only "=" after it;
// with other symbols after it, it is an invalid symbol).
std::string describe_base64_fault(std::string_view text, const base::EncodingError& fault);

// Unpadded base64url (RFC 4648 section 5). InvalidJws "Invalid base64url: " followed by one of
// "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {index}." (spare bits not zero), "Invalid padding".
AcmeResult<base::Bytes> b64url_decode(std::string_view text);
// The same decoding with the fault described alone ("Invalid padding"), for callers that put
// the description behind a prefix of their own.
base::Result<base::Bytes, std::string> b64url_decode_described(std::string_view text);

// The payload as text; InvalidJws "Invalid UTF-8 payload: {}" naming where the ill-formed
// sequence starts.
AcmeResult<std::string> jws_payload_to_string(base::ByteView payload);

// Byte-for-byte equality; otherwise Unauthorized "JWS url mismatch: expected {}" with the
// expected URL only, never the received one.
AcmeResult<void> check_jws_url(std::string_view received, std::string_view expected);

// The part of `kid` after its last "/" (all of it when there is none; empty when it ends in "/").
std::string account_id_from_kid(std::string_view kid);
// The part of a URL after its last "/" (all of it when there is none): the id an account,
// authorization or certificate URL names.
std::string_view last_path_segment(std::string_view url);

// The request body as text, each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string request_body_text(base::ByteView body);

// A reader's description with each ill-formed UTF-8 sequence it quotes replaced by U+FFFD, so
// that the error's text can travel in a JSON problem document.
std::string quotable_description(std::string_view description);

// Reads the decoded payload as the endpoint's request record. InvalidJws "Empty payload" for an
// empty payload, "Invalid JSON payload: {}" with the reader's description otherwise.
template <typename T>
AcmeResult<T> read_jws_payload(const ParsedJws& jws,
                               const std::function<state::json::ReadResult<T>(const state::json::Node&)>& read) {
    if (jws.payload.empty()) return base::Err(AcmeError::invalid_jws("Empty payload"));
    auto record = state::json::read_document<T>(base::as_text(jws.payload), read);
    if (!record) return base::Err(AcmeError::invalid_jws("Invalid JSON payload: " + quotable_description(record.error())));
    return std::move(record).value();
}

}  // namespace drelm::acme::engine
