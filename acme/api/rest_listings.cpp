/*
 * Answers the read-only REST queries for certificates, accounts, orders and the CA certificate.
 * The store-backed handlers copy what they need into JSON or an owned bundle under the engine's
 * locks; any sorting, paging and writing of the answer follows after release. The certificate list
 * works from the record that read_cert_list_query builds, so bad parameters are refused there and
 * not in the handler. The CA answers share current_ca_pem, which tries the external signer before
 * the local CA.
 */
#include "acme/api/rest_listings.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "acme/api/api_error.hpp"
#include "acme/api/certificate_lookup.hpp"
#include "acme/engine/unicode_text.hpp"
#include "acme/state/certificate_metadata.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::api {
namespace {

using boost::asio::awaitable;
using http::Response;

constexpr std::string_view kPemChain = "application/pem-certificate-chain";

// A single leading + is dropped when something follows it, so +5 reads as 5 while + alone fails as
// an invalid digit; a minus sign is never accepted.
base::Result<std::uint64_t, std::string> read_unsigned(std::string_view text) {
    if (text.empty()) return base::Err(std::string("cannot parse integer from empty string"));
    if (text.starts_with('+') && text.size() > 1) text.remove_prefix(1);
    // Digit by digit, as the framework reads it: the first fault met decides.
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return base::Err(std::string("invalid digit found in string"));
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product would wrap. With the 64-bit maximum
        // 18446744073709551615, a value of 1844674407370955161 may still take the digit 5, but the
        // digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return base::Err(std::string("number too large to fit in target type"));
        value = value * 10 + digit;
    }
    return value;
}

base::Result<bool, std::string> read_boolean(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return base::Err(std::string("provided string was not `true` or `false`"));
}

// The view points into metadata, so it is good only while that record lives.
std::string_view subject_of(const state::CertificateMetadata& metadata) {
    return metadata.subject_cn ? std::string_view(*metadata.subject_cn) : std::string_view(metadata.subject);
}

// The text in lowered must already have gone through lower_case_unicode. An empty text matches
// every name, but a certificate with no DNS names still fails, as there is nothing to match.
bool has_name_containing(const state::CertificateMetadata& metadata, const std::string& lowered) {
    return std::ranges::any_of(metadata.san_dns, [&](const std::string& name) {
        return engine::lower_case_unicode(name).find(lowered) != std::string::npos;
    });
}

struct ListedCertificate {
    nlohmann::ordered_json item;
    std::string not_after;
};

std::string time_text(base::UtcTime time) { return base::format_rfc3339_plus_offset(time); }

}  // namespace

// Unknown names are skipped, and the first fault in pair order decides the answer. A repeated
// known name is refused even when both values agree.
base::Result<CertListQuery, std::string> read_cert_list_query(const QueryPairs& pairs) {
    CertListQuery query;
    bool seen[4] = {false, false, false, false};
    // Positions tie this list to seen and to the switch below, so a new name needs a place in all
    // three.
    constexpr std::string_view kNames[4] = {"limit", "offset", "san", "expired"};
    for (const auto& [name, value] : pairs) {
        const auto known = std::ranges::find(kNames, name);
        if (known == std::end(kNames)) continue;
        const auto index = static_cast<std::size_t>(known - std::begin(kNames));
        if (seen[index]) return base::Err(fmt::format("duplicate field `{}`", name));
        seen[index] = true;
        switch (index) {
            case 0: query.limit = DRELM_TRY(read_unsigned(value)); break;
            case 1: query.offset = DRELM_TRY(read_unsigned(value)); break;
            case 2: query.san = value; break;
            default: query.expired = DRELM_TRY(read_boolean(value)); break;
        }
    }
    return query;
}

