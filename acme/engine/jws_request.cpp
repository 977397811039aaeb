/*
 * Takes an ACME request body from bytes to a parsed JWS: the envelope is read first, then its
 * protected header is decoded and read, then payload and signature are decoded. Each of the two
 * JSON steps tries a quick reader for flat string records and falls back to the general reader,
 * which is the one that words the errors. Nothing here checks a signature or a nonce; the result
 * carries what those later steps need, including the base64url texts as received. Small helpers
 * compare the request URL, take an account id from a key id and check payload text.
 */
#include "acme/engine/jws_request.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/utf8_text.hpp"
#include "base/encoding.hpp"

namespace drelm::acme::engine {
namespace json = state::json;

// Words a decoding fault for the client. For a wrong length, `offset` carries the length itself,
// which is why that case prints it as one.
std::string describe_base64_fault(std::string_view text, const base::EncodingError& fault) {
    switch (fault.kind) {
    case base::EncodingErrorKind::InvalidCharacter:
        return fmt::format("Invalid symbol {}, offset {}.", fault.byte, fault.offset);
    case base::EncodingErrorKind::InvalidLength: return fmt::format("Invalid input length: {}", fault.offset);
    case base::EncodingErrorKind::NonCanonical:
        return fmt::format("Invalid last symbol {}, offset {}.", fault.byte, fault.offset);
    // With the fault at offset 2, "ab=c" has a symbol after the "=", so it reads "Invalid symbol
    // 61, offset 2."; "ab==" has nothing but "=" to its end and reads "Invalid padding".
    case base::EncodingErrorKind::InvalidPadding:
        // An "=" that only ends the text is padding; one with symbols after it is simply a
        // character outside the alphabet.
        if (text.find_first_not_of('=', fault.offset) != std::string_view::npos)
            return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>('='), fault.offset);
        return "Invalid padding";
    }
    // Reached by fault kinds without a case above; they bring their own text.
    return fault.detail;
}

// A reader's description may quote bytes the client sent. Broken UTF-8 is replaced here, because
// the text ends up in a JSON problem document, which cannot hold it.
std::string quotable_description(std::string_view description) { return base::utf8_lossy(base::as_bytes(description)); }

json::ReadResult<JwsFlat> read_jws_flat(const json::Node& node) {
    JwsFlat out;
    // Each entry refers to a member of `out`, so reading the struct fills `out` directly; it is
    // returned only when the read succeeded.
    const json::Field fields[] = {
        json::required("protected", out.protected_b64, json::read_string),
        json::required("payload", out.payload_b64, json::read_string),
        json::required("signature", out.signature_b64, json::read_string),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"JwsFlat", true}, fields));
    return out;
}

// Both "jwk" and "kid" are optional in this table, so which of them a request must carry is for
// the caller to decide.
json::ReadResult<JwsProtected> read_jws_protected(const json::Node& node) {
    JwsProtected out;
    const json::Field fields[] = {
        json::required("alg", out.alg, json::read_string),
        json::required("nonce", out.nonce, json::read_string),
        json::required("url", out.url, json::read_string),
        json::optional("jwk", out.jwk, state::read_request_jwk),
        json::optional("kid", out.kid, json::read_string),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"JwsProtected", true}, fields));
    return out;
}

// Returns the bare description, without a problem kind, so a caller can put its own words in front
// of it.
base::Result<base::Bytes, std::string> b64url_decode_described(std::string_view text) {
    auto bytes = base::base64url_decode(text);
    if (!bytes) return base::Err(describe_base64_fault(text, bytes.error()));
    return std::move(bytes).value();
}

AcmeResult<base::Bytes> b64url_decode(std::string_view text) {
    auto bytes = b64url_decode_described(text);
    if (!bytes) return base::Err(AcmeError::invalid_jws("Invalid base64url: " + bytes.error()));
    return std::move(bytes).value();
}

namespace {

// The protected header of a nested JWS: as read_jws_protected, the nonce optional.
json::ReadResult<JwsProtected> read_nested_jws_protected(const json::Node& node) {
    JwsProtected out;
    std::optional<std::string> nonce;
    const json::Field fields[] = {
        json::required("alg", out.alg, json::read_string),
        json::optional("nonce", nonce, json::read_string),
        json::required("url", out.url, json::read_string),
        json::optional("jwk", out.jwk, state::read_request_jwk),
        json::optional("kid", out.kid, json::read_string),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"JwsProtected", true}, fields));
    // `JwsProtected` holds the nonce as a plain string, so a missing one becomes the empty string
    // and can no longer be told from an empty one.
    out.nonce = nonce.value_or(std::string());
    return out;
}

