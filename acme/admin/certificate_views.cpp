/*
 * Answers the admin API's certificate requests from two places: the certificate store and the
 * files of the state directory. The list copies summaries from the store under its shared lock,
 * releases it, then adds the certificates it finds in files. The detail and text views first check
 * the id, because it becomes part of a path, then ask the store and only then the files, so a
 * stored entry hides a file of the same name. A file without a readable certificate is left out of
 * the list but can still have a detail.
 */
#include "acme/admin/certificate_views.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "acme/admin/json_reply.hpp"
#include "acme/admin/state_files.hpp"
#include "acme/admin/status_views.hpp"
#include "base/dir_walk.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "certinspect/inspect.hpp"
#include "certinspect/report.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::admin {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "drelm_acme::server::admin";
constexpr std::string_view kInvalidId = "Invalid certificate ID";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// One row of the list. source tells where the certificate was found: "acme" for the store, "ca"
// and "tls" for the two fixed files, "issued" for bundle files.
json list_item(std::string_view id, std::string_view source, const state::CertificateMetadata& m) {
    return json{{"algorithm", m.algorithm},
                {"fingerprint", m.fingerprint_sha256},
                {"id", id},
                {"issuer_cn", optional_text(m.issuer_cn)},
                {"not_after", m.not_after},
                {"not_before", m.not_before},
                {"san_dns", m.san_dns},
                {"serial", m.serial},
                {"source", source},
                {"subject_cn", optional_text(m.subject_cn)}};
}

// One certificate file of the state directory, as the detail and text views find it.
struct FoundFile {
    // The whole file as read, which may hold a private key beside the certificate; the detail view
    // passes it through certificate_blocks before it is sent.
    std::string text;
    std::string source;
    std::string chain;  // CERTIFICATE blocks of the TLS chain file, else empty
};

// Precondition: id has passed validate_certificate_id, as it is joined into paths below. The two
// fixed ids are matched first, so a file certs/tls-server.crt is never reached. Empty without a
// state directory, without a matching file or when the file cannot be read.
std::optional<FoundFile> find_certificate_file(const AdminContext& context, const std::string& id) {
    const auto& settings = context.engine.settings;
    if (!settings.state_dir) return std::nullopt;
    const fs::path& dir = *settings.state_dir;
    std::optional<fs::path> path;
    std::string source = "issued";
    if (id == "tls-server") {
        path = dir / "tls" / "server.crt";
        source = "tls";
    } else if (id == "ca-root") {
        path = ca_root_file(dir, settings.ca_id);
        source = "ca";
    } else if (file_exists(dir / "certs" / (id + ".crt"))) {
        // The extension is appended to the id, not set with replace_extension, which would turn
        // "a.b" into "a.crt" instead of "a.b.crt".
        path = dir / "certs" / (id + ".crt");
    } else if (file_exists(dir / "certs" / (id + ".pem"))) {
        path = dir / "certs" / (id + ".pem");
    }
    if (!path || !file_exists(*path)) return std::nullopt;
    auto text = read_utf8_file(*path);
    if (!text) return std::nullopt;
    FoundFile found{std::move(*text), std::move(source), {}};
    // A chain file that is missing or unreadable leaves chain empty; the certificate is still
    // returned.
    if (id == "tls-server")
        if (auto chain = read_utf8_file(dir / "tls" / "server-chain.crt")) found.chain = certificate_blocks(*chain);
    return found;
}

