/*
 * Checks presented API keys against stored HMAC-SHA256 digests and records when each was last
 * used. `load` obtains the secret and the records, and the constructor keeps the file's text for
 * later comparison. `validate` searches under the read lock, stamps the match under the write
 * lock, leaves a numbered snapshot of the list and calls `write` once the records are unlocked.
 * `write` skips snapshots already on disk and stops for good when the file no longer holds the
 * text the store knows.
 */
#include "acme/state/api_key_store.hpp"

#include <sys/stat.h>

#include <array>
#include <span>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "acme/state/json_record.hpp"
#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "drelm_acme::server::api_keys";
// Both the length of a new secret and the least length accepted from the file.
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kMacSize = 32;
// Scopes are cast to and from the index in this table, so its order must follow the enumerators of
// `ApiKeyScope`.
constexpr std::array<std::string_view, 3> kScopeNames{"read", "enroll", "admin"};

using Mac = std::array<std::uint8_t, kMacSize>;

// None only when OpenSSL cannot compute it (out of memory): no key matches then.
std::optional<Mac> hmac_sha256(base::ByteView secret, std::string_view key) {
    Mac mac{};
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                  reinterpret_cast<const unsigned char*>(key.data()), key.size(), mac.data(), mac.size(),
                  &length) == nullptr ||
        length != kMacSize) {
        base::log::error(kTarget, "HMAC-SHA256 computation failed");
        return std::nullopt;
    }
    return mac;
}

// False on any failure of `stat`, not just for a missing file; a symbolic link with no target also
// counts as absent.
bool path_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

json::ReadResult<ApiKeyScope> read_scope(const json::Node& node) {
    const std::size_t index = DRELM_TRY(json::read_variant(node, kScopeNames));
    return static_cast<ApiKeyScope>(index);
}

json::ReadResult<ApiKey> read_api_key(const json::Node& node) {
    ApiKey key;
    const json::Field fields[] = {
        json::required("id", key.id, json::read_string),
        json::required("name", key.name, json::read_string),
        json::required("scope", key.scope, read_scope),
        json::required("hash", key.hash, json::read_string),
        json::required("created_at", key.created_at, json::read_time),
        json::optional("last_used", key.last_used, json::read_time),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"ApiKey", false}, fields));
    return key;
}

json::ReadResult<std::vector<ApiKey>> read_api_key_list(const json::Node& node) {
    return json::read_list(node, read_api_key);
}

base::SecretBytes random_secret() {
    base::SecretBytes secret(kSecretSize);
    base::fill_random_or_exit(secret.span());
    return secret;
}

// A missing file leads to a new secret that is written, an unreadable one to a secret for this
// run, and a short one to replacement: 31 bytes are replaced, while 32 or more are used whole.
base::SecretBytes load_secret(const fs::path& file) {
    if (!path_exists(file)) return generate_api_key_secret(file);
    auto secret = base::read_secret_file(file);
    if (!secret) {
        // The operator's secret stays where it is: a new one would make every record useless
        // for good, where fixing the file's permissions brings them all back.
        base::log::warn(kTarget, fmt::format("Failed to read api-key-secret: {}; API keys will not validate",
                                             secret.error().detail));
        // Nothing is written here, and digests stored under the operator's secret will not match
        // this one.
        return random_secret();
    }
    if (secret->size() < kSecretSize) {
        base::log::warn(kTarget, "api-key-secret is missing or too short, regenerating (existing keys will be invalid)");
        return generate_api_key_secret(file);
    }
    return std::move(secret).value();
}

// Every failure ends in an empty set and a warning, not in an error. With no records `validate`
// finds no match and returns before it would write, so it does not replace a damaged file with an
// empty list.
ApiKeyStore::Records load_records(const fs::path& file) {
    if (!path_exists(file)) return {};
    auto text = base::read_file(file);
    // Bad encoding is turned into a read error so that it takes the same path as a failed read.
    if (text && !base::is_valid_utf8(*text)) {
        text = base::Err(base::FileError{base::FileErrorKind::Io, file, "stream did not contain valid UTF-8"});
    }
    if (!text) {
        base::log::warn(kTarget, fmt::format("Failed to read api-keys.json: {}", text.error().detail));
        return {};
    }
    auto keys = parse_api_keys(*text);
    if (!keys) {
        base::log::warn(kTarget, fmt::format("Failed to parse api-keys.json: {}", keys.error()));
        return {};
    }
    ApiKeyStore::Records records;
    for (ApiKey& key : *keys) {
        // The id is copied first because the record, its own id included, is moved into the map. A
        // later record with the same id replaces an earlier one.
        std::string id = key.id;
        records.insert_or_assign(std::move(id), std::move(key));
    }
    base::log::info(kTarget, fmt::format("Loaded {} API keys from disk", records.size()));
    return records;
}

