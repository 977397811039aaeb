#pragma once
// The SCEP server (the message formats of RFC 8894) on `/scep`, `/pkiclient.exe` and
// `/certsrv/mscep/mscep.dll`: GetCACaps, GetCACert (the CA certificate alone, bare DER) and
// PKIOperation over POST, whose CMS SignedData encapsulates the PKCS#10 request itself. Nothing
// is decrypted: an enveloped request (what most SCEP clients send) gets a FAILURE CertRep.
//
// A PKIOperation is issued only when its sender proves itself: the SignerInfo's signature and
// messageDigest verify with the signer certificate in the message, that certificate's key is
// the request's own key, the request's self-signature verifies, and its challengePassword
// verifies against the admin password hash (no admin credentials: every PKIOperation fails).
// Refusals inside a well-formed exchange are CertReps of pkiStatus FAILURE, failInfo
// badRequest, at status 200; a transactionID that a CertRep could not echo (outside
// PrintableString) is refused with 400 before anything else happens. Replies are signed by the
// process's RA identity on the blocking pool, where the Argon2 check and CA signing run too.
// Log target `drelm_acme::scep_server`; the challenge password is never logged.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/enrol/enrol_context.hpp"
#include "acme/enrol/scep_ra_identity.hpp"
#include "acme/http/http_message.hpp"
#include "base/secret.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::enrol {

// What the SCEP handlers share for the life of the server.
struct ScepService {
    EnrolContext context;
    ScepRaCell ra;

    explicit ScepService(EnrolContext context_in)
        : context(context_in), ra(context_in.engine.blocking) {}
    ScepService(EnrolContext context_in, ScepRaCell::Factory factory)
        : context(context_in), ra(context_in.engine.blocking, std::move(factory)) {}
};

// The capability list of GetCACaps: seven lines, no line feed after the last.
inline constexpr std::string_view kScepCapabilities =
    "POSTPKIOperation\nSHA-256\nSHA-512\nAES\nDES3\nSCEPStandard\nRenewal";

// The handlers the routes call, after the query has been decoded (`operation` required,
// `message` accepted and not used).
boost::asio::awaitable<http::Response> handle_scep_get(ScepService& service, std::string operation);
boost::asio::awaitable<http::Response> handle_scep_post(ScepService& service, std::string operation, std::string body);
// The dispatcher both hand over to; the method plays no part.
boost::asio::awaitable<http::Response> handle_scep_operation(ScepService& service, std::string operation,
                                                            std::string body);

// The text of the request's first challengePassword value (PKCS#9), when it has one that reads
// as a directory string.
std::optional<base::SecretString> request_challenge_password(const core::cert::CertificationRequest& csr);

}  // namespace drelm::acme::enrol
