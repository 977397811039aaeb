/*
 * Turns an account into the JSON text of its file and back. Writing goes from `to_json` to
 * `write_object_file`; reading runs the field table of `read_account` over a parsed node, for one
 * text at a time. Both directions take the status texts from one table, so a status written here
 * can be read again.
 */
#include "acme/state/account.hpp"

#include <array>

#include <fmt/format.h>

#include "acme/state/record_file.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {
namespace {

constexpr std::string_view kTarget = "drelm_acme::account";
// The position in this table is the numeric value of `AccountStatus`, so the order must follow the
// enumerators: "deactivated" at index 1 is `Deactivated`.
constexpr std::array<std::string_view, 3> kStatusNames = {"valid", "deactivated", "revoked"};

json::ReadResult<AccountStatus> read_status(const json::Node& node) {
    // A text outside the table leaves through `DRELM_TRY` as an error, so the cast receives an
    // index from 0 to 2.
    return static_cast<AccountStatus>(DRELM_TRY(json::read_variant(node, kStatusNames)));
}

json::ReadResult<nlohmann::json> read_any(const json::Node& node) { return json::to_json(node); }

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    // The test is for presence, not for the value: an optional holding `false` is written as
    // false, and an empty one as null.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// `at` throws `std::out_of_range` for a number that is no enumerator, where plain indexing would
// read past the table.
std::string_view to_string(AccountStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<AccountStatus> account_status_from_string(std::string_view text) {
    const auto index = index_of_name(kStatusNames, text);
    if (!index) return std::nullopt;
    return static_cast<AccountStatus>(*index);
}

nlohmann::ordered_json to_json(const Account& account) {
    // An ordered object keeps insertion order, so the sequence of assignments below is the member
    // order in the file.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = account.id;
    out["status"] = to_string(account.status);
    out["contact"] = account.contact;
    out["terms_of_service_agreed"] = or_null(account.terms_of_service_agreed);
    out["external_account_binding"] = account.external_account_binding
                                          ? json::to_ordered(*account.external_account_binding)
                                          : nlohmann::ordered_json(nullptr);
    out["orders"] = or_null(account.orders);
    out["created_at"] = base::format_rfc3339(account.created_at);
    out["jwk_thumbprint"] = account.jwk_thumbprint;
    out["jwk"] = account.jwk ? to_json(*account.jwk) : nlohmann::ordered_json(nullptr);
    return out;
}

json::ReadResult<Account> read_account(const json::Node& node) {
    Account out;
    // Each entry ties a member name to the place in `out` that its reader fills, so `out` has to
    // exist before the table and outlive the `read_struct` call.
    const json::Field fields[] = {
        json::required("id", out.id, json::read_string),
        json::required("status", out.status, read_status),
        json::required("contact", out.contact, json::read_string_list),
        json::optional("terms_of_service_agreed", out.terms_of_service_agreed, json::read_bool),
        json::optional("external_account_binding", out.external_account_binding, read_any),
        json::optional("orders", out.orders, json::read_string),
        json::required("created_at", out.created_at, json::read_time),
        json::required("jwk_thumbprint", out.jwk_thumbprint, json::read_string),
        json::optional("jwk", out.jwk, read_jwk),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"PersistentAccount", false}, fields));
    return out;
}

base::Result<Account, StateError> parse_account_file(std::string_view text) {
    return read_record_text<Account>(text, read_account);
}

std::filesystem::path account_file_path(const std::filesystem::path& dir, std::string_view id) {
    return record_file_path(dir, id);
}

base::Result<void, StateError> write_account_file(const std::filesystem::path& dir, const Account& account) {
    // The id passed here names the file, so writing an account under an id already on disk
    // replaces that file.
    return write_object_file(dir, account.id, to_json(account), kTarget, "account");
}

}  // namespace drelm::acme::state
