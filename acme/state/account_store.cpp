/*
 * Holds accounts in a map by id, with a second map from thumbprint to id, and backs them with a
 * directory of files. The file store answers lookups from its memory store; a change goes to disk
 * first and reaches memory after the write succeeded. At start-up `load_accounts_from_dir` fills a
 * bare memory store from the files and then wraps it in the file store.
 */
#include "acme/state/account_store.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "acme/state/record_file.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {
namespace {
constexpr std::string_view kTarget = "drelm_acme::account";
}  // namespace

// ---- memory ----

std::optional<Account> MemoryAccountStore::find_by_thumbprint(std::string_view thumbprint) const {
    // The index gives an id, and `get` then copies the account out of the main map, so an id
    // without an account also ends as nullopt.
    const auto index = by_thumbprint_.find(thumbprint);
    if (index == by_thumbprint_.end()) return std::nullopt;
    return get(index->second);
}

std::optional<Account> MemoryAccountStore::get(std::string_view id) const {
    const auto it = accounts_.find(id);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

base::Result<Account, StateError> MemoryAccountStore::create(Account account) {
    // The map takes a copy because `account` is still needed for the index entry and the return
    // value.
    accounts_.insert_or_assign(account.id, account);
    by_thumbprint_.insert_or_assign(account.jwk_thumbprint, account.id);
    return account;
}

base::Result<Account, StateError> MemoryAccountStore::update(Account account) {
    const auto it = accounts_.find(account.id);
    // `create` adds or overwrites index entries but removes none, so the entry of a replaced key
    // has to go first, while the old account is still in the map to name it.
    if (it != accounts_.end() && it->second.jwk_thumbprint != account.jwk_thumbprint) {
        const auto old = by_thumbprint_.find(it->second.jwk_thumbprint);
        // The entry is erased only while it points to this account. If account b has since been
        // stored under the same thumbprint, the entry belongs to b and stays.
        if (old != by_thumbprint_.end() && old->second == account.id) by_thumbprint_.erase(old);
    }
    return create(std::move(account));
}

Account MemoryAccountStore::commit(Account account, bool created) {
    auto kept = created ? create(std::move(account)) : update(std::move(account));
    return std::move(kept).value();  // the memory store cannot fail
}

std::vector<Account> MemoryAccountStore::list() const {
    std::vector<Account> out;
    out.reserve(accounts_.size());
    for (const auto& [id, account] : accounts_) out.push_back(account);
    return out;
}

std::size_t MemoryAccountStore::count_with_status(AccountStatus status) const {
    return static_cast<std::size_t>(std::count_if(accounts_.begin(), accounts_.end(),
                                                  [status](const auto& entry) { return entry.second.status == status; }));
}

std::size_t AccountStore::count_with_status(AccountStatus status) const {
    // The fallback for stores that do not override it: it copies the whole list in order to count.
    const std::vector<Account> accounts = list();
    return static_cast<std::size_t>(std::count_if(accounts.begin(), accounts.end(),
                                                  [status](const Account& account) { return account.status == status; }));
}

// ---- files ----

base::Result<void, StateError> FileAccountStore::write_file(const Account& account, bool created) const {
    const std::string_view failure_message =
        created ? "Failed to persist account {}: {}" : "Failed to persist updated account {}: {}";
    // Both texts take the account id first and the error second.
    return persist_record(account.id, [&] { return write_account_file(dir_, account); }, kTarget, failure_message);
}

base::Result<Account, StateError> FileAccountStore::create(Account account) {
    // A failed write returns here, before `memory_` is touched.
    DRELM_TRY_VOID(write_file(account, true));
    return memory_.create(std::move(account));
}

base::Result<Account, StateError> FileAccountStore::update(Account account) {
    // Memory holds what the account's file holds: an update that changes nothing has nothing to
    // write.
    if (const std::optional<Account> held = memory_.get(account.id); held && *held == account) return account;
    DRELM_TRY_VOID(write_file(account, false));
    return memory_.update(std::move(account));
}

base::Result<std::unique_ptr<FileAccountStore>, StateError> load_accounts_from_dir(
    const std::filesystem::path& state_dir) {
    const std::filesystem::path dir = state_dir / "accounts";
    DRELM_TRY_VOID(create_record_directory(dir));
    // Loading into the memory store writes nothing, so reading the files does not rewrite them.
    MemoryAccountStore memory;
    const auto listed = for_each_json_entry(dir, [&](const std::filesystem::path& path) {
        auto account = read_record_file<Account>(path, read_account);
        if (!account) {
            base::log::warn(kTarget, fmt::format("Failed to load account from {}: {}", path.native(),
                                                 account.error().to_string()));
            // This leaves the callback for one file; the walk goes on with the next.
            return;
        }
        base::log::debug(kTarget, fmt::format("Loaded account {} from {}", account->id, path.native()));
        (void)memory.create(std::move(account).value());  // the memory store cannot fail
    });
    if (!listed) return base::Err(StateError::from_file(listed.error()));
    // The number is of distinct ids, not of files: two files with the same id count as one.
    base::log::info(kTarget, fmt::format("Loaded {} accounts from persistent storage", memory.size()));
    // The constructor is private, which rules out `std::make_unique`; this function may call it as
    // a friend.
    return std::unique_ptr<FileAccountStore>(new FileAccountStore(dir, std::move(memory)));
}

}  // namespace drelm::acme::state
