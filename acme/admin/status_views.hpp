#pragma once
// The admin views of the server as a whole: GET /admin/api/status (program, store counts and the
// effective configuration) and GET /admin/api/ca (the signing CA: its kind, serial counter and
// the summaries of the signing and root certificates). Neither answers an error of its own: a
// file that is missing, unreadable or not a certificate only leaves its value at the default.

#include <utility>  // before any Asio header

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acme/admin/admin_context.hpp"
#include "acme/http/http_message.hpp"
#include "acme/state/certificate_metadata.hpp"

namespace drelm::acme::admin {

// Holds the account, order and certificate stores' read locks, in that order, while it counts.
boost::asio::awaitable<http::Response> admin_status(const AdminContext& context);

// Takes no lock; reads the CA files of the state directory, or the external signer's cached
// CA certificate.
http::Response admin_ca_overview(const AdminContext& context);

// The sixteen-member summary of one certificate (absent common names as null), days_remaining
// counted from not_after at `now`.
nlohmann::json certificate_overview_json(const state::CertificateMetadata& metadata, base::UtcTime now);

}  // namespace drelm::acme::admin
