/*
 * Signs for a CA either with a private key held in memory or through an external backend, a choice
 * made once by the factory used. The state's backend pointer then steers later calls: when set,
 * signing is forwarded and key extraction refused. Otherwise the key is parsed at the first
 * signature and reused, so a malformed key is reported then and not at construction.
 */
#include "core/cert/ca_signer.hpp"

namespace drelm::core::cert {

using base::Err;

struct CaSigner::State {
    AlgorithmId algorithm = AlgorithmId::EcdsaP256;
    base::SecretBytes private_key_der;
    std::shared_ptr<const ExternalSigningBackend> backend;
    // The loaded key, kept so that issuing does not parse (or, for ML-DSA, expand) it again.
    mutable std::mutex mutex;
    mutable std::unique_ptr<KeyPair> loaded;
};

CaSigner::CaSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaSigner::CaSigner(CaSigner&&) noexcept = default;
CaSigner& CaSigner::operator=(CaSigner&&) noexcept = default;
CaSigner::~CaSigner() = default;

CaSigner CaSigner::local(base::SecretBytes private_key_der, AlgorithmId algorithm) {
    auto state = std::make_unique<State>();
    state->algorithm = algorithm;
    state->private_key_der = std::move(private_key_der);
    return CaSigner(std::move(state));
}

CaSigner CaSigner::external(std::shared_ptr<const ExternalSigningBackend> backend) {
    auto state = std::make_unique<State>();
    // Must come before the move below, which empties the pointer. The backend must not be null.
    state->algorithm = backend->algorithm();
    state->backend = std::move(backend);
    return CaSigner(std::move(state));
}

AlgorithmId CaSigner::algorithm() const { return state_->algorithm; }
bool CaSigner::is_external() const { return state_->backend != nullptr; }

base::Result<base::Bytes, CoreError> CaSigner::sign(base::ByteView message) const {
    if (state_->backend) return state_->backend->sign(message);
    // Covers loading and signing, so local signatures run one at a time; the backend path takes no
    // lock.
    std::lock_guard lock(state_->mutex);
    if (!state_->loaded) state_->loaded = DRELM_TRY(KeyPair::from_der(state_->algorithm, state_->private_key_der.view()));
    return state_->loaded->sign(message);
}

base::Result<std::unique_ptr<KeyPair>, CoreError> CaSigner::key_pair() const {
    if (state_->backend)
        return Err(CoreError::invalid_key("Cannot extract KeyPair from external signer \u2014 use sign() instead"));
    // Parses a separate key for the caller to own, leaving the cached one alone.
    return KeyPair::from_der(state_->algorithm, state_->private_key_der.view());
}

}  // namespace drelm::core::cert
