#pragma once
// The external signer that hands requests to a Microsoft NDES endpoint over SCEP (RFC 8894).
//
// Each request goes as a PKCSReq: a SignedData by the signer's transient RSA key over an
// EnvelopedData of the PKCS#10 request, encrypted to NDES's RA encryption certificate (else the
// CA's). The reply's signature must verify under a certificate GetCACert gave, and it must answer
// the very message sent (transactionID, recipientNonce); a SUCCESS envelope is opened with the
// transient key. A pending request is polled with CertPolls of the same transactionID. The
// certificate taken back must carry the request's key and only names the request holds.
//
// The CA certificates and the algorithms (GetCACaps) are fetched once, together, and kept for
// the life of the process.

#include <utility>  // before any Asio header

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/http/outbound_http_client.hpp"
#include "acme/signer/async_once_cell.hpp"
#include "acme/signer/async_semaphore.hpp"
#include "acme/signer/external_signer.hpp"
#include "acme/signer/ndes_config.hpp"
#include "core/cms/scep_client.hpp"

namespace drelm::acme::signer {

inline constexpr std::string_view kNdesSignerName = "Windows AD CS via NDES/SCEP";

// What the signer learns of the CA once: its certificate (PEM and parsed roles) and algorithms.
struct NdesCaState {
    std::string ca_pem;
    core::cms::ScepCaCertificates certificates;
    core::cms::ScepAlgorithms algorithms;
};

// A reply read: the issued certificate's candidates, or still pending.
struct NdesPending {};
using NdesReply = std::variant<std::vector<base::Bytes>, NdesPending>;

class NdesSigner final : public ExternalSigner {
public:
    // Checks the configuration (texts as in the Configuration errors below) and makes the
    // transient requester identity.
    static base::Result<std::shared_ptr<NdesSigner>, SignerError> create(NdesConfig config);

    boost::asio::awaitable<base::Result<SignedCertificate, SignerError>> sign(
        std::string csr_pem, std::vector<std::string> dns_names) override;
    std::string ca_certificate_pem() const override;
    boost::asio::awaitable<base::Result<void, SignerError>> health_check() override;
    std::string_view name() const override { return kNdesSignerName; }

    // The CA state, fetched on the first call (GetCACert, then GetCACaps) and kept.
    boost::asio::awaitable<base::Result<NdesCaState, SignerError>> fetch_ca_certificate();

    const NdesConfig& config() const { return config_; }

private:
    explicit NdesSigner(NdesConfig config);

    struct Response {
        int status = 0;
        std::string status_text;  // "503 Service Unavailable"
        std::string content_type;
        std::string body;
    };
    boost::asio::awaitable<base::Result<Response, http::OutboundHttpError>> exchange(std::string method, std::string url,
                                                                                     std::string body);
    boost::asio::awaitable<base::Result<NdesCaState, SignerError>> fetch_uncached();
    boost::asio::awaitable<base::Result<std::vector<std::string>, SignerError>> get_capabilities();
    void warn_plain_http() const;

    NdesConfig config_;
    std::optional<std::string> extra_root_pem_;
    std::shared_ptr<const core::cms::ScepRequester> requester_;
    AsyncSemaphore requests_;
    AsyncOnceCell<NdesCaState> ca_;
    std::atomic<bool> health_warned_http_{false};
};

// The signer of a whole ca/config.json, or none: silently when it has no usable "ndes" object
// with a "url" string; with the WARN "Failed to create NDES signer: {error}" when the signer
// refuses the configuration. Logs "NDES/SCEP signer initialized: {name}" on success.
std::shared_ptr<NdesSigner> build_ndes_signer(const nlohmann::json& whole_config);

// Reads a PKIOperation reply against the message it answers. A FAILURE is IssuanceDenied "SCEP
// FAILURE: {failInfo name, else failInfo={text}}"; any other fault Internal "Failed to parse SCEP
// CertRep: {ScepError text}".
base::Result<NdesReply, SignerError> parse_pki_operation_response(std::string_view body,
                                                                 const core::cms::CertRepExpectation& expected,
                                                                 const core::cms::ScepRequester& requester);

// The content of the text's first PEM block, whatever its label; else "PEM parse error: {why}".
base::Result<base::Bytes, std::string> decode_pem_block(std::string_view text);

}  // namespace drelm::acme::signer
