/*
 * Obtains certificates from an NDES server by speaking SCEP over HTTP. `create` checks the
 * settings and makes the key that signs the messages; `build_ndes_signer` wraps it for callers
 * that hold the whole configuration. `sign` needs the CA's certificates and algorithms first,
 * which `ca_` keeps once fetched, then sends the request, polls while the CA answers Pending, and
 * compares the returned certificate with the request before handing it on. HTTP traffic goes
 * through `exchange`, and the answers to PKIOperation through `parse_pki_operation_response`. The
 * semaphore `requests_` limits how many requests are in progress at once.
 */
#include "acme/signer/ndes_signer.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acme/http/http_message.hpp"
#include "acme/signer/returned_certificate_check.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/csr.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
namespace cms = core::cms;
namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::signer::ndes";
constexpr std::string_view kServerTarget = "drelm_acme::server";
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
// Far beyond any useful limit, and still a valid millisecond count.
constexpr std::uint64_t kMaxSeconds = 1'000'000'000;
// The issued and CA certificates are handed on with line feeds only and nothing after the END
// line: the stored bundles and the clients that read them keep these bytes.
constexpr core::der::PemOptions kCertificatePem{core::der::LineEnd::Lf, false, 64};

// The limit is applied while the value is still unsigned: 18446744073709551615 becomes 1000000000
// s, where a direct cast would give -1.
std::chrono::seconds seconds_of(std::uint64_t value) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kMaxSeconds)));
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// A header value as text: empty when it holds bytes outside printable ASCII and tab.
std::string header_text(std::optional<std::string_view> value) {
    // One unsuitable byte discards the whole value, not just that byte. An absent header gives the
    // same empty text, which `fetch_uncached` then rejects as an unexpected content type.
    if (!value) return {};
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
    }
    return std::string(*value);
}

// The range test keeps the cast within the values 0 to 4: "2" gives the name of FailInfo 2, "7"
// gives "failInfo=7", and an absent value "failInfo=unknown".
std::string fail_info_detail(const std::optional<std::string>& fail_info) {
    const std::string text = fail_info.value_or("unknown");
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '4')
        return std::string(cms::fail_info_name(static_cast<cms::FailInfo>(text[0] - '0')));
    return "failInfo=" + text;
}

// Why a returned certificate does not answer the request, or nothing when it does.
std::optional<std::string> mismatch_of(base::ByteView certificate_der, const core::cert::CertificationRequest& request) {
    auto certificate = core::cert::decode_certificate_der(certificate_der);
    // A certificate that does not parse counts as a mismatch, so `choose_certificate` passes over
    // it and `sign` can report the parse error as the reason.
    if (!certificate) return "Failed to parse X.509 certificate: " + certificate.error().to_string();
    return certificate_mismatch(request, *certificate);
}

// The candidate that answers the request (NDES may add the CA's certificates), else the first.
const base::Bytes& choose_certificate(const std::vector<base::Bytes>& candidates,
                                      const core::cert::CertificationRequest& request) {
    // Returns a reference into `candidates`, which must therefore outlive the result and must not
    // be empty. When nothing matches, the first one is returned so that the caller can run
    // `mismatch_of` on it and report a concrete reason.
    for (const base::Bytes& candidate : candidates)
        if (!mismatch_of(candidate, request)) return candidate;
    return candidates.front();
}

}  // namespace

// ---- PEM helpers ----

base::Result<base::Bytes, std::string> decode_pem_block(std::string_view text) {
    // No label is asked for here, unlike for the CA file in `create`; whether the bytes are a
    // certificate request is settled by the decoder that `sign` runs on them next.
    auto block = core::der::pem_decode(text);
    if (!block) return base::Err("PEM parse error: " + block.error().to_string());
    return std::move(block->der);
}

// ---- construction ----

NdesSigner::NdesSigner(NdesConfig config)
    : config_(std::move(config)), requests_(static_cast<std::size_t>(config_.max_concurrent_requests)) {}