// The bundle files under `<state_dir>/certificates`, newest first, at most `kListedBundleFiles`
// of them read; each whose id is not in `listed` and that holds a certificate goes into `items`.
void append_bundle_files(const fs::path& dir, const std::unordered_set<std::string>& listed, json& items) {
    if (!file_exists(dir)) return;
    auto paths = base::list_json_files(dir, base::WalkDepth::Recursive);
    if (!paths) return;
    // Counted before any file is dropped, so that the log line at the end gives the number found
    // and not the number read.
    const std::size_t found = paths->size();
    std::vector<std::pair<fs::file_time_type, fs::path>> dated;
    dated.reserve(found);
    for (fs::path& path : *paths) {
        std::error_code error;
        // The error_code form does not throw, so a file that vanishes between the walk and this
        // call is dropped and the list goes on.
        const auto modified = fs::last_write_time(path, error);
        if (!error) dated.emplace_back(modified, std::move(path));
    }
    // Stable, so files with the same time keep the order of the walk. The cap is applied before
    // the ids are compared: with 201 files whose newest is already in the store, 199 files are
    // listed and the oldest is not moved up.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (dated.size() > kListedBundleFiles) dated.resize(kListedBundleFiles);
    for (const auto& [modified, path] : dated) {
        std::string stem = path.stem().string();
        // A name that is not UTF-8 must be replaced, because json throws when it writes such a
        // string and the whole list would fail.
        if (!base::is_valid_utf8(stem)) stem = "unknown";
        if (listed.contains(stem)) continue;
        const auto text = read_utf8_file(path);
        if (!text) continue;
        // Parsing without exceptions gives a discarded value for broken text; is_object is false
        // for it, so the file is skipped.
        const json bundle = json::parse(*text, nullptr, false);
        if (!bundle.is_object()) continue;
        const auto pem = bundle.find("certificate_pem");
        if (pem == bundle.end() || !pem->is_string()) continue;
        const auto metadata = state::extract_certificate_metadata(pem->get_ref<const std::string&>());
        if (!metadata) continue;
        items.push_back(list_item(stem, "issued", *metadata));
    }
    if (found > kListedBundleFiles)
        base::log::info(kTarget, "Admin cert listing capped at 200 of {} on-disk certificates", found);
}

}  // namespace

