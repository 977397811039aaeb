/*
 * Builds the account, order and certificate stores, each through the one template build_store,
 * which picks the memory or the file variant by whether state_dir is set. A failed open goes
 * through stop_start_up to the caller's FatalStop, by default abort_start_up, which prints and
 * aborts. The place travels along as an argument, so the printed line points into this file and
 * not at the code that prints it.
 */
#include "acme/server/store_construction.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

#include "base/utf8_text.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"

namespace drelm::acme::server {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server";

// A path in a message: bytes that are not UTF-8 become U+FFFD.
std::string shown(const fs::path& path) { return base::utf8_lossy(base::as_bytes(path.native())); }

// Only formats and forwards. It can return, since a FatalStop may, so the caller still has to
// leave its own function afterwards.
void stop_start_up(const FatalStop& stop, const fs::path& state_dir, std::string_view store,
                   const state::StateError& error, SourcePlace where) {
    stop(fmt::format("FATAL: state_dir {} configured but {} init failed: {}", shown(state_dir), store,
                     error.to_string()),
         where);
}

// The in-memory store without a state directory; else the file store `open` makes of it, or the
// stop when it cannot.
template <typename Store, typename MemoryStore, typename Open>
std::unique_ptr<Store> build_store(const AcmeServerConfig& config, const FatalStop& stop, std::string_view kind,
                                   std::string_view file_store, const Open& open,
                                   SourcePlace where = SourcePlace::current()) {
    if (!config.state_dir) {
        log::info(kTarget, "No state_dir configured, using in-memory {} store", kind);
        return std::make_unique<MemoryStore>();
    }
    auto store = open(*config.state_dir);
    // The error branch must end in a return: below it the result is dereferenced, which needs a
    // value.
    if (!store) {
        stop_start_up(stop, *config.state_dir, file_store, store.error(), where);
        return nullptr;
    }
    // Logs the store's own directory, not state_dir, and does so before the next line moves the
    // store out of the result.
    log::info(kTarget, "Using persistent file-based {} store at {}", kind, shown((*store)->dir()));
    return std::move(store).value();
}

}  // namespace

void abort_start_up(const std::string& message, SourcePlace where) {
    const std::string_view file = where.file_name();
    // For "acme/server/store_construction.cpp" the last '/' is at 11, so the name starts at 12.
    // Without a '/', npos + 1 wraps to 0.
    const std::string_view name = file.substr(file.rfind('/') + 1);  // the whole text when there is no '/'
    fmt::print(stderr, "{}\n  at {}:{}\n", message, name, where.line);
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

std::unique_ptr<state::AccountStore> build_account_store(const AcmeServerConfig& config, const FatalStop& stop) {
    return build_store<state::AccountStore, state::MemoryAccountStore>(
        config, stop, "account", "FileAccountStore", [](const fs::path& dir) { return state::load_accounts_from_dir(dir); });
}

std::unique_ptr<state::OrderStore> build_order_store(const AcmeServerConfig& config, const FatalStop& stop) {
    return build_store<state::OrderStore, state::MemoryOrderStore>(
        config, stop, "order", "FileOrderStore", [](const fs::path& dir) { return state::FileOrderStore::open(dir); });
}

// Here the "certificates" part is added before the open, while the other two builders pass the
// state directory itself. A failure message still names the state directory.
std::unique_ptr<state::CertStore> build_certificate_store(const AcmeServerConfig& config, const FatalStop& stop) {
    return build_store<state::CertStore, state::MemoryCertStore>(
        config, stop, "certificate", "FileCertStore",
        [](const fs::path& dir) { return state::FileCertStore::open(dir / "certificates"); });
}

}  // namespace drelm::acme::server