// Settings are checked before the file is read and the key is made, so a bad value costs neither.
// Each failure is a configuration error, and the first one found is returned.
base::Result<std::shared_ptr<NdesSigner>, SignerError> NdesSigner::create(NdesConfig config) {
    // Refers into `config`, so it must not be used once `config` has been moved into the signer;
    // the code after that point reads the signer's own copy.
    const std::string& url = config.url;
    if (url.empty()) return base::Err(SignerError::configuration("NDES URL cannot be empty"));
    // The comparison is case-sensitive, as is the one that decides on the plain HTTP warning.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return base::Err(SignerError::configuration("NDES URL must start with http:// or https://, got: " + url));
    if (config.max_concurrent_requests == 0)
        return base::Err(SignerError::configuration("max_concurrent_requests must be at least 1"));
    // The semaphore counts in a machine word; a limit beyond what it can hold cannot be served.
    if (config.max_concurrent_requests > (std::uint64_t{1} << 61) - 1)
        return base::Err(SignerError::configuration("max_concurrent_requests must be at most 2305843009213693951"));
    if (config.timeout_secs == 0) return base::Err(SignerError::configuration("timeout_secs must be greater than 0"));
    // The interval is the only pause between two polls; at 0 the loop in `sign` would query the
    // server without a break.
    if (config.poll_interval_secs == 0)
        return base::Err(SignerError::configuration("poll_interval_secs must be greater than 0"));
    // With 0 the polling loop would not run at all, and a request answered with Pending would be
    // reported as timed out without a single poll.
    if (config.max_poll_attempts == 0)
        return base::Err(SignerError::configuration("max_poll_attempts must be greater than 0"));

    std::optional<std::string> extra_root;
    // The file is read once, here. A later change to it has no effect on a signer that already
    // exists.
    if (config.ca_cert_path) {
        const std::string& path = *config.ca_cert_path;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        if (!in || in.bad()) {
            return base::Err(SignerError::configuration("Failed to read CA cert at '" + path +
                                                        "': " + std::string(std::strerror(errno))));
        }
        // The decoded block serves only as a test that the file is usable; what is kept and later
        // given to the HTTP client is the text as read.
        auto block = core::der::pem_decode(text.str(), "CERTIFICATE");
        if (!block) {
            return base::Err(SignerError::configuration("Failed to parse CA cert PEM at '" + path +
                                                        "': " + block.error().to_string()));
        }
        extra_root = text.str();
    }
    // One key serves this signer's requests for its whole life. A reply is read with the same
    // requester that built the message, so the two must not be exchanged between signers.
    auto requester = cms::ScepRequester::generate();
    if (!requester) return base::Err(SignerError::configuration("Failed to make the SCEP requester key: " + requester.error().to_string()));

    log::info(kTarget, "NdesSigner configured",
              {{"url", config.url}, {"max_concurrent", config.max_concurrent_requests}, {"timeout_secs", config.timeout_secs}});
    std::shared_ptr<NdesSigner> signer(new NdesSigner(std::move(config)));
    // These members are set after construction but before the pointer is returned, so no caller
    // sees a signer without its key or its extra root.
    signer->extra_root_pem_ = std::move(extra_root);
    signer->requester_ = std::move(requester).value();
    if (signer->config_.url.starts_with("http://")) signer->warn_plain_http();
    return signer;
}

// Null covers two cases: no usable "ndes" object, which is passed over without a log entry, and
// settings that `create` refused, which are logged as a warning.
std::shared_ptr<NdesSigner> build_ndes_signer(const nlohmann::json& whole_config) {
    std::optional<NdesConfig> config = read_ndes_config(whole_config);
    if (!config) return nullptr;
    auto created = NdesSigner::create(std::move(*config));
    if (!created) {
        log::warn(kServerTarget, "Failed to create NDES signer: {}", created.error().to_string());
        return nullptr;
    }
    log::info(kServerTarget, "NDES/SCEP signer initialized: {}", (*created)->name());
    return std::move(created).value();
}

void NdesSigner::warn_plain_http() const {
    log::warn(kTarget,
              "NDES is reached over plain HTTP: the CA certificate it serves is not authenticated, and anyone on the "
              "path can substitute their own",
              {{"url", config_.url}});
}

