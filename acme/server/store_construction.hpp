#pragma once
// The three ACME stores the server starts with. With a state directory each one is file-backed
// (one JSON file per object under `accounts/`, `orders/` and `certificates/`) and everything
// already on disk is read in before the first request; without one each is an empty in-memory
// store whose content ends with the process. A state directory that is configured but cannot
// hold a store is never traded for memory: start-up stops on the spot, before any listener.

#include <functional>
#include <memory>
#include <string>

#include "acme/server/server_config.hpp"
#include "acme/state/account_store.hpp"
#include "acme/state/cert_store.hpp"
#include "acme/state/order_store.hpp"

namespace drelm::acme::server {

// Where a stop was raised from (std::source_location is missing from the fuzz build's clang).
struct SourcePlace {
    const char* file = "";
    unsigned line = 0;
    static SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return {file, line};
    }
    const char* file_name() const { return file; }
};

// What happens to start-up when a configured state directory cannot hold a store: `message` is
// "FATAL: state_dir <dir> configured but <store> init failed: <error>". The server's stop
// (`abort_start_up`) never returns; a stop that does (a test's) makes the builder return null.
using FatalStop = std::function<void(const std::string& message, SourcePlace where)>;

// Writes the message with the place it was raised from to standard error and aborts the process
// at once, with no clean-up.
[[noreturn]] void abort_start_up(const std::string& message, SourcePlace where);

// Each logs which store it made under `drelm_acme::server`: "No state_dir configured, using
// in-memory account store" or "Using persistent file-based account store at <dir>/accounts" (and
// the same for the order and certificate stores). The file stores' own loading logs what it read
// and skipped.
std::unique_ptr<state::AccountStore> build_account_store(const AcmeServerConfig& config,
                                                         const FatalStop& stop = abort_start_up);
// Expired orders on disk are left out and their files deleted.
std::unique_ptr<state::OrderStore> build_order_store(const AcmeServerConfig& config,
                                                     const FatalStop& stop = abort_start_up);
// Bundle files at any depth under `certificates/` are read; a damaged one is skipped with a WARN
// and left in place, and of two files with one id the later listed wins.
std::unique_ptr<state::CertStore> build_certificate_store(const AcmeServerConfig& config,
                                                          const FatalStop& stop = abort_start_up);

}  // namespace drelm::acme::server
