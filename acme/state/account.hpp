#pragma once
// ACME accounts (RFC 8555 section 7.1.2) as the server keeps them, and the account file
// `accounts/<id>.json` that holds one of them.
//
// The account file has the nine fields of the record under their own names, in declaration
// order, every member always written (absent values as null).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "acme/state/jwk.hpp"
#include "acme/state/state_error.hpp"
#include "base/file.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::state {

enum class AccountStatus : std::uint8_t { Valid, Deactivated, Revoked };

// "valid", "deactivated", "revoked".
std::string_view to_string(AccountStatus status);
std::optional<AccountStatus> account_status_from_string(std::string_view text);

struct Account {
    std::string id;  // UUID version 4, lower-case hyphenated; also the name of the account's file
    AccountStatus status = AccountStatus::Valid;
    std::vector<std::string> contact;
    std::optional<bool> terms_of_service_agreed;
    // As received; objects keep their members sorted by name.
    std::optional<nlohmann::json> external_account_binding;
    std::optional<std::string> orders;  // the orders URL, when one is recorded
    base::UtcTime created_at;
    // The RFC 7638 thumbprint of `jwk`, as the engine computed it; the stores index it as given.
    std::string jwk_thumbprint;
    std::optional<Jwk> jwk;

    bool operator==(const Account&) const = default;
};

// The account file holds exactly the fields of `Account`.
using PersistentAccount = Account;

nlohmann::ordered_json to_json(const Account& account);
json::ReadResult<Account> read_account(const json::Node& node);
// The text of one account file; the error (Damaged) names the fault and its line and column.
base::Result<Account, StateError> parse_account_file(std::string_view text);

std::filesystem::path account_file_path(const std::filesystem::path& dir, std::string_view id);
// Writes the account's file into `dir`, replacing an older one in one step. Logs DEBUG
// "Saved account {} to {}" on success; failures are returned, not logged.
base::Result<void, StateError> write_account_file(const std::filesystem::path& dir, const Account& account);

}  // namespace drelm::acme::state
