#pragma once
// Issuing an order's certificate with the configured external CA: the request is forwarded only
// when every name it asks for (every subjectAltName entry of every form, and its subject's common
// name) is one of the order's identifiers, and the certificate that comes back is held to the
// same rule before anything is stored or answered. The local CA is not touched on this path.
// Log target `drelm_acme::server::processing`.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/issued_certificate.hpp"
#include "acme/signer/external_signer.hpp"
#include "acme/state/order.hpp"
#include "base/result.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::engine {

// Errors:
//   InvalidCsr "CSR contains identifier '{}' not present in order authorization"  (nothing sent)
//   Internal "Certificate issuance failed; contact the CA administrator"  the signer failed (WARN
//       "External CA signing failed: {}"; the signer's text stays in the log)
//   Internal "Failed to parse signed certificate PEM: {}"
//   Internal "External CA returned unparseable certificate"  (after a WARN)
//   Internal "External CA returned certificate with unauthorized identifiers"  (after a WARN
//       naming the name)
// The serial is "unknown" when it cannot be read; the chain is the signer's, else its cached CA
// certificate. No lock is held while the signer works.
boost::asio::awaitable<base::Result<IssuedResult, AcmeError>> issue_externally(
    signer::ExternalSigner& signer, const state::Order& order, const core::cert::CertificationRequest& csr);

}  // namespace drelm::acme::engine