// ---- HTTP ----

asio::awaitable<base::Result<NdesSigner::Response, http::OutboundHttpError>> NdesSigner::exchange(std::string method,
                                                                                                  std::string url,
                                                                                                  std::string body) {
    // A client of the caller's own executor for each exchange: nothing ties the signer, which
    // lives as long as the process, to one io_context, and an abandoned exchange takes its
    // transfer with it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto client = http::OutboundHttpClient::create(executor);
    if (!client) co_return base::Err(client.error());
    http::OutboundRequest request(std::move(url));
    request.method = std::move(method);
    request.body = std::move(body);
    // The GET operations carry their whole meaning in the URL; only PKIOperation sends a body, and
    // this is the media type SCEP gives it.
    if (request.method == "POST") request.headers.push_back({"Content-Type", "application/x-pki-message"});
    // Applies to one exchange, not to a whole `sign`, which can make several while it polls.
    request.timeout = seconds_of(config_.timeout_secs);
    // Fixed, and not derived from timeout_secs.
    request.connect_timeout = std::chrono::seconds(10);
    request.max_body_bytes = kMaxReplyBytes;
    request.tls.extra_roots_pem = extra_root_pem_;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return base::Err(sent.error());
    Response response;
    response.status = sent->status;
    response.status_text = std::to_string(sent->status);
    // The clamp comes before the narrowing cast: without it 65736 would wrap to 200 and be
    // described as a success.
    const std::string_view phrase = http::reason_phrase(static_cast<std::uint16_t>(std::clamp(sent->status, 0, 999)));
    // Gives "404 Not Found"; a code without a known phrase stays a bare number.
    if (!phrase.empty()) response.status_text += " " + std::string(phrase);
    response.content_type = header_text(sent->header("Content-Type"));
    response.body = std::move(sent->body);
    co_return response;
}

// ---- CA certificate and capabilities ----

std::string NdesSigner::ca_certificate_pem() const {
    const std::optional<NdesCaState> state = ca_.get();
    return state ? state->ca_pem : std::string();
}

asio::awaitable<base::Result<NdesCaState, SignerError>> NdesSigner::fetch_ca_certificate() {
    // Both `sign` and `health_check` come through here, and `fetch_uncached` runs only as the
    // initialiser given to `ca_`. The lambda holds a bare `this`, so the signer must stay alive
    // until the coroutine has finished.
    auto state = co_await ca_.get_or_try_init<SignerError>([this] { return fetch_uncached(); });
    co_return state;
}

// Asks for the CA certificates and then for the capabilities, and builds the state only when both
// have succeeded. A failed GetCACaps therefore fails the whole fetch, and no state with
// certificates but no algorithms can come out of it.
asio::awaitable<base::Result<NdesCaState, SignerError>> NdesSigner::fetch_uncached() {
    const std::string url = ndes_operation_url(config_.url, "GetCACert");
    log::debug(kTarget, "Fetching CA certificate via GetCACert", {{"url", url}});
    auto got = co_await exchange("GET", url, std::string());
    if (!got) {
        // Tells an answer that broke off after its head had arrived from a request that got no
        // answer at all.
        const std::string step = got.error().head_received() ? "Failed to read GetCACert response: " : "GetCACert request failed: ";
        co_return base::Err(SignerError::connection_failed(step + got.error().to_string()));
    }
    if (!is_success(got->status))
        co_return base::Err(SignerError::connection_failed("GetCACert returned HTTP " + got->status_text));
    if (got->body.empty()) co_return base::Err(SignerError::connection_failed("GetCACert returned empty response"));

    // The empty error is a placeholder: each branch below either assigns a result or returns.
    base::Result<cms::ScepCaCertificates, std::string> certificates = base::Err(std::string());
    const std::string& type = got->content_type;
    // Matching the start of the value lets parameters follow the media type. The order of the two
    // tests does not matter, since neither prefix begins with the other.
    if (type.starts_with("application/x-x509-ca-cert")) {
        certificates = cms::read_ca_certificate(base::as_bytes(got->body));
    } else if (type.starts_with("application/x-x509-ca-ra-cert")) {
        certificates = cms::read_ca_ra_bundle(base::as_bytes(got->body));
        if (certificates) {
            log::info(kTarget, "GetCACert returned a CA and RA bundle",
                      {{"ca_subject", certificates->ca_subject}, {"ra_count", certificates->others.size()}});
        }
    } else {
        co_return base::Err(SignerError::connection_failed("GetCACert returned unexpected content type: '" + type + "'"));
    }
    if (!certificates) co_return base::Err(SignerError::connection_failed(certificates.error()));

    auto capabilities = co_await get_capabilities();
    if (!capabilities) co_return base::Err(capabilities.error());
    NdesCaState state;
    state.algorithms = cms::choose_algorithms(*capabilities);
    // The PEM has to be made before the next statement moves `certificates` away.
    state.ca_pem = core::cert::certificate_der_to_pem(certificates->ca, kCertificatePem);
    state.certificates = std::move(certificates).value();
    log::info(kTarget, "CA certificate fetched from NDES");
    log::debug(kTarget, "SCEP algorithms chosen from GetCACaps",
               {{"cipher", cms::cipher_name(state.algorithms.cipher)}, {"digest", cms::digest_name(state.algorithms.digest)}});
    log::debug(kTarget, "CA certificate PEM cached", {{"pem_len", state.ca_pem.size()}});
    co_return state;
}

