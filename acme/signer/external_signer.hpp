#pragma once
// An outside certification authority that issues in place of the local CA. At most one is
// configured per process; every issuing path and the CA publication see it only through this
// interface. Time-outs, retries and the limit on concurrent requests are the signer's own.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/signer/signer_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::signer {

struct SignedCertificate {
    std::string certificate_pem;
    std::optional<std::string> chain_pem;  // the CA certificate(s); absent: use ca_certificate_pem
};

class ExternalSigner {
public:
    virtual ~ExternalSigner() = default;

    // Issues a certificate for the request (PEM text, label CERTIFICATE REQUEST); `dns_names` are
    // the names the caller has checked the request against.
    virtual boost::asio::awaitable<base::Result<SignedCertificate, SignerError>> sign(
        std::string csr_pem, std::vector<std::string> dns_names) = 0;
    // The cached CA certificate PEM; empty until the signer has fetched it. Never blocks.
    virtual std::string ca_certificate_pem() const = 0;
    // A live exchange with the CA, which also fetches and caches its certificate.
    virtual boost::asio::awaitable<base::Result<void, SignerError>> health_check() = 0;
    // The fixed display name ("Windows AD CS via WinRM").
    virtual std::string_view name() const = 0;
};

}  // namespace drelm::acme::signer
