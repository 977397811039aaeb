#pragma once
// REST enrolment: a PKCS#10 request and the DNS names wanted, a certificate at once.
//
// The names are the whole authorisation: each is checked by `validate_domain_name` and, in the
// one identifier form that gives (lower-case A-labels, "*." kept), by the domain policy; that
// form is what the certificate, its common name and a signer's name list carry, so no spelling
// passes one check and is issued as another. Errors quote the names as written. A "*." name is
// refused while wildcards are switched off. The common name is the first name, left out (the
// subjectAltName then critical) when it is over 64 characters.
//
// With an external signer the request is decoded strictly and its self-signature verified here,
// and every name it asks for (its common name, every subjectAltName entry of every form) must be
// one of the checked names; the certificate that comes back must read as one and carry only
// those names. Else the cached local CA issues it as ACME finalization does, under the CA's lock
// with the configured validity and the TLS server profile, and the advanced serial counter is
// saved. Either way the certificate is stored under a new UUID before it is answered.
//
// Log target `drelm_acme::server::api`.

#include <utility>  // before any Asio header

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/api_key_store.hpp"
#include "base/json_reader.hpp"

namespace drelm::acme::api {

struct EnrollRequest {
    std::string csr;  // standard Base64 of the request's DER, canonical, on one line
    std::vector<std::string> sans;
};
// {"csr": text, "sans": [text, ...]}: both required; other members ignored, one given twice
// refused.
base::json::ReadResult<EnrollRequest> read_enroll_request(const base::json::Node& node);

// The largest request DER accepted.
inline constexpr std::size_t kMaxCsrBytes = 8192;

// POST /api/v1/enroll after the key check: 201 {cert_pem, chain_pem, serial, not_after}.
boost::asio::awaitable<http::Response> api_enroll(endpoints::EndpointState& state, state::ApiKey key,
                                                  EnrollRequest request);

}  // namespace drelm::acme::api
