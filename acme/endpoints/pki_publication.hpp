#pragma once
// Publication of the issuing CA for relying parties, ACME clients and devices, without any
// authentication: its certificate as PEM (`/ca.crt`) and DER (`/ca.cer`), certs-only PKCS#7
// bundles of it alone (`/ca.p7c`) and of its chain (`/chain.p7c`), the same three forms under
// the Authority Information Access target (`/aia/:filename`), and the subscriber terms
// (`/terms`).
//
// These are no ACME resources: no nonce, no metric, no log line, and failures are short
// plain-text bodies ("text/plain; charset=utf-8") with a bare status. No handler sets caching
// headers; the security-header layer adds those of every reply. Every request reads the files
// anew (or asks the external signer for its cached certificate), so a replaced certificate or
// configuration file takes effect with the next request. The files are small and read whole.

#include <string>
#include <string_view>
#include <vector>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "base/result.hpp"

namespace drelm::acme::endpoints {

struct CaCertificateText {
    // The CA certificate as stored: the whole file, or the external signer's PEM. Normally one
    // CERTIFICATE block; nothing checks that.
    std::string pem;
    // Zero or one element: the chain file (or the root certificate) of an issuing CA.
    std::vector<std::string> chain;
};

// The CA certificate, in this order: the external signer's cached PEM when it is not empty
// (empty chain); then, with a state directory, `ca/issuing.crt` with `ca/chain.crt` or else
// `ca/root.crt` as its chain (a chain file that exists but cannot be read gives an empty chain),
// `ca/root.crt`, `<ca_id>/ca.crt`. Errors: "No state directory configured", "Failed to read
// issuing.crt: {}" (root.crt, ca.crt likewise), "No CA certificate found".
base::Result<CaCertificateText, std::string> load_ca_certificate_text(const EndpointState& state);

// GET `/ca.crt`: the text as found, "application/x-pem-file"; 404 "CA certificate not found: {}".
http::Response get_ca_crt(const EndpointState& state);
// GET `/ca.cer`: the first PEM block's DER, "application/pkix-cert"; 404 as above, 500 "Failed
// to parse CA: {}" when the first block does not decode.
http::Response get_ca_cer(const EndpointState& state);
// GET `/ca.p7c`: a certs-only PKCS#7 of that one certificate, "application/x-pkcs7-certificates";
// failures as `/ca.cer`.
http::Response get_ca_p7c(const EndpointState& state);
// GET `/chain.p7c`: a certs-only PKCS#7 of the CA certificate (when its first block decodes) and
// then every CERTIFICATE block of the chain text in file order (a chain text with any block that
// does not decode adds nothing). A certificate already in the bundle, byte for byte, is not added
// again. 404 as above.
http::Response get_chain_p7c(const EndpointState& state);
// GET `/aia/:filename`, the name already percent-decoded: 400 "Invalid filename" for a name with
// "..", "/" or "\"; "ca.crt", "ca.cer" and "ca.p7c" (exactly) serve the forms above with the
// load failure "CA not found: {}"; any other name is 404 "Unknown AIA resource". The CA is read
// only for a name that passed both checks.
http::Response get_aia_resource(const EndpointState& state, std::string_view filename);
// GET `/terms`: the subscriber agreement naming the CA ("cn" of `ca/issuing-config.json` when
// that file exists, else of `ca/root-config.json`; "DRELM CA" when none can be had), as
// "text/html; charset=utf-8". It never fails.
http::Response get_terms_page(const EndpointState& state);

}  // namespace drelm::acme::endpoints
