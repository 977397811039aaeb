#include "acme/server/store_construction.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

#include "acme/engine/utf8_text.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"

namespace drelm::acme::server {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server";

// A path in a message: bytes that are not UTF-8 become U+FFFD.
std::string shown(const fs::path& path) { return engine::utf8_lossy(base::as_bytes(path.native())); }

void stop_start_up(const FatalStop& stop, const fs::path& state_dir, std::string_view store,
                   const state::StateError& error, std::source_location where = std::source_location::current()) {
    stop(fmt::format("FATAL: state_dir {} configured but {} init failed: {}", shown(state_dir), store,
                     error.to_string()),
         where);
}

}  // namespace

void abort_start_up(const std::string& message, std::source_location where) {
    const std::string_view file = where.file_name();
    const auto slash = file.rfind('/');
    std::fprintf(stderr, "%s\n  at %.*s:%u\n", message.c_str(),
                 static_cast<int>(slash == std::string_view::npos ? file.size() : file.size() - slash - 1),
                 slash == std::string_view::npos ? file.data() : file.data() + slash + 1,
                 static_cast<unsigned>(where.line()));
    std::fflush(stderr);
    std::abort();
}

std::unique_ptr<state::AccountStore> build_account_store(const AcmeServerConfig& config, const FatalStop& stop) {
    if (!config.state_dir) {
        log::info(kTarget, std::string_view("No state_dir configured, using in-memory account store"));
        return std::make_unique<state::MemoryAccountStore>();
    }
    auto store = state::load_accounts_from_dir(*config.state_dir);
    if (!store) {
        stop_start_up(stop, *config.state_dir, "FileAccountStore", store.error());
        return nullptr;
    }
    log::info(kTarget, "Using persistent file-based account store at {}", shown((*store)->dir()));
    return std::move(store).value();
}

std::unique_ptr<state::OrderStore> build_order_store(const AcmeServerConfig& config, const FatalStop& stop) {
    if (!config.state_dir) {
        log::info(kTarget, std::string_view("No state_dir configured, using in-memory order store"));
        return std::make_unique<state::MemoryOrderStore>();
    }
    auto store = state::FileOrderStore::open(*config.state_dir);
    if (!store) {
        stop_start_up(stop, *config.state_dir, "FileOrderStore", store.error());
        return nullptr;
    }
    log::info(kTarget, "Using persistent file-based order store at {}", shown((*store)->dir()));
    return std::move(store).value();
}

std::unique_ptr<state::CertStore> build_certificate_store(const AcmeServerConfig& config, const FatalStop& stop) {
    if (!config.state_dir) {
        log::info(kTarget, std::string_view("No state_dir configured, using in-memory certificate store"));
        return std::make_unique<state::MemoryCertStore>();
    }
    auto store = state::FileCertStore::open(*config.state_dir / "certificates");
    if (!store) {
        stop_start_up(stop, *config.state_dir, "FileCertStore", store.error());
        return nullptr;
    }
    log::info(kTarget, "Using persistent file-based certificate store at {}", shown((*store)->dir()));
    return std::move(store).value();
}

}  // namespace drelm::acme::server
