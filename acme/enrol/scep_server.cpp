/*
 * Answers the SCEP operations GetCACaps, GetCACert and PKIOperation. GET and POST both lead to one
 * dispatcher, which picks the operation by name. PKIOperation obtains the RA identity, parses the
 * message, checks the request's signature, the sender, the challenge password and the domain
 * policy, and only then issues and signs a CertRep. The identity and the fields to echo travel
 * through these steps in one struct, and many refusals go back as a signed FAILURE CertRep, with a
 * plain HTTP error as fallback.
 */
#include "acme/enrol/scep_server.hpp"

#include "acme/enrol/ca_certificate_source.hpp"
#include "acme/enrol/enrolment_issuance.hpp"
#include "acme/http/admin_credentials.hpp"
#include "acme/http/run_on.hpp"
#include "base/log.hpp"
#include "core/cms/scep_attributes.hpp"
#include "core/cms/scep_cert_rep.hpp"
#include "core/cms/scep_message.hpp"
#include "core/cms/scep_signer_check.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::enrol {
namespace {

namespace log = base::log;
using core::cms::PkiStatus;
using core::cms::ScepError;

constexpr std::string_view kTarget = "drelm_acme::scep_server";
constexpr std::string_view kPkiMessage = "application/x-pki-message";
constexpr std::string_view kCaCert = "application/x-x509-ca-cert";

// The bytes go out as raw DER, without the Base64 step of the EST reply.
http::Response bytes_reply(std::string_view content_type, base::ByteView bytes) {
    return http::Response::with_body(200, std::string(content_type), std::string(base::as_text(bytes)));
}

// One PKIOperation under way: the RA identity and the fields every CertRep echoes.
struct Exchange {
    ScepService& service;
    // Shared ownership keeps the key and certificate alive until the last CertRep of this exchange
    // is signed.
    std::shared_ptr<const ScepRaIdentity> ra;
    // This and the nonce stay empty until the message has been parsed, so a FAILURE for an
    // unreadable message is built with both empty.
    std::string transaction_id;
    base::Bytes sender_nonce;
};

base::Result<base::Bytes, ScepError> sign_cert_rep(const Exchange& x, PkiStatus status,
                                                   std::optional<base::ByteView> issued,
                                                   std::optional<base::ByteView> ca) {
    core::cms::CertRepInput input;
    input.transaction_id = x.transaction_id;
    // The client's sender nonce returns as the recipient nonce, which lets the client match the
    // reply to its request.
    input.recipient_nonce = x.sender_nonce;
    input.status = status;
    // Every status other than Success carries the same reason, so a wrong password, a refused
    // domain and a missing signer look alike in the CertRep. The exact cause is in the log and in
    // the fallback text.
    if (status != PkiStatus::Success) input.fail_info = core::cms::FailInfo::BadRequest;
    input.issued_certificate = issued;
    input.ca_certificate = ca;
    return core::cms::build_cert_rep(input, {x.ra->certificate, *x.ra->key_pair});
}

// A FAILURE CertRep, or `fallback` when none can be built.
boost::asio::awaitable<http::Response> failure(const Exchange& x, http::Response fallback) {
    // Signing with the RSA key is slow, so it runs on the blocking executor. Capturing by
    // reference works because this coroutine, and the caller that holds the exchange, stay
    // suspended until the signing is done.
    auto rep = co_await http::run_on(x.service.context.engine.blocking,
                                     [&] { return sign_cert_rep(x, PkiStatus::Failure, std::nullopt, std::nullopt); });
    // Only here does the client see the fallback's 400, 403, 500 or 503; a FAILURE CertRep that
    // could be built goes out with HTTP 200.
    if (!rep) co_return fallback;
    co_return bytes_reply(kPkiMessage, *rep);
}

http::Response get_ca_caps() {
    log::debug(kTarget, "SCEP GetCACaps");
    return http::Response::text(200, std::string(kScepCapabilities));
}

boost::asio::awaitable<http::Response> get_ca_cert(ScepService& service) {
    const EnrolContext& context = service.context;
    // A configured signer rules out the local CA: if its certificate cannot be converted, the
    // reply is 503 and the local one is not tried.
    if (context.engine.signer) {
        auto der = pem_to_der(context.engine.signer->ca_certificate_pem());
        if (der) {
            log::info(kTarget, "SCEP GetCACert: returning CA cert from external signer");
            co_return bytes_reply(kCaCert, *der);
        }
        log::warn(kTarget, log::message("SCEP GetCACert: failed to convert signer CA cert to DER: {}", der.error()));
    } else {
        std::optional<base::Bytes> der = co_await fetch_ca_cert_der(context);
        // An empty certificate counts as missing, so that the client does not get a 200 with no
        // content.
        if (der && !der->empty()) {
            log::info(kTarget, "SCEP GetCACert: returning CA cert from local CA");
            co_return bytes_reply(kCaCert, *der);
        }
    }
    log::warn(kTarget, "SCEP GetCACert: no CA certificate available");
    co_return http::Response::text(503, "No CA certificate available");
}

std::string invalid_message(const ScepError& error) { return "Invalid SCEP message: " + error.to_string(); }

boost::asio::awaitable<http::Response> pki_operation(ScepService& service, std::string body) {
    EnrolContext& context = service.context;
    if (body.empty()) {
        log::warn(kTarget, "SCEP PKIOperation: empty request body");
        co_return http::Response::text(400, "Empty PKIOperation request");
    }
    // Needed before parsing, because even an unreadable message is answered with a signed CertRep.
    // The first request may wait here for the key to be generated.
    RaIdentityResult ra = co_await service.ra.get();
    if (!ra) {
        log::error(kTarget, log::message("SCEP RA identity initialization failed: {}", ra.error()));
        co_return http::Response::text(500, "SCEP signing identity unavailable");
    }
    Exchange x{service, *ra, {}, {}};

    // A view into the body, which the coroutine frame owns. It is used again for the sender check,
    // so the body must not be moved or changed before then.
    const base::ByteView body_bytes = base::as_bytes(body);
    auto message = core::cms::read_pki_message(body_bytes);
    if (!message) {
        log::warn(kTarget, log::message("SCEP PKIOperation: failed to parse CMS: {}", message.error().to_string()));
        http::Response fallback = http::Response::text(400, invalid_message(message.error()));
        co_return co_await failure(x, std::move(fallback));
    }
    // A transactionID no CertRep could echo is refused before anything is decided or issued.
    auto echoable = core::cms::printable_string_attribute(core::cms::scep_oid::transaction_id, message->transaction_id);
    // Only the success of this encoding matters; its value is not used. The refusal is plain text
    // because a FAILURE CertRep would have to carry the same attribute.
    if (!echoable) {
        log::warn(kTarget, log::message("SCEP PKIOperation: transactionID cannot be answered: {}", echoable.error().to_string()));
        co_return http::Response::text(400, invalid_message(echoable.error()));
    }
    // From here on, failures are signed with the client's own transaction and nonce.
    x.transaction_id = message->transaction_id;
    x.sender_nonce = message->sender_nonce;
    log::info(kTarget, "SCEP PKIOperation parsed",
              {{"transaction_id", x.transaction_id},
               {"message_type", core::cms::message_type_text(message->message_type)},
               {"csr_len", message->content.size()}});

    auto csr = core::cert::CertificationRequest::from_der(message->content);
    if (!csr) {
        log::warn(kTarget, log::message("SCEP PKIOperation: failed to parse CSR for policy check: {}", csr.error().to_string()));
        http::Response fallback = http::Response::text(400, "Invalid CSR: " + csr.error().to_string());
        co_return co_await failure(x, std::move(fallback));
    }
    // The request's own signature, then who sent it; nothing reaches a signer before both hold.
    auto self_signed = core::cert::verify_csr_signature(*csr);
    // The error is tested first, so the value is read only when there is one. A check that could
    // not be made and a signature that is wrong both end in the same refusal, with different error
    // texts.
    if (!self_signed || !*self_signed) {
        const std::string error = self_signed ? "signature does not verify" : self_signed.error().to_string();
        log::warn(kTarget, "SCEP PKIOperation: CSR signature check failed",
                  {{"transaction_id", x.transaction_id}, {"error", error}});
        http::Response fallback = http::Response::text(400, "Invalid CSR: " + error);
        co_return co_await failure(x, std::move(fallback));
    }
    auto spki = csr->info.public_key_info.encoding();
    // The sender is judged from the original message bytes and the key inside the request. A key
    // that cannot be encoded is turned into the same error type, so one branch below handles both.
    auto sender = spki ? core::cms::verify_pki_message_signer(body_bytes, *spki)
                       : base::Result<void, ScepError>(base::Err(ScepError::from_der_error(spki.error())));
    if (!sender) {
        log::warn(kTarget, "SCEP PKIOperation: sender check failed",
                  {{"transaction_id", x.transaction_id}, {"error", sender.error().to_string()}});
        http::Response fallback = http::Response::text(400, invalid_message(sender.error()));
        co_return co_await failure(x, std::move(fallback));
    }
    // Without configured credentials there is nothing to compare the challenge password with, so
    // the enrolment is refused rather than let through unchecked.
    if (!context.admin_credentials) {
        log::warn(kTarget, "SCEP PKIOperation refused: no admin credentials configured to check the challenge password",
                  {{"transaction_id", x.transaction_id}});
        http::Response fallback = http::Response::text(403, "SCEP enrolment requires admin credentials");
        co_return co_await failure(x, std::move(fallback));
    }
    const std::optional<base::SecretString> password = request_challenge_password(*csr);
    bool password_ok = false;
    // With no password the hash check is skipped and the flag stays false, so a missing password
    // is refused just like a wrong one.
    if (password) {
        password_ok = co_await http::verify_password_hash_on(context.engine.blocking, password->view(),
                                                             context.admin_credentials->password_hash);
    }
    if (!password_ok) {
        // The "present" field tells a missing password from a wrong one; the reply does not. The
        // password itself is not logged.
        log::warn(kTarget, "SCEP PKIOperation: challenge password missing or wrong",
                  {{"transaction_id", x.transaction_id}, {"present", password.has_value()}});
        http::Response fallback = http::Response::text(403, "Challenge password missing or wrong");
        co_return co_await failure(x, std::move(fallback));
    }

    // Runs after the password check, so a policy refusal in the log means that the sender had
    // given the right password.
    if (auto refusal = check_enrolment_policy(context.engine.domain_policy, *csr)) {
        const std::string error = refusal->error.to_string();
        log::warn(kTarget, "SCEP PKIOperation: domain policy rejected CSR",
                  {{"transaction_id", x.transaction_id}, {"domain", refusal->name}, {"error", error}});
        http::Response fallback = http::Response::text(403, "Domain policy violation: " + error);
        co_return co_await failure(x, std::move(fallback));
    }
    log::info(kTarget, "SCEP PKIOperation: domain policy passed",
              {{"transaction_id", x.transaction_id},
               {"cn", core::cert::subject_common_name(csr->info.subject)},
               {"san_count", enrolment_policy_names(*csr).size()}});

    // A missing CA certificate does not stop the enrolment; the CertRep is then built without one.
    std::optional<base::Bytes> ca_der = co_await fetch_ca_cert_der(context);
    auto issued = co_await issue_enrolment(context, *csr, "scep");
    if (!issued) {
        // The kind decides the log line and the fallback, 503 here against 500 below. In the
        // CertRep both are the same FAILURE.
        if (issued.error().kind == EnrolmentError::Kind::NoSigner) {
            log::warn(kTarget, "SCEP PKIOperation: no signer available");
            http::Response fallback = http::Response::text(503, "No CA signer available for SCEP enrollment");
            co_return co_await failure(x, std::move(fallback));
        }
        log::warn(kTarget, "SCEP certificate issuance failed",
                  {{"transaction_id", x.transaction_id}, {"error", issued.error().detail}});
        http::Response fallback = http::Response::text(500, "Certificate issuance failed: " + issued.error().detail);
        co_return co_await failure(x, std::move(fallback));
    }
    // From this point errors are answered with a plain 500 and no longer with a FAILURE CertRep.
    auto certificate_der = pem_to_der(issued->certificate_pem);
    if (!certificate_der) {
        log::error(kTarget, log::message("SCEP: failed to convert issued cert to DER: {}", certificate_der.error()));
        co_return http::Response::text(500, "Certificate encoding error");
    }
    log::info(kTarget, "SCEP certificate issued successfully", {{"transaction_id", x.transaction_id}});
    std::optional<base::ByteView> ca_view;
    // The views passed to the signing step point into locals of this coroutine, which stay in
    // place while it waits for the result.
    if (ca_der) ca_view = base::ByteView(*ca_der);
    const base::Bytes& cert_bytes = *certificate_der;
    auto rep = co_await http::run_on(context.engine.blocking, [&] {
        return sign_cert_rep(x, PkiStatus::Success, base::ByteView(cert_bytes), ca_view);
    });
    if (!rep) {
        log::error(kTarget, log::message("SCEP: failed to build CertRep: {}", rep.error().to_string()));
        co_return http::Response::text(500, "Failed to build SCEP response");
    }
    co_return bytes_reply(kPkiMessage, *rep);
}

}  // namespace

