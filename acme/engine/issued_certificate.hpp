#pragma once
// What an issuing path hands to finalization, whichever CA signed: the certificate, the chain to
// serve with it and the serial; and the one step that keeps it in the certificate store before
// any answer names it.

#include <string>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "acme/state/cert_store.hpp"
#include "base/result.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::engine {

struct IssuedResult {
    std::string certificate_pem;
    std::string chain_pem;
    std::string serial;  // lower-case hexadecimal, or "unknown" when a returned certificate hides it
};

// Stores the certificate under the order id, with its summary, and returns the stored bundle
// (valid until the next call on the store). The
// summary is made from `decoded`, the certificate as the issuer holds it, when given (it is then
// the certificate of `issued`), else read from the PEM. A store that cannot keep it (the file store's write failed) is Internal
// "Failed to store certificate: {}": the order must not be answered as valid with a certificate
// that a restart would lose. Called under the certificate store's write lock.
base::Result<const state::PersistentCertBundle*, AcmeError> store_issued_certificate(
    state::CertStore& store, std::string_view order_id, IssuedResult issued,
    const core::cert::Certificate* decoded = nullptr);

// The bundle `store_issued_certificate` keeps, with its summary made the same way.
state::PersistentCertBundle issued_certificate_bundle(IssuedResult issued, const core::cert::Certificate* decoded);
// Its error for a store that could not keep the bundle.
AcmeError certificate_not_stored(const state::StateError& error);

}  // namespace drelm::acme::engine