// True when `hash` is the hexadecimal of exactly `mac`, compared without an early exit.
bool hash_matches(std::string_view hash, const Mac& mac) {
    auto stored = base::hex_decode(hash);
    // Text that is not hexadecimal, or not 64 digits long, cannot match. This also covers an empty
    // hash.
    if (!stored || stored->size() != kMacSize) return false;
    return base::constant_time_equal(base::ByteView(*stored), base::ByteView(mac));
}

}  // namespace

// The index is not checked, so `scope` must be one of the three enumerators.
std::string_view to_string(ApiKeyScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

std::optional<ApiKeyScope> api_key_scope_from_string(std::string_view text) {
    for (std::size_t i = 0; i < kScopeNames.size(); ++i)
        if (kScopeNames[i] == text) return static_cast<ApiKeyScope>(i);
    return std::nullopt;
}

nlohmann::ordered_json to_json(const ApiKey& key) {
    nlohmann::ordered_json out;
    out["id"] = key.id;
    out["name"] = key.name;
    out["scope"] = to_string(key.scope);
    out["hash"] = key.hash;
    out["created_at"] = base::format_rfc3339(key.created_at);
    out["last_used"] = key.last_used ? nlohmann::ordered_json(base::format_rfc3339(*key.last_used)) : nullptr;
    return out;
}

base::Result<std::vector<ApiKey>, std::string> parse_api_keys(std::string_view text) {
    return json::read_document<std::vector<ApiKey>>(text, read_api_key_list);
}

std::string api_key_digest(base::ByteView secret, std::string_view key) {
    const std::optional<Mac> mac = hmac_sha256(secret, key);
    // An empty string stands for a failed computation; `hash_matches` refuses it as a stored hash,
    // since it does not decode to 32 bytes.
    return mac ? base::hex_encode(base::ByteView(*mac)) : std::string();
}

base::SecretBytes generate_api_key_secret(const fs::path& file) {
    base::SecretBytes secret(kSecretSize);
    base::fill_random_or_exit(secret.span());
    auto written = base::write_file_atomically(file, secret.view(), {.mode = base::kSensitiveFileMode});
    // A failed write is not fatal: the secret is returned and used, but a later start will not
    // find it on disk.
    if (!written) {
        base::log::warn(kTarget, fmt::format("Failed to write api-key-secret: {}", written.error().detail));
        return secret;
    }
    base::log::info(kTarget, "Generated new API key HMAC secret");
    return secret;
}

std::shared_ptr<ApiKeyStore> ApiKeyStore::load(const std::optional<fs::path>& state_dir) {
    // Without a state directory there are no records and no file, so nothing is read or written.
    if (!state_dir) return std::make_shared<ApiKeyStore>(random_secret(), std::nullopt, Records{});
    base::SecretBytes secret = load_secret(*state_dir / "api-key-secret");
    const fs::path keys_file = *state_dir / "api-keys.json";
    Records records = load_records(keys_file);
    return std::make_shared<ApiKeyStore>(std::move(secret), keys_file, std::move(records));
}

ApiKeyStore::ApiKeyStore(base::SecretBytes secret, std::optional<fs::path> keys_file, Records records)
    : secret_(std::move(secret)), keys_file_(std::move(keys_file)), records_(std::move(records)) {
    if (keys_file_ && path_exists(*keys_file_)) {
        auto text = base::read_file(*keys_file_);
        // A file that cannot be read now counts as changed: nothing overwrites it.
        known_text_ = text ? std::move(text).value() : std::string("\0unreadable", 11);
    }
}

// `presented` is taken by value, so the coroutine owns the bytes it wipes. `offload` is a
// reference used after suspension points, so the caller must keep it alive until the coroutine
// ends.
boost::asio::awaitable<std::optional<ApiKey>> ApiKeyStore::validate(std::string presented, const Offload& offload) {
    if (!presented.starts_with(kApiKeyPrefix)) co_return std::nullopt;
    base::WipeOnExit wipe_presented(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(presented.data()),
                                                            presented.size()));
    // The digest covers the whole presented text, prefix included, so a stored hash must be made
    // from the full key too.
    const std::optional<Mac> mac = hmac_sha256(secret_.view(), presented);
    if (!mac) co_return std::nullopt;

    std::optional<ApiKey> found;
    {
        auto records = co_await records_.read();
        // Every hash is compared, also after a match, so that the time taken does not tell
        // which record matched.
        for (const auto& [id, record] : *records) {
            // `hash_matches` stands on the left of `&&` on purpose: with `!found` first, the
            // comparisons after a match would be skipped. The record is copied because it is used
            // after the lock is released.
            if (hash_matches(record.hash, *mac) && !found) found = record;
        }
    }
    if (!found) co_return std::nullopt;

    std::uint64_t generation = 0;
    {
        auto records = co_await records_.write();
        // The read lock was given up before this one was taken, so the record may be gone and is
        // looked up again. The stamp goes to the stored record; the returned copy keeps the
        // earlier `last_used`.
        if (auto it = records->find(found->id); it != records->end()) it->second.last_used = base::UtcTime::now();
        // Counting under the write lock makes the numbers follow the order of the changes. The
        // snapshot is stored under the same lock, so an older list cannot replace a newer one.
        generation = ++generation_;
        if (keys_file_) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const auto& [id, record] : *records) list.push_back(to_json(record));
            auto text = base::to_pretty_ordered_json(list);
            if (!text) {
                base::log::warn(kTarget, fmt::format("Failed to serialize API keys: {}", text.error().detail));
                // The key itself is valid, so a list that cannot be serialized costs the rewrite
                // and not the answer.
                co_return found;
            }
            // A mutex apart from `write_mutex_`, so that storing a snapshot, with the records
            // locked, does not wait for a file write in progress.
            std::lock_guard lock(latest_mutex_);
            latest_ = Snapshot{std::move(text).value(), generation};
        }
    }
    if (!keys_file_) co_return found;

    // Runs after the records are unlocked, so slow disk work does not hold up other validations'
    // lookups. A failed write is logged in `write` and does not change the result.
    auto rewrite = [this, generation] { write(generation); };
    if (offload) {
        co_await offload(rewrite);
    } else {
        rewrite();
    }
    co_return found;
}

