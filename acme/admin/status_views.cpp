/*
 * Builds the JSON replies of the two server-wide admin views. admin_status counts the stores under
 * their read locks and adds the settings in force. admin_ca_overview takes its certificate from
 * the external signer if there is one, and otherwise probes the state directory. Both of its paths
 * turn certificate text into metadata and pass it to certificate_overview_json. A json null
 * carries "no summary" from the file helpers up to the reply, and on the way it also helps to
 * choose the CA type.
 */
#include "acme/admin/status_views.hpp"

#include <filesystem>

#include "acme/admin/json_reply.hpp"
#include "acme/admin/state_files.hpp"
#include "base/version.hpp"

namespace drelm::acme::admin {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kVersion = base::kVersion;

// The summary of the certificate in `path`, when the file reads and holds one.
json summary_of_file(const fs::path& path, base::UtcTime now) {
    const auto text = read_text_file(path);
    // Null is more than a display value: admin_ca_overview tests it with is_null() to decide the
    // CA type, has_issuing and which summary is the signing one.
    if (!text) return nullptr;
    const auto metadata = state::extract_certificate_metadata(*text);
    if (!metadata) return nullptr;
    return certificate_overview_json(*metadata, now);
}

// The first of the configuration files whose "serial_counter" is a non-negative integer.
std::optional<std::uint64_t> serial_counter_of(const std::vector<fs::path>& candidates) {
    for (const fs::path& path : candidates) {
        const auto text = read_text_file(path);
        if (!text) continue;
        // With exceptions switched off, malformed text gives a discarded value instead of a throw.
        // That value is not an object, so the next test moves on to the following candidate.
        const json document = json::parse(*text, nullptr, false);
        if (!document.is_object()) continue;
        const auto found = document.find("serial_counter");
        if (found == document.end()) continue;
        // The parser stores a plain non-negative integer as unsigned, so this is the usual branch.
        // 18446744073709551616 exceeds 64 bits and becomes a floating-point number, which neither
        // test accepts.
        if (found->is_number_unsigned()) return found->get<std::uint64_t>();
        // Integers written with a minus sign are stored as signed: -0 passes here as 0, while -5
        // is skipped and the next file is tried.
        if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

// serial_counter is a json rather than an integer so that a caller can pass null where no local
// counter applies.
json ca_overview(std::string ca_type, json serial_counter, json signing, json root, bool has_issuing,
                 const std::string& ca_id) {
    return json{{"ca_id", ca_id},         {"ca_type", std::move(ca_type)},  {"serial_counter", std::move(serial_counter)},
                {"signing_cert", std::move(signing)}, {"root_cert", std::move(root)}, {"has_issuing", has_issuing}};
}

}  // namespace

// days_remaining is worked out afresh from not_after, because the figure in the metadata dates
// from when it was extracted. That older figure serves only when not_after gives no result.
json certificate_overview_json(const state::CertificateMetadata& m, base::UtcTime now) {
    return json{{"subject_cn", optional_text(m.subject_cn)},
                {"issuer_cn", optional_text(m.issuer_cn)},
                {"subject", m.subject},
                {"issuer", m.issuer},
                {"serial", m.serial},
                {"not_before", m.not_before},
                {"not_after", m.not_after},
                {"algorithm", m.algorithm},
                {"key_algorithm", m.key_algorithm},
                {"key_size", m.key_size},
                {"is_ca", m.is_ca},
                {"key_usage", m.key_usage},
                {"fingerprint_sha256", m.fingerprint_sha256},
                {"fingerprint_sha1", m.fingerprint_sha1},
                {"validity_days", m.validity_days},
                {"days_remaining", state::days_remaining_at(m.not_after, now).value_or(m.days_remaining)}};
}

boost::asio::awaitable<http::Response> admin_status(const AdminContext& context) {
    engine::EngineState& engine = context.engine;
    const engine::EngineSettings& settings = engine.settings;
    // The guards are named locals, so all three locks stay held together until the coroutine ends
    // and the counts describe one moment.
    const auto accounts_guard = co_await engine.accounts.lock.lock_shared();
    const auto orders_guard = co_await engine.orders.lock.lock_shared();
    const auto certificates_guard = co_await engine.certificates.lock.lock_shared();
    // An empty result is shown as null, which keeps "could not be counted" apart from a real count
    // of 0.
    const std::optional<std::size_t> on_disk = engine.certificates.value->count_on_disk();
    const json stats{{"accounts", engine.accounts.value->count()},
                     {"orders", engine.orders.value->count()},
                     {"certificates_cached", engine.certificates.value->list().size()},
                     {"certificates_on_disk", on_disk ? json(*on_disk) : json(nullptr)}};
    // admin_auth reports only whether a token or credentials are configured, not their values.
    // Unset optional settings appear as null instead of being left out.
    const json config{
        {"ca_id", settings.ca_id},
        {"auto_validate", settings.auto_validate},
        {"allow_wildcards", settings.allow_wildcards},
        {"dns_server", optional_text(settings.dns_server)},
        {"tls_enabled", context.tls_enabled},
        {"caa_identities", settings.caa_identities ? json(*settings.caa_identities) : json(nullptr)},
        {"external_account_required", settings.external_account_required},
        {"terms_of_service", optional_text(settings.terms_of_service)},
        {"cdp_url", optional_text(settings.cdp_url)},
        {"aia_base_url", optional_text(settings.aia_base_url)},
        {"admin_auth", context.auth.admin_token.has_value() || context.auth.admin_credentials.has_value()},
        {"lockbox_encrypted", context.lockbox_encrypted},
    };
    co_return json_reply(200, json{{"version", kVersion},
                                   {"name", "drelm-acme"},
                                   {"uptime", "running"},
                                   {"external_url", settings.external_url},
                                   {"stats", stats},
                                   {"config", config}});
}

http::Response admin_ca_overview(const AdminContext& context) {
    const engine::EngineSettings& settings = context.engine.settings;
    // One clock reading serves both summaries, so their days_remaining are counted from the same
    // moment.
    const base::UtcTime now = context.now();
    // An external signer takes precedence over the state directory. Its one CA certificate fills
    // both the signing and the root slot, and the serial counter is null rather than 0.
    if (const auto& signer = context.engine.signer) {
        json summary = nullptr;
        const std::string pem = signer->ca_certificate_pem();
        if (!pem.empty())
            if (const auto metadata = state::extract_certificate_metadata(pem))
                summary = certificate_overview_json(*metadata, now);
        return json_reply(200, ca_overview(std::string("External (").append(signer->name()).append(")"), nullptr, summary, summary, false,
                                           settings.ca_id));
    }
    if (!settings.state_dir) return json_reply(200, ca_overview("Unknown", 0, nullptr, nullptr, false, settings.ca_id));

    const fs::path& dir = *settings.state_dir;
    // The first file with a usable counter wins. If ca/config.json lacks the member, the one under
    // ca_id is read; if neither has it, the reply shows 0.
    const std::uint64_t serial_counter =
        serial_counter_of({dir / "ca" / "config.json", dir / settings.ca_id / "config.json"}).value_or(0);
    std::string ca_type = "Unknown";
    json issuing = nullptr;
    if (const fs::path issuing_file = dir / "ca" / "issuing.crt"; file_exists(issuing_file)) {
        ca_type = "Issuing CA (3-tier)";
        issuing = summary_of_file(issuing_file, now);
    }
    const std::optional<fs::path> root_file = ca_root_file(dir, settings.ca_id);
    json root = nullptr;
    if (root_file) {
        // An issuing file that gave no summary counts as absent here, so the type set above is
        // replaced once a root file exists.
        if (issuing.is_null()) ca_type = "Root CA (self-signed)";
        root = summary_of_file(*root_file, now);
    }
    const bool has_issuing = !issuing.is_null();
    // The issuing certificate signs when there is one, otherwise the root does. This has to be a
    // copy, as root is also moved into the reply below.
    json signing = has_issuing ? issuing : root;
    return json_reply(200, ca_overview(std::move(ca_type), serial_counter, std::move(signing), std::move(root),
                                       has_issuing, settings.ca_id));
}

}  // namespace drelm::acme::admin