// Not cached: it runs during the CA fetch and again in each health check that gets that far, so a
// first health check asks twice.
asio::awaitable<base::Result<std::vector<std::string>, SignerError>> NdesSigner::get_capabilities() {
    const std::string url = ndes_operation_url(config_.url, "GetCACaps");
    log::debug(kTarget, "Querying NDES capabilities via GetCACaps", {{"url", url}});
    auto got = co_await exchange("GET", url, std::string());
    if (!got) {
        const std::string step = got.error().head_received() ? "Failed to read GetCACaps response: " : "GetCACaps request failed: ";
        co_return base::Err(SignerError::connection_failed(step + got.error().to_string()));
    }
    if (!is_success(got->status))
        co_return base::Err(SignerError::connection_failed("GetCACaps returned HTTP " + got->status_text));
    // Checked before parsing, because the capability names end up in log fields. An empty body is
    // no error here, unlike for GetCACert.
    if (!base::is_valid_utf8(got->body))
        co_return base::Err(SignerError::connection_failed("Failed to read GetCACaps response: the body is not UTF-8 text"));
    std::vector<std::string> capabilities = cms::parse_capabilities(got->body);
    log::debug(kTarget, "NDES capabilities received", {{"capabilities", capabilities}});
    co_return capabilities;
}

// Passes when the CA state is available and the server answers GetCACaps. The capabilities read
// here are only logged; the algorithms that `sign` uses stay those chosen when the CA state was
// fetched.
asio::awaitable<base::Result<void, SignerError>> NdesSigner::health_check() {
    auto state = co_await fetch_ca_certificate();
    if (!state) co_return base::Err(state.error());
    // exchange(true) returns the previous value, so only the first caller to get here logs the
    // warning, even when several checks overlap.
    if (config_.url.starts_with("http://") && !health_warned_http_.exchange(true)) warn_plain_http();
    // The CA state may have come from the cache without any traffic, so it is this request that
    // shows the server is reachable now.
    auto capabilities = co_await get_capabilities();
    if (!capabilities) co_return base::Err(capabilities.error());
    // An empty list is worth a warning but does not fail the check.
    if (capabilities->empty()) {
        log::warn(kTarget, std::string_view("NDES GetCACaps returned no capabilities"));
    } else {
        log::info(kTarget, "NDES health check passed", {{"capabilities", *capabilities}});
    }
    co_return base::Result<void, SignerError>{};
}

// ---- signing ----

