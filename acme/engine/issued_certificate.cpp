/*
 * Turns what a CA returned into the bundle the certificate store keeps and puts it there under the
 * order id. The caller gets a pointer to the stored copy, or an Internal error when the store
 * refuses it.
 */
#include "acme/engine/issued_certificate.hpp"

#include "acme/state/certificate_metadata.hpp"

namespace drelm::acme::engine {

state::PersistentCertBundle issued_certificate_bundle(IssuedResult issued, const core::cert::Certificate* decoded) {
    // The summary must be made before the next statement, which moves the PEM out of `issued`;
    // read afterwards, the text would be gone.
    auto metadata = decoded != nullptr ? std::optional(state::certificate_metadata(*decoded))
                                       : state::extract_certificate_metadata(issued.certificate_pem);
    return state::PersistentCertBundle{std::move(issued.certificate_pem), std::move(issued.chain_pem),
                                       std::move(metadata)};
}

AcmeError certificate_not_stored(const state::StateError& error) {
    return AcmeError::internal("Failed to store certificate: " + error.to_string());
}

base::Result<const state::PersistentCertBundle*, AcmeError> store_issued_certificate(
    state::CertStore& store, std::string_view order_id, IssuedResult issued, const core::cert::Certificate* decoded) {
    if (auto stored = store.store(std::string(order_id), issued_certificate_bundle(std::move(issued), decoded)); !stored)
        return base::Err(certificate_not_stored(stored.error()));
    // The local bundle was moved into the store, so the answer is looked up there again.
    return store.get(order_id);
}

}  // namespace drelm::acme::engine
