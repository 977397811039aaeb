#pragma once
// Mode dispatch: each start of the process runs exactly one mode, the first that applies in a
// fixed order — uninstall, service installation, status, CRL regeneration, TLS renewal,
// subordinate import, subordinate request; without --state-dir the installation detection
// (maintenance menu or setup wizard); with it the server.

#include <utility>  // before any Asio header

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/server/command_line.hpp"
#include "acme/server/runtime.hpp"
#include "acme/server/server_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// The error a mode ends with; the process writes "Error: " and its text to standard error and
// exits with status 1.
class DispatchError {
public:
    explicit DispatchError(std::string message) : message_(std::move(message)) {}
    const std::string& to_string() const { return message_; }

private:
    std::string message_;
};

// The modes that the dispatcher hands over to; tests replace them.
struct Modes {
    std::function<boost::asio::awaitable<base::Result<void, server::ServerError>>(server::Cli)> start_server;

    // The real ones.
    static Modes process(server::ServerRuntime runtime);
};

// Runs the mode that `cli` selects and returns its result. A mode that this build does not have
// yet ends with an error naming it.
boost::asio::awaitable<base::Result<void, DispatchError>> dispatch_command(server::Cli cli,
                                                                           Modes modes);

}  // namespace drelm::acme::cli
