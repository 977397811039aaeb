#pragma once
// The API keys with which scripts and monitoring systems call the REST API, `/health` and
// `/metrics`. The server never keeps a key itself, only the HMAC-SHA256 of the whole key text
// under the store secret; a record names the key, its scope and when it was made and last used.
//
// Two files in the state directory hold the store:
//   - `api-key-secret`: the secret, raw bytes (32 or more), mode 0600; made on first start;
//   - `api-keys.json`: a JSON array of records, written by operators (there is no command for it)
//     and rewritten whole by the server after successful validations, to record `last_used`.
// Both are read only at start-up. While the server runs the records in memory are authoritative:
// a record added to or removed from the file takes effect at the next start. The server never
// overwrites a file that changed on disk since it last read or wrote it (an operator's edit, a
// removed key): it warns once and keeps `last_used` in memory only until the restart.
//
// A record in the file:
//   {"id": "k1", "name": "monitoring", "scope": "read", "hash": "<64 hex digits>",
//    "created_at": "2024-01-01T00:00:00Z", "last_used": null}
// `hash` is HMAC-SHA256(secret, key text) in hexadecimal of either case; `scope` is "read",
// "enroll" or "admin"; `last_used` may be missing or null. A member given twice is an error;
// members not named here are ignored. One bad record makes the whole file unusable.
//
// Nothing here stops the server: an unreadable or damaged key file gives an empty store; a
// secret file under 32 bytes is replaced by a new secret; a secret file that exists but cannot be
// read is left alone, and a random secret serves the run (no key validates); each with a WARN.

#include <utility>  // before any Asio header

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acme/state/async_rw_lock.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace drelm::acme::state {

// Permission levels, lowest first; a requirement is met by any scope that ranks at or above it.
enum class ApiKeyScope : std::uint8_t { Read, Enroll, Admin };

// "read", "enroll", "admin": the display text and the JSON form.
std::string_view to_string(ApiKeyScope scope);
std::optional<ApiKeyScope> api_key_scope_from_string(std::string_view text);
inline bool scope_meets(ApiKeyScope held, ApiKeyScope required) { return held >= required; }

struct ApiKey {
    std::string id;  // unique within the store
    std::string name;
    ApiKeyScope scope = ApiKeyScope::Read;
    std::string hash;  // hexadecimal HMAC-SHA256 of the key text under the store secret
    base::UtcTime created_at;
    std::optional<base::UtcTime> last_used;  // the last successful validation

    bool operator==(const ApiKey&) const = default;
};

// Every key begins with this; anything else is refused before any record is looked at.
inline constexpr std::string_view kApiKeyPrefix = "drelm_";

// The members in declaration order; times as RFC 3339 with "Z", `last_used` null when unset.
nlohmann::ordered_json to_json(const ApiKey& key);
// The records of an `api-keys.json` text, in file order; the error describes the first fault
// with its line and column.
base::Result<std::vector<ApiKey>, std::string> parse_api_keys(std::string_view text);

// Lower-case hexadecimal of HMAC-SHA256(secret, key): the `hash` a record must hold for `key`.
std::string api_key_digest(base::ByteView secret, std::string_view key);

// Makes a 32-byte secret and writes it to `file` (mode 0600, replacing any earlier file). INFO
// "Generated new API key HMAC secret"; when the write fails, WARN "Failed to write
// api-key-secret: {}", and the secret serves this run only.
base::SecretBytes generate_api_key_secret(const std::filesystem::path& file);

class ApiKeyStore {
public:
    using Records = std::map<std::string, ApiKey, std::less<>>;
    // Runs blocking work (the key file's rewrite) where it may block, and resumes the caller
    // when it is done: in the server, on the blocking pool. Empty: on the calling thread.
    using Offload = std::function<boost::asio::awaitable<void>(std::function<void()> work)>;

    // The store of a state directory, secret and records read (or the secret made) as the file
    // comment says; INFO "Loaded {} API keys from disk" when `api-keys.json` was read. Without a
    // state directory: a random secret, no records and no file, so that no key ever validates;
    // nothing is read, written or logged. Never fails.
    static std::shared_ptr<ApiKeyStore> load(const std::optional<std::filesystem::path>& state_dir);

    // A store over the given secret and records; with `keys_file`, validations rewrite it, as long
    // as it holds what it held when the store was made.
    ApiKeyStore(base::SecretBytes secret, std::optional<std::filesystem::path> keys_file, Records records);
    ApiKeyStore(const ApiKeyStore&) = delete;
    ApiKeyStore& operator=(const ApiKeyStore&) = delete;

    // The record whose hash is the presented key's digest, as it was before this use; none for
    // a key without the prefix (no lock taken, no record looked at) or one that matches nothing.
    // The digest is compared in constant time with every record's hash. On a match the record's
    // `last_used` becomes now and, with a key file, the file is rewritten through `offload`
    // before the call returns. Validations that wait for a rewrite under way are merged: the next
    // rewrite writes the newest records for all of them at once. A failed rewrite is logged at
    // WARN ("Failed to write api-keys.json.tmp: {}", "Failed to rename api-keys.json.tmp: {}") and
    // does not change the outcome; memory keeps the new `last_used`. A file that changed on disk
    // is not written: WARN "api-keys.json changed on disk; not overwriting it until restart", once.
    boost::asio::awaitable<std::optional<ApiKey>> validate(std::string presented, const Offload& offload = {});

    // A copy of every record.
    boost::asio::awaitable<std::vector<ApiKey>> records();

    const std::optional<std::filesystem::path>& keys_file() const { return keys_file_; }
    // How many times the key file has been rewritten by this store.
    std::uint64_t rewrites() const;

private:
    // The file text of the records after one use, and which use it follows.
    struct Snapshot {
        std::string text;
        std::uint64_t generation = 0;
    };
    // Blocking: writes the newest snapshot unless the use `generation` is already in the file.
    void write(std::uint64_t generation);
    // Under `write_mutex_`: whether the file still holds what the store last read or wrote.
    bool file_unchanged();

    const base::SecretBytes secret_;  // read without a lock: never changes after construction
    const std::optional<std::filesystem::path> keys_file_;
    AsyncRwLocked<Records> records_;
    std::uint64_t generation_ = 0;  // uses recorded so far; under the records' lock

    // The newest snapshot, replaced after every use.
    std::mutex latest_mutex_;
    Snapshot latest_;

    // Rewrites run one at a time; one whose use is already in the file is dropped.
    mutable std::mutex write_mutex_;
    std::uint64_t written_generation_ = 0;
    std::uint64_t rewrites_ = 0;
    // The file's text when the store last read or wrote it; nothing when there was no file.
    std::optional<std::string> known_text_;
    bool changed_on_disk_ = false;  // set once; no rewrite after it
};

}  // namespace drelm::acme::state