bool validate_certificate_id(std::string_view id) {
    if (id.empty() || id.find_first_of("/\\%") != std::string_view::npos || id.find("..") != std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Read as unsigned: where char is signed, a UTF-8 byte such as 0xc3 would be negative and
        // count as below 0x20.
        const auto byte = static_cast<unsigned char>(id[i]);
        if (byte < 0x20 || byte == 0x7f) return false;
        // U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < id.size()) {
            // C2 alone is not refused: the no-break space, C2 A0, may stand in an id, while C2 80
            // and C2 9F may not.
            const auto next = static_cast<unsigned char>(id[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

std::string certificate_blocks(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const auto begin = text.find(kBegin, at);
        if (begin == std::string_view::npos) break;
        const auto end = text.find(kEnd, begin + kBegin.size());
        if (end == std::string_view::npos) break;
        out.append(text.substr(begin, end + kEnd.size() - begin));
        // The block is cut right after the end marker, so the line feed is added here, whether the
        // text had one or not.
        out += '\n';
        at = end + kEnd.size();
    }
    return out;
}

base::Result<std::string, std::string> certificate_text_from_pem(std::string_view pem) {
    // Only one block is decoded, so a text with a key before its certificate fails at the
    // inspection step.
    auto block = core::der::pem_decode(pem);
    if (!block) return base::Err("Failed to parse certificate: Failed to parse PEM: " + block.error().to_string());
    auto inspected = certinspect::inspect_certificate(block->der);
    if (!inspected) return base::Err(inspected.error().to_string());
    // Always coloured: the report goes to the dashboard, which turns the sequences into coloured
    // HTML, not to a terminal that NO_COLOR speaks for.
    return certinspect::render_certificate_text(*inspected, certinspect::ReportOptions{.colour = true});
}

// days_remaining is counted afresh because the summary froze it at issue; the frozen number serves
// only when not_after gives no answer.
json certificate_metadata_json(const std::optional<state::CertificateMetadata>& metadata, base::UtcTime now) {
    if (!metadata) return nullptr;
    const state::CertificateMetadata& m = *metadata;
    return json{{"algorithm", m.algorithm},
                {"days_remaining", state::days_remaining_at(m.not_after, now).value_or(m.days_remaining)},
                {"extended_key_usage", m.extended_key_usage},
                {"fingerprint_sha1", m.fingerprint_sha1},
                {"fingerprint_sha256", m.fingerprint_sha256},
                {"is_ca", m.is_ca},
                {"issued_at", base::format_rfc3339(m.issued_at)},
                {"issuer", m.issuer},
                {"issuer_cn", optional_text(m.issuer_cn)},
                {"key_algorithm", m.key_algorithm},
                {"key_size", m.key_size},
                {"key_usage", m.key_usage},
                {"not_after", m.not_after},
                {"not_before", m.not_before},
                {"san_dns", m.san_dns},
                {"serial", m.serial},
                {"subject", m.subject},
                {"subject_cn", optional_text(m.subject_cn)},
                {"validity_days", m.validity_days}};
}

boost::asio::awaitable<json> build_admin_certificate_list(const AdminContext& context) {
    engine::EngineState& engine = context.engine;
    // Only the summaries are copied under the lock; the answer is built once it is released.
    std::vector<std::pair<std::string, state::CertificateMetadata>> stored;
    {
        const auto guard = co_await engine.certificates.lock.lock_shared();
        const auto entries = engine.certificates.value->list();
        stored.reserve(entries.size());
        // An entry without a summary is not listed, and as its id does not reach `listed` either,
        // a bundle file of that name may still appear.
        for (const state::CertStoreEntry& entry : entries)
            if (entry.bundle->metadata) stored.emplace_back(entry.id, *entry.bundle->metadata);
    }
    json items = json::array();
    std::unordered_set<std::string> listed;
    listed.reserve(stored.size());
    for (const auto& [id, metadata] : stored) {
        items.push_back(list_item(id, "acme", metadata));
        listed.emplace(id);
    }
    if (const auto& state_dir = engine.settings.state_dir) {
        const auto add_file = [&items](const std::optional<fs::path>& path, std::string_view id, std::string_view source) {
            if (!path) return;
            const auto text = read_utf8_file(*path);
            if (!text) return;
            // Text without a readable certificate adds nothing, so a damaged CA or TLS file does
            // not fail the list.
            if (const auto metadata = state::extract_certificate_metadata(*text))
                items.push_back(list_item(id, source, *metadata));
        };
        add_file(ca_root_file(*state_dir, engine.settings.ca_id), "ca-root", "ca");
        add_file(*state_dir / "tls" / "server.crt", "tls-server", "tls");
        append_bundle_files(*state_dir / "certificates", listed, items);
    }
    const std::size_t total = items.size();
    co_return json{{"certificates", std::move(items)}, {"total", total}};
}

boost::asio::awaitable<http::Response> admin_list_certificates(const AdminContext& context) {
    const json list = co_await build_admin_certificate_list(context);
    co_return json_reply(200, list);
}

boost::asio::awaitable<http::Response> admin_get_certificate(const AdminContext& context, std::string id) {
    if (!validate_certificate_id(id)) co_return json_reply(400, json{{"error", kInvalidId}});
    std::optional<state::PersistentCertBundle> bundle;
    {
        // `read` fills the store's cache under a mutex of its own, so readers may share the lock.
        const auto guard = co_await context.engine.certificates.lock.lock_shared();
        // Kept in a local so that the lock ends with this block, before any file is read.
        bundle = context.engine.certificates.value->read(id);
    }
    if (bundle) {
        co_return json_reply(200, json{{"certificate_pem", bundle->certificate_pem},
                                       {"chain_pem", bundle->chain_pem},
                                       {"id", id},
                                       {"metadata", certificate_metadata_json(bundle->metadata, context.now())},
                                       {"source", "acme"}});
    }
    const auto file = find_certificate_file(context, id);
    if (!file) co_return json_reply(404, json{{"error", "Certificate not found"}, {"id", id}});
    // The summary is read from the whole text, the PEM from its blocks only. A file without a
    // certificate still answers 200, with an empty certificate_pem and null metadata.
    co_return json_reply(200, json{{"certificate_pem", certificate_blocks(file->text)},
                                   {"chain_pem", file->chain},
                                   {"id", id},
                                   {"metadata", certificate_metadata_json(state::extract_certificate_metadata(file->text),
                                                                          context.now())},
                                   {"source", file->source}});
}

boost::asio::awaitable<http::Response> admin_certificate_text(const AdminContext& context, std::string id) {
    if (!validate_certificate_id(id)) co_return http::Response::text(400, std::string(kInvalidId));
    std::optional<std::string> pem;
    {
        const auto guard = co_await context.engine.certificates.lock.lock_shared();
        if (auto bundle = context.engine.certificates.value->read(id)) pem = std::move(bundle->certificate_pem);
    }
    if (!pem) {
        auto file = find_certificate_file(context, id);
        if (!file) co_return http::Response::text(404, "Certificate not found: " + id);
        pem = std::move(file->text);
    }
    auto report = certificate_text_from_pem(*pem);
    // The certificate was found but cannot be reported on, hence 500 and not 404.
    if (!report) co_return http::Response::text(500, "Error: " + report.error());
    co_return http::Response::text(200, std::move(report).value());
}

}  // namespace drelm::acme::admin
