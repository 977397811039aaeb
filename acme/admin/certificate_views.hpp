#pragma once
// The admin views of certificates: a list of every certificate the server knows of (the store's
// bundles, the CA root, the server's TLS certificate and the newest bundle files of the state
// directory), the detail of one (PEM texts and summary) and its text report with the report's
// colour sequences. Read-only, behind the admin access layer.
//
// Ids name a store entry, "ca-root" (ca/root.crt, else <ca_id>/ca.crt), "tls-server"
// (tls/server.crt with tls/server-chain.crt) or a file certs/<id>.crt, else certs/<id>.pem. An id
// with "/", "\", "..", "%" or a control character is refused before anything is looked up. Files
// are read only after the store's lock is released. From a file only its CERTIFICATE blocks are
// sent, so the private key of a combined .pem never leaves the server.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acme/admin/admin_context.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/certificate_metadata.hpp"
#include "base/result.hpp"

namespace drelm::acme::admin {

// The most bundle files of the state directory one list reads, newest first.
inline constexpr std::size_t kListedBundleFiles = 200;

// GET /admin/api/certs: {"certificates": [...], "total": n}.
boost::asio::awaitable<http::Response> admin_list_certificates(const AdminContext& context);
// The list object itself. The store's entries come first (shared lock), then "ca-root",
// "tls-server", then the bundle files newest first; a file whose id the store listed is
// skipped, though it still counts towards the 200. INFO "Admin cert listing capped at 200 of N
// on-disk certificates" when there were more.
boost::asio::awaitable<nlohmann::json> build_admin_certificate_list(const AdminContext& context);

// GET /admin/api/certs/:id: {certificate_pem, chain_pem, id, metadata, source}; 400
// {"error": "Invalid certificate ID"}, 404 {"error": "Certificate not found", "id": id}.
boost::asio::awaitable<http::Response> admin_get_certificate(const AdminContext& context, std::string id);

// GET /admin/api/certs/:id/text: the report as "text/plain; charset=utf-8"; 400 "Invalid
// certificate ID", 404 "Certificate not found: <id>", 500 "Error: <why>".
boost::asio::awaitable<http::Response> admin_certificate_text(const AdminContext& context, std::string id);

// Whether `id` may name a certificate (see above).
bool validate_certificate_id(std::string_view id);

// The report of the first PEM block of `pem` (any label), with the process's colour decision;
// else "Failed to parse certificate: ..." and the reason.
base::Result<std::string, std::string> certificate_text_from_pem(std::string_view pem);

// Null without a summary; else its 19 members, days_remaining counted from not_after at `now`.
nlohmann::json certificate_metadata_json(const std::optional<state::CertificateMetadata>& metadata, base::UtcTime now);

// The "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" blocks of `text`, each as
// written and ended by a line feed; nothing else of the text.
std::string certificate_blocks(std::string_view text);

}  // namespace drelm::acme::admin
