#include "acme/engine/issued_certificate.hpp"

#include "acme/state/certificate_metadata.hpp"

namespace drelm::acme::engine {

base::Result<state::PersistentCertBundle, AcmeError> store_issued_certificate(state::CertStore& store,
                                                                              std::string_view order_id,
                                                                              const IssuedResult& issued,
                                                                              const core::cert::Certificate* decoded) {
    state::PersistentCertBundle bundle{issued.certificate_pem, issued.chain_pem,
                                       decoded != nullptr ? state::certificate_metadata(*decoded)
                                                          : state::extract_certificate_metadata(issued.certificate_pem)};
    if (auto stored = store.store(std::string(order_id), bundle); !stored)
        return base::Err(AcmeError::internal("Failed to store certificate: " + stored.error().to_string()));
    return bundle;
}

}  // namespace drelm::acme::engine