base::Result<NdesReply, SignerError> parse_pki_operation_response(std::string_view body,
                                                                 const cms::CertRepExpectation& expected,
                                                                 const cms::ScepRequester& requester) {
    // `expected` ties the reply to one message by its transaction and nonce, and `requester` has
    // to be the one that built that message. A reply that cannot be read is an internal error,
    // whereas a FAILURE status below is the CA's own refusal and becomes issuance_denied.
    auto reply = cms::read_cert_rep(base::as_bytes(body), expected, requester);
    if (!reply) return base::Err(SignerError::internal("Failed to parse SCEP CertRep: " + reply.error().to_string()));
    const auto status = cms::parse_pki_status(reply->pki_status);
    if (status == cms::PkiStatus::Pending) return NdesReply(NdesPending{});
    if (status == cms::PkiStatus::Failure) {
        const cms::ScepError failure = cms::ScepError::server_failure(fail_info_detail(reply->fail_info));
        return base::Err(SignerError::issuance_denied("SCEP FAILURE: " + failure.detail()));
    }
    return NdesReply(std::move(reply->certificates));
}

asio::awaitable<base::Result<SignedCertificate, SignerError>> NdesSigner::sign(std::string csr_pem,
                                                                               std::vector<std::string> dns_names) {
    // Comes first because the message is encrypted to a certificate from this state. The local
    // copy also has to last until the end: the expectations below point into it.
    auto state = co_await fetch_ca_certificate();
    if (!state) co_return base::Err(state.error());
    // `dns_names` is used for this log entry only; the returned certificate is compared with the
    // names in the decoded request.
    log::info(kTarget, "Submitting CSR to NDES for signing", {{"sans", dns_names}});

    auto request_der = decode_pem_block(csr_pem);
    if (!request_der) co_return base::Err(SignerError::invalid_csr("Failed to decode CSR PEM: " + request_der.error()));
    // A request the strict decoder refuses is never sent: its names could be read otherwise at
    // the CA than here, where the returned certificate is checked against them.
    auto decoded = core::cert::CertificationRequest::from_der(*request_der);
    if (!decoded) co_return base::Err(SignerError::invalid_csr(decoded.error().to_string()));

    // Taken after the request has been decoded, so a malformed one never occupies a place. The
    // permit stays in this frame until `sign` returns, polling included: with the default limit of
    // 5, five requests waiting for approval hold back a sixth.
    std::optional<AsyncSemaphore::Permit> permit = requests_.try_acquire();
    // try_acquire comes first only so that queueing can be logged; the waiting itself happens in
    // acquire.
    if (!permit) {
        log::warn(kTarget, "SCEP rate limit reached, request queued", {{"max_concurrent", config_.max_concurrent_requests}});
        permit = co_await requests_.acquire();
        if (!permit) co_return base::Err(SignerError::internal("SCEP semaphore closed unexpectedly"));
    }

    auto message = cms::build_pkcs_req(*request_der, *requester_, state->certificates.encryption, state->algorithms);
    if (!message) co_return base::Err(SignerError::internal("Failed to build SCEP PKCSReq: " + message.error().to_string()));
    const std::string url = ndes_operation_url(config_.url, "PKIOperation");
    log::debug(kTarget, "Submitting SCEP PKIOperation", {{"url", url}, {"csr_len", request_der->size()}});
    // Kept apart from the message because each poll has to name this same transaction.
    const std::string transaction_id = message->transaction_id;

    auto sent = co_await exchange("POST", url, std::string(base::as_text(message->der)));
    if (!sent) {
        // Once the head has arrived the server was reached and has answered, so this is not
        // reported as a failed connection.
        if (sent.error().head_received())
            co_return base::Err(SignerError::internal("Failed to read PKIOperation response: " + sent.error().to_string()));
        co_return base::Err(SignerError::connection_failed("PKIOperation request failed: " + sent.error().to_string()));
    }
    // A status outside 200 to 299 ends the request here, whereas the polling loop below tolerates
    // one and tries again.
    if (!is_success(sent->status))
        co_return base::Err(SignerError::issuance_denied("PKIOperation returned HTTP " + sent->status_text));
    // Holds a pointer to the certificates inside `state`, and the nonce of this very message; a
    // poll needs an expectation of its own.
    cms::CertRepExpectation expected{&state->certificates, transaction_id, message->sender_nonce};
    auto reply = parse_pki_operation_response(sent->body, expected, *requester_);
    if (!reply) co_return base::Err(reply.error());

    std::optional<std::vector<base::Bytes>> issued;
    // The reply holds either certificates or Pending. `issued` stays empty for Pending, and that
    // is what starts the polling.
    if (auto* certificates = std::get_if<std::vector<base::Bytes>>(&*reply)) issued = std::move(*certificates);
    if (!issued) {
        log::debug(kTarget, std::string_view("SCEP response is PENDING, starting poll loop"));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The pause comes before each poll, the first included, since the CA has just said that it
        // is not ready. With the defaults the pauses alone add up to 60 × 5 s = 300 s; the time of
        // the exchanges comes on top.
        for (std::uint32_t attempt = 1; attempt <= config_.max_poll_attempts && !issued; ++attempt) {
            timer.expires_after(seconds_of(config_.poll_interval_secs));
            co_await timer.async_wait(asio::use_awaitable);
            log::debug(kTarget, "Polling SCEP status", {{"attempt", attempt}, {"max", config_.max_poll_attempts}});
            // Each poll is a CertPoll of the same transaction with a fresh nonce: sending the
            // PKCSReq again would be a replay, or a second request, at NDES.
            auto poll = cms::build_cert_poll(*request_der, *requester_, state->certificates, state->algorithms, transaction_id);
            if (!poll) co_return base::Err(SignerError::internal("Failed to build SCEP CertPoll: " + poll.error().to_string()));
            auto polled = co_await exchange("POST", url, std::string(base::as_text(poll->der)));
            if (!polled) {
                if (polled.error().head_received())
                    co_return base::Err(SignerError::internal("Failed to read poll response: " + polled.error().to_string()));
                co_return base::Err(SignerError::connection_failed("SCEP poll request failed (attempt " +
                                                                   std::to_string(attempt) + "): " + polled.error().to_string()));
            }
            if (!is_success(polled->status)) {
                log::warn(kTarget, "SCEP poll returned non-success status", {{"attempt", attempt}, {"status", polled->status}});
                // The failed attempt still counts: if the server answers 503 to each of 60 polls,
                // the request ends as timed out.
                continue;
            }
            // Same transaction, but the nonce of the poll just sent: the first message's nonce
            // belongs to the answer already read.
            cms::CertRepExpectation poll_expected{&state->certificates, transaction_id, poll->sender_nonce};
            auto answer = parse_pki_operation_response(polled->body, poll_expected, *requester_);
            // A FAILURE status or an unreadable reply ends the polling at once; only Pending and a
            // non-success HTTP status lead to another attempt.
            if (!answer) co_return base::Err(answer.error());
            if (auto* certificates = std::get_if<std::vector<base::Bytes>>(&*answer)) {
                log::info(kTarget, "Certificate issued after polling", {{"attempt", attempt}});
                issued = std::move(*certificates);
            } else {
                log::debug(kTarget, "Still PENDING", {{"attempt", attempt}});
            }
        }
        // Reached when the attempts have run out without a certificate, each having met Pending or
        // a non-success status.
        if (!issued) co_return base::Err(SignerError::timed_out());
    }

    // A reference into `issued`, which must stay unchanged until the PEM has been made from it.
    const base::Bytes& certificate = choose_certificate(*issued, *decoded);
    // Asked again because `choose_certificate` falls back to the first candidate when none
    // matches. The reason found here goes into both the log and the error, and the certificate
    // itself is not handed on.
    if (const std::optional<std::string> reason = mismatch_of(certificate, *decoded)) {
        log::warn(kTarget, "NDES returned a certificate that does not match the request; revoke it at the CA",
                  {{"transaction_id", transaction_id}, {"reason", *reason}});
        co_return base::Err(mismatch_error(*reason));
    }
    SignedCertificate out;
    out.certificate_pem = core::cert::certificate_der_to_pem(certificate, kCertificatePem);
    // The CA's own certificate only: other certificates from the GetCACert bundle or from the
    // reply are not added to the chain.
    out.chain_pem = state->ca_pem;
    co_return out;
}

}  // namespace drelm::acme::signer
