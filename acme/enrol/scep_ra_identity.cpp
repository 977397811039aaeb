/*
 * Builds an RSA key with a self-signed certificate and shares the pair through a cell that is
 * filled once. A caller first reads an atomic pointer; if it is null, the caller takes the
 * creation lock, reads again, and only then runs the factory and publishes its result.
 */
#include "acme/enrol/scep_ra_identity.hpp"

#include "acme/http/run_on.hpp"
#include "base/log.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/serial.hpp"
#include "core/cms/scep_error.hpp"

namespace drelm::acme::enrol {
namespace {

constexpr std::string_view kTarget = "drelm_acme::scep_server";
constexpr std::uint32_t kRaValidityDays = 3650;

base::Result<std::shared_ptr<const ScepRaIdentity>, core::cms::ScepError> make_identity() {
    using core::cms::ScepError;
    auto key = core::algo::KeyPair::generate(core::algo::AlgorithmId::Rsa4096);
    if (!key) return base::Err(ScepError::crypto(key.error().to_string()));
    auto spki = (*key)->public_key_der();
    if (!spki) return base::Err(ScepError::crypto(spki.error().to_string()));
    core::cert::SubjectName subject;
    subject.common_name = "DRELM SCEP RA";
    core::cert::CertificateBuilder builder(subject, std::move(spki).value(), core::algo::AlgorithmId::Rsa4096);
    builder.serial = core::cert::generate_serial_number();
    builder.validity = core::cert::Validity::for_days(kRaValidityDays);
    // The builder holds the public half of this same key, which is what makes the certificate
    // self-signed.
    auto signed_certificate = builder.sign_with_key(**key);
    if (!signed_certificate) return base::Err(ScepError::crypto(signed_certificate.error().to_string()));
    auto der = core::cert::encode_certificate_der(*signed_certificate);
    if (!der) return base::Err(ScepError::crypto(der.error().to_string()));
    // The parsed form is read back from the final bytes, so both stored forms describe the same
    // encoding.
    auto decoded = core::cert::decode_certificate_der(*der);
    if (!decoded) return base::Err(ScepError::invalid_cms(decoded.error().detail()));
    auto identity = std::make_shared<ScepRaIdentity>();
    identity->certificate = std::move(decoded).value();
    identity->certificate_der = std::move(der).value();
    identity->key_pair = std::move(key).value();
    // Shared as const because concurrent requests use the same object.
    return std::shared_ptr<const ScepRaIdentity>(std::move(identity));
}

}  // namespace

RaIdentityResult create_ra_identity() {
    auto made = make_identity();
    if (!made) return base::Err("Failed to generate RA identity: " + made.error().to_string());
    return std::move(made).value();
}

ScepRaCell::ScepRaCell(std::optional<boost::asio::any_io_executor> blocking, Factory factory)
    : blocking_(std::move(blocking)), factory_(std::move(factory)) {}

boost::asio::awaitable<RaIdentityResult> ScepRaCell::get() {
    if (auto identity = identity_.load()) co_return identity;
    // One creation at a time: whoever waited behind a successful one finds the cell filled.
    auto guard = co_await creation_.lock();
    // Without this second read, two requests that both saw null would each generate a key, and the
    // later one would replace an identity already in use.
    if (auto identity = identity_.load()) co_return identity;
    base::log::info(kTarget, "Generating SCEP RA identity (RSA-4096, one-time operation)");
    // The guard stays held across this wait. The lambda captures the cell itself, which must
    // outlive the creation.
    RaIdentityResult made = co_await http::run_on(blocking_, [this] { return factory_(); });
    if (made) identity_.store(*made);
    co_return made;
}

}  // namespace drelm::acme::enrol