awaitable<Response> api_list_certificates(endpoints::EndpointState& state, CertListQuery query) {
    // A limit of 0 is kept, giving an empty page that still reports the total.
    const std::uint64_t limit = query.limit ? std::min(*query.limit, kMaxListLimit) : kDefaultListLimit;
    const std::uint64_t offset = query.offset.value_or(0);
    const bool show_expired = query.expired.value_or(false);
    const std::optional<std::string> san =
        query.san ? std::optional<std::string>(engine::lower_case_unicode(*query.san)) : std::nullopt;
    const base::UtcTime now = base::UtcTime::now();

    engine::EngineState& engine = state.engine;
    std::vector<ListedCertificate> kept;
    {
        // Both locks are held together so that the certificates and their revocation state are
        // read at one moment; the certificates lock is taken first.
        auto certificates = co_await engine.certificates.lock.lock_shared();
        auto revocations = co_await engine.revocations.lock.lock_shared();
        for (const state::CertStoreEntry& entry : engine.certificates.value->list()) {
            if (!entry.bundle->metadata) continue;
            const state::CertificateMetadata& metadata = *entry.bundle->metadata;
            const std::optional<CertificateExpiry> expiry = certificate_expiry_at(metadata, now);
            // When no expiry can be worked out, the stored day count is shown and the certificate
            // counts as not expired, so the default filter keeps it.
            const CertificateExpiry shown = expiry.value_or(CertificateExpiry{metadata.days_remaining, false});
            if (!show_expired && shown.expired) continue;
            if (san && !has_name_containing(metadata, *san)) continue;
            nlohmann::ordered_json item;
            item["serial"] = metadata.serial;
            item["subject"] = subject_of(metadata);
            item["sans"] = metadata.san_dns;
            item["not_before"] = metadata.not_before;
            item["not_after"] = metadata.not_after;
            item["revoked"] = engine.revocations.value.contains(metadata.serial);
            item["days_remaining"] = shown.days_remaining;
            kept.push_back({std::move(item), metadata.not_after});
        }
    }
    // Counted after the filters and before paging, so X-Total-Count tells a client how many
    // entries it can page through.
    const std::size_t total = kept.size();
    // Latest expiry first, compared as text; equal texts keep the store's order.
    std::ranges::stable_sort(kept, std::ranges::greater{}, &ListedCertificate::not_after);
    nlohmann::ordered_json page = nlohmann::ordered_json::array();
    // The test is i - offset < limit because offset + limit could wrap for a huge offset. With 6
    // kept, offset 4 and limit 5, the page holds entries 4 and 5; an offset past the end gives an
    // empty array.
    for (std::uint64_t i = offset; i < total && i - offset < limit; ++i) page.push_back(std::move(kept[i].item));
    Response response = Response::json(200, compact_json(page));
    response.headers.set("X-Total-Count", std::to_string(total));
    co_return response;
}

awaitable<Response> api_get_certificate(endpoints::EndpointState& state, std::string serial) {
    engine::EngineState& engine = state.engine;
    // Holds its own bundle, so it stays usable after the certificates lock is released and while
    // the revocations lock is awaited.
    std::optional<state::PersistentCertBundle> bundle;
    {
        auto certificates = co_await engine.certificates.lock.lock();
        bundle = find_certificate_by_serial(*engine.certificates.value, serial);
    }
    if (!bundle) co_return api_error(404, fmt::format("Certificate with serial '{}' not found.", serial));
    // The list leaves such certificates out; here the caller named one, so it is reported as a
    // server fault and not as missing.
    if (!bundle->metadata) co_return api_error(500, "Certificate metadata unavailable.");
    const state::CertificateMetadata& metadata = *bundle->metadata;
    bool revoked = false;
    {
        auto revocations = co_await engine.revocations.lock.lock_shared();
        revoked = engine.revocations.value.contains(metadata.serial);
    }
    nlohmann::ordered_json body;
    body["serial"] = metadata.serial;
    body["subject"] = subject_of(metadata);
    body["issuer"] = metadata.issuer_cn ? *metadata.issuer_cn : metadata.issuer;
    body["sans"] = metadata.san_dns;
    body["not_before"] = metadata.not_before;
    body["not_after"] = metadata.not_after;
    body["algorithm"] = metadata.algorithm;
    body["revoked"] = revoked;
    body["fingerprint_sha256"] = metadata.fingerprint_sha256;
    body["cert_pem"] = bundle->certificate_pem;
    body["chain_pem"] = bundle->chain_pem;
    co_return Response::json(200, compact_json(body));
}

