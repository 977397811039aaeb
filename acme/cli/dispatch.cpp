#include "acme/cli/dispatch.hpp"

#include <string_view>

#include <fmt/format.h>

#include "acme/cli/crl_command.hpp"
#include "acme/cli/status_command.hpp"
#include "acme/cli/subordinate_import.hpp"
#include "acme/cli/subordinate_request.hpp"
#include "acme/cli/tls_renewal.hpp"
#include "acme/server/start_server.hpp"

namespace drelm::acme::cli {

namespace {

// A mode of the command line whose code is not part of this build yet.
base::Result<void, DispatchError> not_built(std::string_view mode) {
    return base::Err(DispatchError(fmt::format("{} is not available in this build yet", mode)));
}

}  // namespace

Modes Modes::process(server::ServerRuntime runtime) {
    return Modes{.start_server = [runtime](server::Cli cli) { return server::start_server(std::move(cli), runtime); }};
}

boost::asio::awaitable<base::Result<void, DispatchError>> dispatch_command(server::Cli cli, Modes modes) {
    if (cli.uninstall) co_return not_built("Uninstallation (--uninstall)");
    if (cli.install_service) co_return not_built("Service installation (--install-service)");
    if (cli.status) co_return show_status(cli);
    if (cli.update_crl) co_return update_crl(cli);
    if (cli.renew_tls) co_return renew_tls_certificate(cli);
    if (cli.import_cert) co_return import_subordinate_cert(cli, *cli.import_cert, cli.import_chain);
    if (cli.generate_subordinate_csr) co_return generate_subordinate_csr(cli);
    if (!cli.state_dir) co_return not_built("Installation detection, the setup wizard and the maintenance menu (no --state-dir)");

    auto started = co_await modes.start_server(std::move(cli));
    if (!started) co_return base::Err(DispatchError(started.error().to_string()));
    co_return base::Result<void, DispatchError>{};
}

}  // namespace drelm::acme::cli
