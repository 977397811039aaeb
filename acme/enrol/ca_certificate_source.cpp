/*
 * Looks up the CA certificate from the external signer first and then from the local CA, whose DER
 * is copied under `cached_ca_mutex`. The blocking lookup and the coroutine share the same two
 * helpers and differ only in how they wait for that mutex.
 */
#include "acme/enrol/ca_certificate_source.hpp"

#include <mutex>

#include "acme/http/run_on.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::enrol {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

std::optional<base::Bytes> external_ca_cert_der(const EnrolContext& context) {
    if (!context.engine.signer) return std::nullopt;
    auto der = pem_to_der(context.engine.signer->ca_certificate_pem());
    // The error text is dropped on purpose of the fallback: an empty result sends the caller on to
    // the local CA.
    if (!der) return std::nullopt;
    return std::move(der).value();
}

// Called with the CA mutex held.
std::optional<base::Bytes> copy_local_ca_der(const engine::EngineState& engine) {
    if (!engine.cached_ca || engine.cached_ca->certificate_der.empty()) return std::nullopt;
    return engine.cached_ca->certificate_der;
}

}  // namespace

base::Result<base::Bytes, std::string> pem_to_der(std::string_view text) {
    auto block = core::der::pem_decode(text);
    if (!block) return base::Err(block.error().to_string());
    if (block->label != kCertificateLabel) return base::Err("Expected CERTIFICATE PEM, got " + block->label);
    return std::move(block->der);
}

std::optional<base::Bytes> get_ca_cert_der(const EnrolContext& context) {
    if (auto external = external_ca_cert_der(context)) return external;
    engine::EngineState& engine = context.engine;
    if (!engine.cached_ca) return std::nullopt;
    std::lock_guard lock(engine.cached_ca_mutex);
    return copy_local_ca_der(engine);
}

boost::asio::awaitable<std::optional<base::Bytes>> fetch_ca_cert_der(const EnrolContext& context) {
    if (auto external = external_ca_cert_der(context)) co_return external;
    engine::EngineState& engine = context.engine;
    if (!engine.cached_ca) co_return std::nullopt;
    {
        // The block ends the lock's life before the co_await below, so the coroutine never
        // suspends while owning the mutex, which must be released by the thread that locked it.
        std::unique_lock lock(engine.cached_ca_mutex, std::try_to_lock);
        if (lock.owns_lock()) co_return copy_local_ca_der(engine);
    }
    // The job captures `engine` by reference, so the engine state has to outlive it.
    co_return co_await http::run_on(engine.blocking, [&engine] {
        std::lock_guard lock(engine.cached_ca_mutex);
        return copy_local_ca_der(engine);
    });
}

}  // namespace drelm::acme::enrol
