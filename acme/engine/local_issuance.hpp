#pragma once
// Issuing an order's certificate with the server's own CA: the CA loaded at start-up, or one
// loaded for the request (lockbox, then the state directory's files; without a state directory
// the `ca_state` row of the database); the certificate's names and subject taken from the order,
// never from the request; the advanced serial counter saved; and, with a database, the
// certificate row and its audit entry.
//
// Every call here is synchronous (loaders, signing, database statements): the asynchronous
// finalization runs it on the blocking pool. Log target `drelm_acme::server::processing`.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/engine/acme_error.hpp"
#include "acme/engine/issued_certificate.hpp"
#include "acme/state/ca_loader.hpp"
#include "acme/state/order.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/csr.hpp"
#include "db/db_store.hpp"

namespace drelm::acme::engine {

// The CA loaded at start-up, kept behind a blocking lock held only across one issuance.
struct CachedCa {
    std::mutex& mutex;
    state::LoadedCa& ca;  // guarded by `mutex`
};

// What local issuance reads of the server's settings and state.
struct LocalIssuanceContext {
    std::optional<CachedCa> cached_ca{};
    std::string ca_id{};
    std::optional<std::filesystem::path> state_dir{};
    std::optional<std::string_view> lockbox_passphrase{};  // kept by the caller
    std::uint32_t cert_validity_days = 90;
    std::optional<std::uint32_t> cert_validity_minutes{};
    // Given to a CA loaded for the request; the cached CA keeps its own.
    std::optional<std::string> cdp_url{};
    std::optional<std::string> aia_base_url{};
    const db::DbStore* db = nullptr;  // the PostgreSQL store, when one is configured
};

// The longest validity in days an issued certificate gets.
inline constexpr std::uint32_t kMaxValidityDays = 398;

struct LocalIssued {
    core::cert::IssuedCertificate certificate;
    std::string chain_pem;        // the CA certificate
    std::string algorithm_name;   // the CA's algorithm as shown ("ECDSA P-256")

    IssuedResult result() const { return {certificate.pem, chain_pem, certificate.serial_hex}; }
    // The same, the certificate's PEM and the chain moved out (what is left is what its
    // database record reads).
    IssuedResult take_result() { return {std::move(certificate.pem), std::move(chain_pem), certificate.serial_hex}; }
};

// The names an order's certificate carries: every "dns" identifier, unchanged, and every "ip"
// identifier that reads as an address; other types are left out.
core::cert::SubjectAltNames order_subject_alt_names(const std::vector<state::Identifier>& identifiers);
// The common name: the first "dns" identifier, else the first "ip" one, else "acme-issued". A
// first "dns" name longer than 64 characters does not fit a common name: the subject is then left
// without one (the names stand in the subjectAltName, which is then critical).
std::string order_common_name(const std::vector<state::Identifier>& identifiers);
// From the configured minutes (no cap), else days: 0 gives one day, more is capped at 398.
core::cert::Validity issued_validity(std::uint32_t days, std::optional<std::uint32_t> minutes);

// The algorithm a `ca_state` row names, as written by any part of the system: the display name
// ("ML-DSA-65 + ECDSA P-256"), the name in code ("MlDsa65EcdsaP256"), or either one with case,
// blanks, "-" and "_" disregarded ("ecdsa-p521", "mldsa65_ecdsa_p256"), and the short forms
// P256/P384/P521, PRIME256V1, SECP384R1/SECP521R1, RSAPSS3072/4096 and HYBRID44P256 (..87P384).
std::optional<core::algo::AlgorithmId> ca_algorithm_from_name(std::string_view text);
// The kind a `ca_state` row names in `ca_type`: "root" or "intermediate" (case disregarded).
std::optional<core::cert::CaKind> ca_kind_from_type(std::string_view text);

// The CA of the `ca_state` row `ca_id`, with its own kind, algorithm and serial counter. Its
// private key is used only sealed under the store's key cipher: without one the load fails and
// one ERROR line names DRELM_DATABASE_KEY_FILE. Errors, all Internal: "CA not found: {}",
// "CA has no certificate", "CA has no private key", "Database CA key requires
// DRELM_DATABASE_KEY_FILE", "Failed to get CA private key: {}", "Unknown CA algorithm: {}",
// "Unknown CA type: {}", "Failed to load CA: {}".
base::Result<core::cert::CertificateAuthority, AcmeError> load_ca_from_database(const db::DbStore& db,
                                                                                std::string_view ca_id);

// Issues `request` (its self-signature is verified by the CA; subject and names as it sets them,
// else from the certificate request) with the cached CA under its lock, or without one with a CA
// loaded for the call, then saves the advanced serial counter: to the database when one is
// configured (a failure is Internal "Failed to update CA state" after a WARN line, and nothing
// may be stored), and to the file the loaded CA's counter came from (a failure is logged only).
// Errors: the loaders' as Internal, Internal "No CA storage configured (use --state-dir or
// database)", the database CA's errors above, Internal "Certificate issuance failed: {}".
// Every path that issues with the local CA (ACME finalization, enrolment) goes through here.
base::Result<LocalIssued, AcmeError> issue_request_locally(const LocalIssuanceContext& context,
                                                           const core::cert::IssueRequest& request);

// The order's certificate for the decoded request through `issue_request_locally`: names and
// subject from the order, the configured validity, the TLS server profile.
base::Result<LocalIssued, AcmeError> issue_locally(const LocalIssuanceContext& context, const state::Order& order,
                                                   const core::cert::CertificationRequest& csr);

// With a database configured: the certificates row of an issued certificate and its audit
// entry; failures are logged at WARN and change nothing else.
void record_issued_certificate(const LocalIssuanceContext& context, const LocalIssued& issued);

}  // namespace drelm::acme::engine