awaitable<Response> api_list_accounts(endpoints::EndpointState& state) {
    engine::EngineState& engine = state.engine;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    {
        auto accounts = co_await engine.accounts.lock.lock_shared();
        for (const state::Account& account : engine.accounts.value->list()) {
            nlohmann::ordered_json item;
            item["id"] = account.id;
            item["status"] = state::to_string(account.status);
            item["contact"] = account.contact;
            item["created_at"] = time_text(account.created_at);
            list.push_back(std::move(item));
        }
    }
    co_return Response::json(200, compact_json(list));
}

awaitable<Response> api_list_orders(endpoints::EndpointState& state) {
    engine::EngineState& engine = state.engine;
    struct Listed {
        nlohmann::ordered_json item;
        std::string created_at;
    };
    std::vector<Listed> listed;
    {
        auto orders = co_await engine.orders.lock.lock_shared();
        for (const state::Order& order : engine.orders.value->list()) {
            nlohmann::ordered_json item;
            item["id"] = order.id;
            item["status"] = state::to_string(order.status);
            nlohmann::ordered_json identifiers = nlohmann::ordered_json::array();
            for (const state::Identifier& identifier : order.identifiers)
                identifiers.push_back({{"type", identifier.type}, {"value", identifier.value}});
            item["identifiers"] = std::move(identifiers);
            std::string created_at = time_text(order.created_at);
            // Copied here because the text is moved into the sort key below.
            item["created_at"] = created_at;
            item["expires"] = time_text(order.expires);
            // The member is absent, not null, when the order has no certificate.
            if (order.certificate) item["certificate"] = *order.certificate;
            listed.push_back({std::move(item), std::move(created_at)});
        }
    }
    // Newest first, which relies on the order of the texts following the order of the times.
    std::ranges::stable_sort(listed, std::ranges::greater{}, &Listed::created_at);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (Listed& entry : listed) list.push_back(std::move(entry.item));
    co_return Response::json(200, compact_json(list));
}

// An empty PEM from the signer counts as none, so the local CA's certificate can be served even
// with a signer installed.
std::optional<std::string> current_ca_pem(endpoints::EndpointState& state) {
    engine::EngineState& engine = state.engine;
    if (engine.signer) {
        std::string pem = engine.signer->ca_certificate_pem();
        if (!pem.empty()) return pem;
    }
    return local_ca_pem(engine);
}

std::optional<std::string> local_ca_pem(engine::EngineState& engine) {
    // The guard spans both the test and the encoding, so nobody else who takes this mutex can
    // remove the CA between them.
    std::lock_guard lock(engine.cached_ca_mutex);
    if (!engine.cached_ca) return std::nullopt;
    return core::der::pem_encode("CERTIFICATE", engine.cached_ca->authority.certificate_der(), core::der::pem_crlf);
}

Response api_ca_certificate(endpoints::EndpointState& state) {
    auto pem = current_ca_pem(state);
    if (!pem) return api_error(404, "No CA certificate is configured on this server.");
    return Response::with_body(200, std::string(kPemChain), std::move(*pem));
}

// Serves the same text as api_ca_certificate; only the 404 wording differs.
Response api_ca_chain(endpoints::EndpointState& state) {
    auto pem = current_ca_pem(state);
    if (!pem) return api_error(404, "No CA certificate chain is available.");
    return Response::with_body(200, std::string(kPemChain), std::move(*pem));
}

}  // namespace drelm::acme::api
