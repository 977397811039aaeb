#pragma once
// The read side of the REST API: the certificate list (filtered, sorted by notAfter, latest
// first, then paged; "X-Total-Count" the count before paging), one certificate, the accounts,
// the orders (newest first), and the CA certificate, which needs no key.
//
// Expiry is judged when the answer is made, from the certificate's notAfter: the stored summary
// froze its day count when the certificate was issued. A certificate is marked revoked when the
// revocation list holds its own serial.

#include <utility>  // before any Asio header

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/http/http_message.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::api {

struct CertListQuery {
    std::optional<std::uint64_t> limit{};   // absent: 50; above 500: 500
    std::optional<std::uint64_t> offset{};  // absent: 0
    std::optional<std::string> san{};       // a substring of some DNS name, letter case aside
    std::optional<bool> expired{};          // true: expired certificates too
    bool operator==(const CertListQuery&) const = default;
};

// The decoded name-value pairs of the query string, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The query's record; unknown names ignored. The error is the reason a client reads after
// "Failed to deserialize query string: ": "duplicate field `limit`", "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type",
// "provided string was not `true` or `false`".
base::Result<CertListQuery, std::string> read_cert_list_query(const QueryPairs& pairs);

inline constexpr std::uint64_t kDefaultListLimit = 50;
inline constexpr std::uint64_t kMaxListLimit = 500;

boost::asio::awaitable<http::Response> api_list_certificates(endpoints::EndpointState& state, CertListQuery query);
boost::asio::awaitable<http::Response> api_get_certificate(endpoints::EndpointState& state, std::string serial);
boost::asio::awaitable<http::Response> api_list_accounts(endpoints::EndpointState& state);
boost::asio::awaitable<http::Response> api_list_orders(endpoints::EndpointState& state);

// The cached local CA's certificate as PEM, CR LF after every line; nothing without one.
std::optional<std::string> local_ca_pem(engine::EngineState& engine);
// The signer's CA text when it has one, else the cached local CA's certificate as PEM (CR LF
// lines); nothing when there is neither.
std::optional<std::string> current_ca_pem(endpoints::EndpointState& state);
http::Response api_ca_certificate(endpoints::EndpointState& state);
http::Response api_ca_chain(endpoints::EndpointState& state);

}  // namespace drelm::acme::api