std::optional<base::SecretString> request_challenge_password(const core::cert::CertificationRequest& csr) {
    for (const core::cert::Attribute& attribute : csr.info.attributes) {
        // An attribute without values is passed over and the search goes on, so a later one of the
        // same type can still supply the password.
        if (attribute.type != core::cert::oids::challenge_password || attribute.values.empty()) continue;
        const base::Bytes encoding = attribute.values.front().encoding();
        core::der::Reader reader(encoding);
        auto text = reader.read_string();
        // A first value that is not a readable string ends the search with nothing, and the caller
        // treats that as a missing password.
        if (!text) return std::nullopt;
        return base::SecretString::take(*text);
    }
    return std::nullopt;
}

boost::asio::awaitable<http::Response> handle_scep_get(ScepService& service, std::string operation) {
    log::debug(kTarget, "SCEP GET request", {{"operation", operation}});
    // GET supplies no message, so an empty body is passed on, which PKIOperation answers with 400.
    co_return co_await handle_scep_operation(service, std::move(operation), std::string());
}

boost::asio::awaitable<http::Response> handle_scep_post(ScepService& service, std::string operation, std::string body) {
    // Must come before the moves below, since it reads both the operation and the size of the
    // body.
    log::debug(kTarget, "SCEP POST request", {{"operation", operation}, {"body_len", body.size()}});
    co_return co_await handle_scep_operation(service, std::move(operation), std::move(body));
}

boost::asio::awaitable<http::Response> handle_scep_operation(ScepService& service, std::string operation,
                                                            std::string body) {
    // Names are compared exactly, including case: "getcacert" matches none of the three and gets
    // the 400 at the end.
    if (operation == "PKIOperation") co_return co_await pki_operation(service, std::move(body));
    if (operation == "GetCACert") co_return co_await get_ca_cert(service);
    if (operation == "GetCACaps") co_return get_ca_caps();
    log::warn(kTarget, "Unknown SCEP operation requested", {{"operation", operation}});
    co_return http::Response::text(400, "Unknown SCEP operation: " + operation);
}

}  // namespace drelm::acme::enrol
