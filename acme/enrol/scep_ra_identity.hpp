#pragma once
// The registration-authority identity that signs every SCEP CertRep: an RSA-4096 key and a
// self-signed certificate (CN=DRELM SCEP RA, ten years, subject and authority key identifiers
// only). It is made on first use and held in memory for the life of the process: never stored,
// never renewed, new at every start.

#include <utility>  // before any Asio header

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acme/state/async_rw_lock.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::enrol {

struct ScepRaIdentity {
    core::cert::Certificate certificate;
    base::Bytes certificate_der;
    std::unique_ptr<core::algo::KeyPair> key_pair;
};

using RaIdentityResult = base::Result<std::shared_ptr<const ScepRaIdentity>, std::string>;

// Makes a new identity (synchronous: RSA-4096 key generation takes a second or more). Failure
// text: "Failed to generate RA identity: " and the SCEP error's text.
RaIdentityResult create_ra_identity();

// The process's one identity, made on first use on the blocking pool. Requests that find it
// missing at the same moment wait for one creation, not one each; a failed creation leaves the
// cell empty and the next request tries again. Once filled, reading it takes no lock.
class ScepRaCell {
public:
    using Factory = std::function<RaIdentityResult()>;
    // `blocking` unset: the creation runs on the calling thread (tests, tools).
    explicit ScepRaCell(std::optional<boost::asio::any_io_executor> blocking, Factory factory = create_ra_identity);

    boost::asio::awaitable<RaIdentityResult> get();
    // The identity when it has been made; null before.
    std::shared_ptr<const ScepRaIdentity> current() const { return identity_.load(); }

private:
    std::optional<boost::asio::any_io_executor> blocking_;
    Factory factory_;
    state::AsyncRwLock creation_;
    std::atomic<std::shared_ptr<const ScepRaIdentity>> identity_;
};

}  // namespace drelm::acme::enrol
