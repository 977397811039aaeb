#pragma once
// What signs for a CA: its own private key held locally, or an external signing back end that
// never hands out the key.

#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::core::cert {

using algo::AlgorithmId;
using algo::CoreError;
using algo::KeyPair;

// A signing service outside the process (a hardware module, a remote CA key).
class ExternalSigningBackend {
public:
    virtual ~ExternalSigningBackend() = default;
    virtual AlgorithmId algorithm() const = 0;
    // The signature over `message`, in the same form a KeyPair of the algorithm gives.
    virtual base::Result<base::Bytes, CoreError> sign(base::ByteView message) const = 0;
    virtual std::string name() const = 0;
};

class CaSigner {
public:
    // The CA key as `KeyPair::private_key_der` gives it. The key is loaded on first use and
    // kept loaded; the bytes are wiped with the signer.
    static CaSigner local(base::SecretBytes private_key_der, AlgorithmId algorithm);
    static CaSigner external(std::shared_ptr<const ExternalSigningBackend> backend);

    CaSigner(CaSigner&&) noexcept;
    CaSigner& operator=(CaSigner&&) noexcept;
    ~CaSigner();

    AlgorithmId algorithm() const;
    bool is_external() const;

    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const;
    // A new KeyPair built from the stored private key. An external back end has none to give:
    // that is an invalid-key error.
    base::Result<std::unique_ptr<KeyPair>, CoreError> key_pair() const;

private:
    struct State;
    explicit CaSigner(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace drelm::core::cert
