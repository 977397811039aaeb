#pragma once
// Mode dispatch: each start of the process runs exactly one mode, the first that applies in a
// fixed order — the backup command, uninstall, service installation, status, CRL regeneration, TLS renewal,
// subordinate import, subordinate request; without --state-dir the installation detection
// (maintenance menu or setup wizard); with it the server.

#include <utility>  // before any Asio header

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/server/command_line.hpp"
#include "acme/server/runtime.hpp"
#include "acme/server/server_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// The error a mode ends with; the process writes "Error: " and its debug text to standard error
// and exits with status 1. A command's own message shows in its debug text in double quotes, with
// quotes, backslashes and control characters escaped; an error of another layer (I/O, key store,
// certificates, server start-up) is carried with its own text.
class DispatchError {
public:
    // An error of another layer, carried unchanged.
    explicit DispatchError(std::string text) : text_(std::move(text)) {}
    // A command's own message.
    static DispatchError message(std::string text) {
        DispatchError error(std::move(text));
        error.quoted_ = true;
        return error;
    }

    const std::string& to_string() const { return text_; }
    std::string debug_text() const;

private:
    std::string text_;
    bool quoted_ = false;
};

// `text` in double quotes, each quote and backslash preceded by a backslash, control characters
// as escapes (a line feed as \n).
std::string quoted_message(std::string_view text);

// The modes that the dispatcher hands over to; tests replace them.
struct Modes {
    std::function<boost::asio::awaitable<base::Result<void, server::ServerError>>(server::Cli)> start_server;
    // The setup interview, when no state directory is given and no installation is found; its
    // error is a message of its own.
    std::function<boost::asio::awaitable<base::Result<void, std::string>>(server::Cli)> run_setup_wizard;

    // The real ones.
    static Modes process(server::ServerRuntime runtime);
};

// Runs the mode that `cli` selects and returns its result. A mode that this build does not have
// yet ends with an error naming it.
boost::asio::awaitable<base::Result<void, DispatchError>> dispatch_command(server::Cli cli,
                                                                           Modes modes);

}  // namespace drelm::acme::cli
