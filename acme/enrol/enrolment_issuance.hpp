#pragma once
// What EST and SCEP share once a request has been read and its self-signature checked: the
// names the domain policy judges, and issuance.
//
// Policy names: every subjectAltName dNSName of the request in request order (duplicates kept),
// then the subject's common name when it is not empty, is not an IPv4 or IPv6 address literal,
// and is not already among them. Each name is put into the engine's one identifier form first
// (a name that has none is kept as written, and the policy refuses it with the form's error), so
// a common name and a SAN that differ only in spelling are one name. IP, e-mail and URI names
// are not the policy's to judge. Each is checked as a "dns" identifier with the engine's
// `check_domain_policy`; the first refusal decides.
//
// Issuance: with an external signer configured, the signer gets the request as PEM and the
// request's SAN DNS names as written (no common name added); else the local CA cached at
// start-up issues through the same local-issuance path as ACME finalization: one year of
// validity, subject and names from the request, the TLS server profile, signed on the blocking
// pool under the CA mutex, the advanced serial counter saved (database and file). Either way the
// certificate is kept in the certificate store under "{protocol}-{uuid}" before it is handed out
// (and, from the local CA, in the database when one is configured), so that it is listed and can
// be revoked. Without either signer nothing is issued. Nothing here logs under the protocols'
// targets: callers report in their own words.

#include <utility>  // before any Asio header

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/domain_policy.hpp"
#include "acme/enrol/enrol_context.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cert/csr.hpp"

namespace drelm::acme::enrol {

// True when some element of `names` has the length of `candidate` and equals it byte for byte,
// the ASCII letters compared without regard to case.
bool contains_name_ignore_case(std::span<const std::string> names, std::string_view candidate);

// The names of `csr` the domain policy judges, by the rule above, in their identifier form.
std::vector<std::string> enrolment_policy_names(const core::cert::CertificationRequest& csr);

struct PolicyRefusal {
    std::string name;  // the policy name refused
    engine::AcmeError error;
};
// The first policy name of `csr` that `policy` refuses; nothing when all pass (or there are
// none).
std::optional<PolicyRefusal> check_enrolment_policy(const engine::DomainPolicy& policy,
                                                    const core::cert::CertificationRequest& csr);

// "-----BEGIN CERTIFICATE REQUEST-----", LF, the standard Base64 of `der` on one line, LF,
// "-----END CERTIFICATE REQUEST-----", with nothing after it: the form handed to a signer.
std::string enrolment_request_pem(base::ByteView der);

struct EnrolmentIssued {
    std::string certificate_pem;
    std::string store_id;  // where the certificate store keeps it
};

struct EnrolmentError {
    enum class Kind {
        NoSigner,        // neither an external signer nor a cached local CA
        IssuanceFailed,  // the signer or the local CA failed, or the certificate could not be kept
    };
    Kind kind;
    // IssuanceFailed: the signer error's text ("Internal error: {}", "Invalid CSR: {}", ...).
    std::string detail;
};

// Issues a certificate for `csr`, whose self-signature the caller has verified and whose policy
// names passed. `protocol` ("est", "scep") names the store id. Local-CA failures, and a
// certificate the store could not keep, are SignerError texts of the internal kind.
boost::asio::awaitable<base::Result<EnrolmentIssued, EnrolmentError>> issue_enrolment(
    const EnrolContext& context, const core::cert::CertificationRequest& csr, std::string protocol);

}  // namespace drelm::acme::enrol
