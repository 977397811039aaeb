/*
 * Signs an order's certificate with a CA held in memory or one read for the single call. Control
 * runs from issue_locally, which turns the order into an issue request, through
 * issue_request_locally, which picks the CA, signs and saves the counter;
 * record_issued_certificate is a separate later call that takes the result. The cached CA's
 * counter and chain text are shared state: they are used here under its mutex, and what later
 * steps need is copied out before the lock ends. Loading, signing and the database counter can
 * fail the call, while the counter file and the recording only log.
 */
#include "acme/engine/local_issuance.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "acme/state/serial_counter.hpp"
#include "base/log.hpp"
#include "core/cert/subject_name.hpp"
#include "db/key_cipher.hpp"

namespace drelm::acme::engine {

namespace {

using core::algo::AlgorithmId;
using core::cert::CertificateAuthority;
namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server::processing";

// Upper case, with blanks, "-" and "_" removed.
std::string normalized_name(std::string_view text) {
    // Works on ASCII letters alone, so the locale has no say and other bytes pass through
    // unchanged. "mldsa65_ecdsa_p256" gives "MLDSA65ECDSAP256".
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '_') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

// `name` must itself be in the form normalized_name gives, since it is compared with normalized
// text: an entry written "P-256" would match nothing.
struct AlgorithmAlias {
    std::string_view name;
    AlgorithmId id;
};
// Short forms found in older rows and configuration; the full names come from the algorithm
// table itself.
constexpr std::array<AlgorithmAlias, 16> kAlgorithmAliases{{
    {"P256", AlgorithmId::EcdsaP256},
    {"PRIME256V1", AlgorithmId::EcdsaP256},
    {"P384", AlgorithmId::EcdsaP384},
    {"SECP384R1", AlgorithmId::EcdsaP384},
    {"P521", AlgorithmId::EcdsaP521},
    {"SECP521R1", AlgorithmId::EcdsaP521},
    {"RSAPSS3072", AlgorithmId::Rsa3072Pss},
    {"RSAPSS4096", AlgorithmId::Rsa4096Pss},
    {"HYBRID44P256", AlgorithmId::MlDsa44EcdsaP256},
    {"HYBRID65P256", AlgorithmId::MlDsa65EcdsaP256},
    {"HYBRID65P384", AlgorithmId::MlDsa65EcdsaP384},
    {"HYBRID87P384", AlgorithmId::MlDsa87EcdsaP384},
    {"MLDSA44ECDSAP256", AlgorithmId::MlDsa44EcdsaP256},
    {"MLDSA65ECDSAP256", AlgorithmId::MlDsa65EcdsaP256},
    {"MLDSA65ECDSAP384", AlgorithmId::MlDsa65EcdsaP384},
    {"MLDSA87ECDSAP384", AlgorithmId::MlDsa87EcdsaP384},
}};

// The loaded CA a request issues with: the cached one (under its lock) or one of its own.
struct ChosenCa {
    // load_fallback_ca sets exactly one of the two on success, so an empty `fallback` means that
    // `database_ca` can be dereferenced.
    std::optional<state::LoadedCa> fallback;             // loaded for this request
    std::optional<CertificateAuthority> database_ca;     // loaded for this request from the database
};

AcmeError from_state_error(const state::StateError& error) { return AcmeError::internal(error.to_string()); }

// The fallback CA of a request without a cached one.
base::Result<ChosenCa, AcmeError> load_fallback_ca(const LocalIssuanceContext& context) {
    ChosenCa chosen;
    // A state directory wins over a database when both are set. The CA is then not read from the
    // database, though issue_request_locally still writes the counter to it.
    if (context.state_dir) {
        auto loaded = state::load_local_ca(*context.state_dir, context.ca_id, context.lockbox_passphrase);
        if (!loaded) return base::Err(from_state_error(loaded.error()));
        chosen.fallback = std::move(loaded).value();
    } else if (context.db != nullptr) {
        auto loaded = load_ca_from_database(*context.db, context.ca_id);
        if (!loaded) return base::Err(std::move(loaded).error());
        chosen.database_ca = std::move(loaded).value();
    } else {
        return base::Err(AcmeError::internal("No CA storage configured (use --state-dir or database)"));
    }
    CertificateAuthority& authority = chosen.fallback ? chosen.fallback->authority : *chosen.database_ca;
    if (context.cdp_url) authority.crl_url = context.cdp_url;
    if (context.aia_base_url) authority.aia_base_url = context.aia_base_url;
    return chosen;
}

// What one signing yields, held by value, so it stays usable once the lock is released or the CA
// loaded for the call is destroyed.
struct Signed {
    core::cert::IssuedCertificate certificate;
    std::uint64_t serial_counter = 0;
    std::string algorithm_name;
};

// Signing advances the counter inside `authority`, so a caller with a shared CA must hold its
// lock. The counter is read after the signing: a CA that starts at 1 reports 2, the value to save.
base::Result<Signed, AcmeError> sign_with(CertificateAuthority& authority, const core::cert::IssueRequest& request) {
    auto issued = authority.issue_from_csr(request);
    if (!issued) return base::Err(AcmeError::internal("Certificate issuance failed: " + issued.error().to_string()));
    return Signed{std::move(issued).value(), authority.serial_counter,
                  std::string(core::algo::display_name(authority.algorithm()))};
}

std::string chain_of(const CertificateAuthority& authority) {
    return core::cert::certificate_der_to_pem(authority.certificate_der());
}

}  // namespace

core::cert::SubjectAltNames order_subject_alt_names(const std::vector<state::Identifier>& identifiers) {
    core::cert::SubjectAltNames names;
    for (const auto& identifier : identifiers) {
        if (identifier.type == "dns") {
            names.dns_names.push_back(identifier.value);
        } else if (identifier.type == "ip") {
            if (auto address = core::cert::IpAddress::parse(identifier.value))
                names.ip_addresses.push_back(std::move(*address));
        }
    }
    return names;
}

std::string order_common_name(const std::vector<state::Identifier>& identifiers) {
    auto first_of = [&](std::string_view type) {
        return std::ranges::find_if(identifiers, [&](const state::Identifier& id) { return id.type == type; });
    };
    // A "dns" identifier wins over an "ip" one listed before it. Only the first is weighed: when
    // it is too long the result is empty, with no fall back to a shorter name or an address.
    if (auto dns = first_of("dns"); dns != identifiers.end())
        return dns->value.size() > core::cert::SubjectName::kMaxCommonName ? std::string() : dns->value;
    if (auto ip = first_of("ip"); ip != identifiers.end()) return ip->value;
    return "acme-issued";
}

core::cert::Validity issued_validity(std::uint32_t days, std::optional<std::uint32_t> minutes) {
    // Presence decides, not the value: with 1000 days and 30 minutes set, the certificate is
    // issued for 30 minutes.
    if (minutes) return core::cert::Validity::for_minutes(*minutes);
    if (days == 0) return core::cert::Validity::for_one_day();
    return core::cert::Validity::for_days(std::min(days, kMaxValidityDays));
}

std::optional<AlgorithmId> ca_algorithm_from_name(std::string_view text) {
    // Exact spellings are tried first, then the folded ones, with the aliases last, so an alias
    // cannot take over a name that the algorithm table has.
    if (auto id = core::algo::algorithm_from_display_name(text)) return id;
    if (auto id = core::algo::algorithm_from_variant_name(text)) return id;
    // "ecdsa-p521" folds to "ECDSAP521", as does the display name "ECDSA P-521". Whole strings are
    // compared, so "RSA" alone finds nothing.
    const std::string wanted = normalized_name(text);
    for (AlgorithmId id : core::algo::kAllAlgorithms)
        if (normalized_name(core::algo::display_name(id)) == wanted ||
            normalized_name(core::algo::variant_name(id)) == wanted)
            return id;
    for (const auto& alias : kAlgorithmAliases)
        if (alias.name == wanted) return alias.id;
    return std::nullopt;
}

std::optional<core::cert::CaKind> ca_kind_from_type(std::string_view text) {
    const std::string kind = normalized_name(text);
    if (kind == "ROOT") return core::cert::CaKind::Root;
    if (kind == "INTERMEDIATE") return core::cert::CaKind::Intermediate;
    return std::nullopt;
}

base::Result<CertificateAuthority, AcmeError> load_ca_from_database(const db::DbStore& db, std::string_view ca_id) {
    auto row = db.get_ca_state(ca_id);
    if (!row) return base::Err(AcmeError::internal("CA not found: " + row.error().to_string()));
    if (!row->certificate_der) return base::Err(AcmeError::internal("CA has no certificate"));
    if (!db.has_key_cipher()) {
        // A key in the database is only ever used sealed: reading one in the clear would trust
        // whatever a database writer put there.
        log::error(kTarget, "The CA private key in the database is sealed under the database key; set {} to the "
                            "key file to issue certificates",
                   db::kDatabaseKeyFileVariable);
        return base::Err(AcmeError::internal(std::string("Database CA key requires ") +
                                             db::kDatabaseKeyFileVariable));
    }
    if (!row->encrypted_private_key) return base::Err(AcmeError::internal("CA has no private key"));
    auto key = db.open_ca_private_key(*row);
    if (!key) return base::Err(AcmeError::internal("Failed to get CA private key: " + key.error().to_string()));
    auto algorithm = ca_algorithm_from_name(row->algorithm);
    if (!algorithm) return base::Err(AcmeError::internal("Unknown CA algorithm: " + row->algorithm));
    auto kind = ca_kind_from_type(row->ca_type);
    if (!kind) return base::Err(AcmeError::internal("Unknown CA type: " + row->ca_type));
    // The stored counter is signed and the CA's is not: without the clamp a stored -1 would turn
    // into 18446744073709551615. A negative value becomes 0 instead.
    auto authority = CertificateAuthority::create(*kind, *row->certificate_der, std::move(key).value(), *algorithm,
                                                  static_cast<std::uint64_t>(std::max<std::int64_t>(row->serial_counter, 0)));
    if (!authority) return base::Err(AcmeError::internal("Failed to load CA: " + authority.error().to_string()));
    return std::move(authority).value();
}

base::Result<LocalIssued, AcmeError> issue_request_locally(const LocalIssuanceContext& context,
                                                           const core::cert::IssueRequest& request) {
    std::optional<Signed> signed_certificate;
    std::optional<std::filesystem::path> counter_file;
    std::string chain_pem;
    if (context.cached_ca) {
        // Signing advances the counter inside the shared CA, so two signings must not overlap. The
        // lock ends with this block; the database and file writes below work on the copies.
        std::lock_guard lock(context.cached_ca->mutex);
        state::LoadedCa& ca = context.cached_ca->ca;
        auto result = sign_with(ca.authority, request);
        if (!result) return base::Err(std::move(result).error());
        signed_certificate = std::move(result).value();
        // A CA held without a counter file (one built in memory) has no counter to save.
        if (!ca.serial_counter_file.empty()) counter_file = ca.serial_counter_file;
        if (ca.chain_pem.empty()) ca.chain_pem = chain_of(ca.authority);
        chain_pem = ca.chain_pem;
    } else {
        auto chosen = load_fallback_ca(context);
        if (!chosen) return base::Err(std::move(chosen).error());
        // This CA belongs to the call alone, so no lock is needed.
        CertificateAuthority& authority = chosen->fallback ? chosen->fallback->authority : *chosen->database_ca;
        auto result = sign_with(authority, request);
        if (!result) return base::Err(std::move(result).error());
        signed_certificate = std::move(result).value();
        // A CA from the database has no counter file, so for it the database statement below is
        // the only save.
        if (chosen->fallback) counter_file = chosen->fallback->serial_counter_file;
        chain_pem = chain_of(authority);
    }
    Signed& done = *signed_certificate;

    // Runs for every kind of CA, the cached one included. It comes before the file write and the
    // return, so on failure the file is left alone and the signed certificate is dropped; a cached
    // CA still keeps its advanced counter.
    if (context.db != nullptr) {
        auto updated = context.db->update_serial_counter(context.ca_id, static_cast<std::int64_t>(done.serial_counter));
        if (!updated) {
            log::warn(kTarget, "Failed to update CA serial counter: {}", updated.error().to_string());
            return base::Err(AcmeError::internal("Failed to update CA state"));
        }
    }
    if (counter_file) {
        if (auto saved = state::persist_serial_counter(*counter_file, done.serial_counter); !saved)
            log::warn(kTarget, "Failed to persist serial counter to config.json: {}", saved.error().to_string());
    }
    return LocalIssued{std::move(done.certificate), std::move(chain_pem), std::move(done.algorithm_name)};
}

base::Result<LocalIssued, AcmeError> issue_locally(const LocalIssuanceContext& context, const state::Order& order,
                                                   const core::cert::CertificationRequest& csr) {
    const std::string common_name = order_common_name(order.identifiers);
    // `csr` stays empty because `borrowed_csr` points at the request already decoded. That object
    // is the caller's and has to last only for the synchronous call below.
    const core::cert::IssueRequest request{
        .csr = {},
        .subject_alt_names = order_subject_alt_names(order.identifiers),
        .subject = core::cert::SubjectName::with_common_name(common_name),
        .validity = issued_validity(context.cert_validity_days, context.cert_validity_minutes),
        .profile = core::cert::CertificateProfile::TlsServer,
        .borrowed_csr = &csr,
    };
    auto issued = issue_request_locally(context, request);
    if (issued)
        log::info(kTarget, "ACME issued certificate: serial={}, cn={}", issued->certificate.serial_hex,
                  issued->certificate.subject_common_name);
    return issued;
}

void record_issued_certificate(const LocalIssuanceContext& context, const LocalIssued& issued) {
    // Can be called after take_result: of `issued` it reads the serial, DER, common name, profile,
    // validity and algorithm name, none of which that call moves out.
    if (context.db == nullptr) return;
    const auto& certificate = issued.certificate;
    const std::string& cn = certificate.subject_common_name;
    // An empty name gives an empty DN, not a bare "CN=".
    const std::string subject_dn = cn.empty() ? std::string() : "CN=" + cn;
    const std::string_view profile = core::cert::profile_name(certificate.profile);
    auto row = context.db->insert_certificate(certificate.serial_hex, cn, subject_dn, context.ca_id, certificate.der,
                                              issued.algorithm_name, profile, certificate.validity.not_before,
                                              certificate.validity.not_after);
    // The audit entry is built from the stored row, so without a row there is none.
    if (!row) {
        log::warn(kTarget, "Failed to persist certificate to database (ACME issuance still succeeded): {}",
                  row.error().to_string());
        return;
    }
    db::JsonValue details = {{"subject_cn", row->subject_cn}, {"issuer_id", row->issuer_id}, {"profile", row->profile}};
    auto audited = context.db->insert_audit_log(db::AuditAction::Kind::CertificateIssued, "system",
                                                db::AuditTargetType::certificate(row->serial), details);
    // The certificates row stays when only the audit entry fails. Both failures log the same text,
    // and only the error appended to it can tell them apart.
    if (!audited) {
        log::warn(kTarget, "Failed to persist certificate to database (ACME issuance still succeeded): {}",
                  audited.error().to_string());
        return;
    }
    log::info(kTarget, "Certificate persisted to database: serial={}, cn={}", row->serial, row->subject_cn);
}

}  // namespace drelm::acme::engine
