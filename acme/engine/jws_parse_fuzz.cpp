// Walks arbitrary request bodies through what the server does with every ACME request before it
// knows who sent it: the body read as text, the flattened JWS parsed, its signature checked
// under the header's key and under fixed EC and RSA keys, the key's thumbprint, the payload as
// text and as a request record, and the problem document of every refusal.
//
// Besides not crashing: decoded members must encode back to the very text received (one text per
// byte string), every refusal must be an InvalidJws whose problem document has a JSON form, and
// the text the body becomes must be well-formed UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/jws_request.hpp"
#include "acme/engine/jws_signature.hpp"
#include "base/utf8_text.hpp"
#include "acme/state/problem.hpp"
#include "base/encoding.hpp"

namespace engine = drelm::acme::engine;
namespace base = drelm::base;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// A refusal of the JWS layer: InvalidJws, or BadSignatureAlgorithm for an algorithm outside the
// accepted three; always writable as a problem document.
template <typename T>
void require_refusal_or_value(const engine::AcmeResult<T>& result) {
    if (result) return;
    const auto kind = result.error().kind();
    require(kind == engine::AcmeError::Kind::InvalidJws || kind == engine::AcmeError::Kind::BadSignatureAlgorithm);
    (void)engine::problem_document(result.error()).dump();
}

const engine::Jwk kEcKey{"EC", "P-256", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                         "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0", std::nullopt, std::nullopt};
const engine::Jwk kRsaKey{
    "RSA", std::nullopt, std::nullopt, std::nullopt,
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3"
    "oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZ"
    "Hzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEg"
    "U8awapJzKnqDKgw",
    "AQAB"};

void check_parsed(const engine::ParsedJws& jws) {
    require(base::base64url_encode(jws.payload) == jws.payload_b64);
    const auto header = engine::b64url_decode(jws.protected_b64);
    require(header.has_value() && base::base64url_encode(*header) == jws.protected_b64);

    for (const engine::Jwk* key : {&kEcKey, &kRsaKey}) require_refusal_or_value(engine::verify_jws_signature(jws, *key));
    if (jws.header.jwk) {
        require_refusal_or_value(engine::verify_jws_signature(jws, *jws.header.jwk));
        const auto thumbprint = engine::jwk_thumbprint(*jws.header.jwk);
        require_refusal_or_value(thumbprint);
        if (thumbprint) require(thumbprint->size() == 43);
    }
    if (jws.header.kid) {
        const std::string id = engine::account_id_from_kid(*jws.header.kid);
        require(jws.header.kid->ends_with(id) && id.find('/') == std::string::npos);
    }
    const auto text = engine::jws_payload_to_string(jws.payload);
    require_refusal_or_value(text);
    require(text.has_value() == !base::find_utf8_fault(jws.payload).has_value());
    require_refusal_or_value(engine::read_jws_payload<drelm::acme::state::Identifier>(jws, drelm::acme::state::read_identifier));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView input(data, size);
    const std::string body = engine::request_body_text(input);
    require(!base::find_utf8_fault(base::as_bytes(body)).has_value());
    if (!base::find_utf8_fault(input)) require(body == base::as_text(input));

    const auto parsed = engine::parse_jws(body);
    require_refusal_or_value(parsed);
    if (parsed) check_parsed(*parsed);

    // The raw bytes as a key member or a protected header: decoding is exact or refused.
    const auto decoded = engine::b64url_decode(base::as_text(input));
    require_refusal_or_value(decoded);
    if (decoded) require(base::base64url_encode(*decoded) == base::as_text(input));
    return 0;
}
