#pragma once
// The account store: every ACME account by its id and by its key's thumbprint, in memory, or in
// memory in front of the directory `accounts/` of the state directory, one file per account.
//
// The stores have no lock of their own: the application state keeps the one store behind a
// reader-writer lock, with `create` and `update` (which write files and change both maps) under
// the exclusive side. Lookups hand out copies. The file store writes an account's file before it
// changes its maps: an account whose file could not be written is reported to the caller and not
// kept, so the store never answers with an account a restart would not bring back.
//
// `write_file` and `commit` are those two steps apart: the file, written durably without
// touching memory (any thread, no lock needed), then the maps, under the exclusive side. A
// caller that splits them makes sure no other writer of the same account runs in between.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/state/account.hpp"
#include "acme/state/string_map.hpp"
#include "acme/state/state_error.hpp"
#include "base/file.hpp"

namespace drelm::acme::state {

class AccountStore {
public:
    virtual ~AccountStore() = default;

    // The account whose stored thumbprint is `thumbprint`.
    virtual std::optional<Account> find_by_thumbprint(std::string_view thumbprint) const = 0;
    virtual std::optional<Account> get(std::string_view id) const = 0;
    // Stores the account under its id and indexes its thumbprint, replacing earlier entries.
    virtual base::Result<Account, StateError> create(Account account) = 0;
    // Replaces the account stored under its id (or adds it). After a key change only the new
    // thumbprint finds the account.
    virtual base::Result<Account, StateError> update(Account account) = 0;
    virtual std::vector<Account> list() const = 0;
    // How many accounts are held, in all or with `status`, without copying them (the health and
    // metrics endpoints count under the read lock).
    virtual std::size_t count() const { return list().size(); }
    virtual std::size_t count_with_status(AccountStatus status) const;

    // The first step of `create` (`created`) or `update`: the account's file, written durably;
    // nothing in memory changes. A failure is logged at ERROR and returned with the texts those
    // give. The memory store writes nothing.
    virtual base::Result<void, StateError> write_file(const Account& account, bool created) const = 0;
    // The second step: the account whose file was written goes into the maps. Never fails.
    virtual Account commit(Account account, bool created) = 0;
};

class MemoryAccountStore final : public AccountStore {
public:
    std::optional<Account> find_by_thumbprint(std::string_view thumbprint) const override;
    std::optional<Account> get(std::string_view id) const override;
    // These never fail.
    base::Result<Account, StateError> create(Account account) override;
    base::Result<Account, StateError> update(Account account) override;
    std::vector<Account> list() const override;
    std::size_t count() const override { return accounts_.size(); }
    std::size_t count_with_status(AccountStatus status) const override;
    base::Result<void, StateError> write_file(const Account&, bool) const override { return base::Ok{}; }
    Account commit(Account account, bool created) override;

    std::size_t size() const { return accounts_.size(); }

private:
    StringMap<Account> accounts_;
    StringMap<std::string> by_thumbprint_;  // thumbprint -> id
};

class FileAccountStore final : public AccountStore {
public:
    std::optional<Account> find_by_thumbprint(std::string_view thumbprint) const override {
        return memory_.find_by_thumbprint(thumbprint);
    }
    std::optional<Account> get(std::string_view id) const override { return memory_.get(id); }
    // A failed write is logged at ERROR ("Failed to persist account {}: {}", "Failed to persist
    // updated account {}: {}") and returned; the maps stay as they were. An update equal to the
    // held account writes nothing.
    base::Result<Account, StateError> create(Account account) override;
    base::Result<Account, StateError> update(Account account) override;
    std::vector<Account> list() const override { return memory_.list(); }
    std::size_t count() const override { return memory_.count(); }
    std::size_t count_with_status(AccountStatus status) const override { return memory_.count_with_status(status); }
    base::Result<void, StateError> write_file(const Account& account, bool created) const override;
    Account commit(Account account, bool created) override { return memory_.commit(std::move(account), created); }

    const std::filesystem::path& dir() const { return dir_; }

private:
    FileAccountStore(std::filesystem::path dir, MemoryAccountStore memory)
        : dir_(std::move(dir)), memory_(std::move(memory)) {}
    friend base::Result<std::unique_ptr<FileAccountStore>, StateError> load_accounts_from_dir(
        const std::filesystem::path& state_dir);

    std::filesystem::path dir_;
    MemoryAccountStore memory_;
};

// Builds the file store over `<state_dir>/accounts`, creating the directory when missing: every
// "*.json" file that reads as an account is loaded under the id inside it (a later file with the
// same id wins); unreadable files are skipped with a WARN line and left in place. Fails (Io) when
// the directory cannot be created or listed.
base::Result<std::unique_ptr<FileAccountStore>, StateError> load_accounts_from_dir(
    const std::filesystem::path& state_dir);

}  // namespace drelm::acme::state