// The envelope and the protected header of nearly every request are flat records of plain
// strings: read those without building a tree. Anything else (a "jwk" member, an escape, a
// member twice, a missing one, a fault) goes to the general readers, which give the same values
// and every error.
std::optional<JwsFlat> quick_flat(std::string_view body) {
    static constexpr std::array<std::string_view, 3> kNames{"protected", "payload", "signature"};
    std::array<std::optional<std::string_view>, 3> values;
    // Tests whether each member was present, not whether it has content: an empty "payload" is a
    // legitimate value, used by ACME's POST-as-GET requests.
    if (!json::read_plain_string_members(body, kNames, values) || !values[0] || !values[1] || !values[2])
        return std::nullopt;
    return JwsFlat{std::string(*values[0]), std::string(*values[1]), std::string(*values[2])};
}

std::optional<JwsProtected> quick_protected(std::string_view text, bool nonce_required) {
    // The positions here are the indexes used below: 0 alg, 1 nonce, 2 url, 3 kid. Changing the
    // order means changing every index.
    static constexpr std::array<std::string_view, 4> kNames{"alg", "nonce", "url", "kid"};
    std::array<std::optional<std::string_view>, 4> values;
    // A missing nonce that is required only gives up the quick path; the general reader then meets
    // the same gap and reports it properly.
    if (!json::read_plain_string_members(text, kNames, values) || !values[0] || !values[2] ||
        (nonce_required && !values[1]))
        return std::nullopt;
    JwsProtected out;
    out.alg = std::string(*values[0]);
    out.nonce = std::string(values[1].value_or(std::string_view()));
    out.url = std::string(*values[2]);
    if (values[3]) out.kid = std::string(*values[3]);
    return out;
}

// A flattened JWS whose protected header `read_header` reads; `nonce_required` says whether that
// reader requires a nonce.
AcmeResult<ParsedJws> parse_flattened(std::string_view body,
                                      json::ReadResult<JwsProtected> (*read_header)(const json::Node&),
                                      bool nonce_required) {
    // `nonce_required` must agree with `read_header`. If it were false beside a reader that
    // demands a nonce, the quick path would accept a header the general one refuses.
    std::optional<JwsFlat> flat = quick_flat(body);
    if (!flat) {
        auto read = json::read_document<JwsFlat>(body, read_jws_flat);
        if (!read) return base::Err(AcmeError::invalid_jws("Invalid JWS JSON: " + quotable_description(read.error())));
        flat = std::move(read).value();
    }

    const base::Bytes header_bytes = DRELM_TRY(b64url_decode(flat->protected_b64));
    // Only a view into `header_bytes`, which therefore has to stay alive until the header has been
    // read.
    const std::string_view header_text = base::as_text(header_bytes);
    std::optional<JwsProtected> header = quick_protected(header_text, nonce_required);
    if (!header) {
        auto read = json::read_document<JwsProtected>(header_text, read_header);
        if (!read) return base::Err(AcmeError::invalid_jws("Invalid protected header: " + quotable_description(read.error())));
        header = std::move(read).value();
    }

    ParsedJws parsed;
    parsed.header = std::move(*header);
    // Decoding payload before signature fixes which fault is reported when both are bad; a header
    // fault comes before either.
    parsed.payload = DRELM_TRY(b64url_decode(flat->payload_b64));
    parsed.signature = DRELM_TRY(b64url_decode(flat->signature_b64));
    // The encoded texts move over last, since the decoding above still reads them. They are kept
    // because a JWS signature covers these exact characters, not the decoded bytes.
    parsed.protected_b64 = std::move(flat->protected_b64);
    parsed.payload_b64 = std::move(flat->payload_b64);
    return parsed;
}

}  // namespace

AcmeResult<ParsedJws> parse_jws(std::string_view body) { return parse_flattened(body, read_jws_protected, true); }

// For a JWS carried inside another one, such as the inner object of an ACME key change, where the
// nonce belongs to the outer request.
AcmeResult<ParsedJws> parse_nested_jws(std::string_view text) {
    return parse_flattened(text, read_nested_jws_protected, false);
}

// Refuses broken UTF-8 with its position, whereas `request_body_text` replaces it: a signed
// payload must not be read as something other than what was signed.
AcmeResult<std::string> jws_payload_to_string(base::ByteView payload) {
    if (const auto fault = base::find_utf8_fault(payload))
        return base::Err(AcmeError::invalid_jws("Invalid UTF-8 payload: " + fault->to_string()));
    return std::string(base::as_text(payload));
}

// Compares byte for byte, with no URL normalisation, so a different case or a trailing slash is a
// mismatch. The error names only the expected URL.
AcmeResult<void> check_jws_url(std::string_view received, std::string_view expected) {
    if (received == expected) return base::Ok{};
    return base::Err(AcmeError::unauthorized(fmt::format("JWS url mismatch: expected {}", expected)));
}

std::string_view last_path_segment(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

std::string account_id_from_kid(std::string_view kid) { return std::string(last_path_segment(kid)); }

std::string request_body_text(base::ByteView body) { return base::utf8_lossy(body); }

}  // namespace drelm::acme::engine