boost::asio::awaitable<std::vector<ApiKey>> ApiKeyStore::records() {
    auto records = co_await records_.read();
    std::vector<ApiKey> out;
    out.reserve(records->size());
    for (const auto& [id, record] : *records) out.push_back(record);
    co_return out;
}

std::uint64_t ApiKeyStore::rewrites() const {
    std::lock_guard lock(write_mutex_);
    return rewrites_;
}

// Needs `keys_file_` to be set and `write_mutex_` held by the caller. A missing file compares as
// nullopt, so deleting a file the store had read counts as a change.
bool ApiKeyStore::file_unchanged() {
    std::optional<std::string> now;
    if (path_exists(*keys_file_)) {
        auto text = base::read_file(*keys_file_);
        now = text ? std::move(text).value() : std::string("\0unreadable", 11);
    }
    return now == known_text_;
}

void ApiKeyStore::write(std::uint64_t generation) {
    std::lock_guard lock(write_mutex_);
    // Suppose generations 5 and 6 are both waiting and the snapshot is already 6. The call for 5
    // writes snapshot 6 and records 6, and the call for 6 then returns here without a second
    // write.
    if (changed_on_disk_ || generation <= written_generation_) return;
    Snapshot snapshot;
    {
        std::lock_guard latest(latest_mutex_);
        // Copied under a brief lock, so validations can store newer snapshots while the file is
        // written. The copy may be newer than `generation` but not older.
        snapshot = latest_;
    }
    if (!file_unchanged()) {
        // The flag is not cleared here, so later calls return at the top and the outside edit
        // survives.
        changed_on_disk_ = true;
        base::log::warn(kTarget, "api-keys.json changed on disk; not overwriting it until restart");
        return;
    }
    auto written = base::write_file_atomically(*keys_file_, base::as_bytes(snapshot.text),
                                               {.temp = base::TempName::JsonTmp});
    if (!written) {
        const base::FileError& error = written.error();
        if (error.kind == base::FileErrorKind::Rename) {
            base::log::warn(kTarget, fmt::format("Failed to rename api-keys.json.tmp: {}", error.detail));
        } else {
            base::log::warn(kTarget, fmt::format("Failed to write api-keys.json.tmp: {}", error.detail));
        }
        // Neither the known text nor the written generation has moved, so the next validated key
        // tries again with a fresh snapshot.
        return;
    }
    ++rewrites_;
    // The store's own text becomes the reference; otherwise the next call would take this write
    // for an outside change.
    known_text_ = std::move(snapshot.text);
    // The snapshot's number, not the argument, since the text written may belong to a later
    // generation.
    written_generation_ = snapshot.generation;
}

}  // namespace drelm::acme::state
