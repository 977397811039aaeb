#include "acme/engine/issued_certificate.hpp"

#include "acme/state/certificate_metadata.hpp"

namespace drelm::acme::engine {

base::Result<const state::PersistentCertBundle*, AcmeError> store_issued_certificate(
    state::CertStore& store, std::string_view order_id, IssuedResult issued, const core::cert::Certificate* decoded) {
    auto metadata = decoded != nullptr ? std::optional(state::certificate_metadata(*decoded))
                                       : state::extract_certificate_metadata(issued.certificate_pem);
    state::PersistentCertBundle bundle{std::move(issued.certificate_pem), std::move(issued.chain_pem),
                                       std::move(metadata)};
    if (auto stored = store.store(std::string(order_id), std::move(bundle)); !stored)
        return base::Err(AcmeError::internal("Failed to store certificate: " + stored.error().to_string()));
    return store.get(order_id);
}

}  // namespace drelm::acme::engine
