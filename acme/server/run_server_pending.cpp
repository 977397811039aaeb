// Stands in for the server run until it is built, so that the executable links and says what is
// missing instead of starting half a server.

#include "acme/server/run_server.hpp"

namespace drelm::acme::server {

boost::asio::awaitable<base::Result<void, ServerError>> run_server(AcmeServerConfig, std::shared_ptr<db::DbStore>) {
    co_return base::Err(ServerError("the server run (stores, router and listeners) is not built yet"));
}

}  // namespace drelm::acme::server
