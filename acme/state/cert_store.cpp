/*
 * Holds certificate bundles by id in two stores: one lives in memory alone, the other writes a
 * JSON file per bundle and uses a map as a cache in front of those files. In the file store, a
 * write reaches the disk before the cache, and a lookup goes from cache to file and then refills
 * the cache. Both stores pair their map with a serial index that must be told of each bundle put
 * into the map. Eviction picks by issue time; it loses the bundle in the memory store but only the
 * cached copy in the file store.
 */
#include "acme/state/cert_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "acme/state/record_file.hpp"
#include "base/dir_walk.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/cert/subject_name.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "drelm_acme::server::types";

// The byte length of the UTF-8 character starting `text` (1 for a byte that starts none).
std::size_t character_length(std::string_view text) {
    const auto character = base::decode_utf8_char(text);
    return character ? character->length : 1;
}

// Two characters of `rest` (taken off it), "_" filling in for the missing ones.
std::string shard(std::string_view& rest) {
    std::string out;
    for (int i = 0; i < 2; ++i) {
        // An id that runs out still yields two characters, so the tree has the same depth for
        // short ids: "abc" gives "ab" then "c_", and "a" gives "a_" then "__".
        if (rest.empty()) {
            out += '_';
            continue;
        }
        const std::size_t length = character_length(rest);
        // Cutting by whole characters rather than bytes keeps a multi-byte character from being
        // split between two directory names.
        out += rest.substr(0, length);
        rest.remove_prefix(length);
    }
    return out;
}

// Follows symbolic links and accepts a directory as well as a file. A stat failure of whatever
// kind, not just a missing path, counts as absent.
bool has_status(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<CertStoreEntry> entries_of(const CertMap& bundles) {
    std::vector<CertStoreEntry> out;
    out.reserve(bundles.size());
    // The loop must bind by reference: each entry points at the bundle inside the map, so the list
    // is good only while those map entries stay in place.
    for (const auto& [id, bundle] : bundles) out.push_back({id, &bundle});
    return out;
}

}  // namespace

// Spreads files over two directory levels taken from the start of the id, so "abcdef" becomes
// dir/ab/cd/abcdef.json. The id goes into the path unchecked here; load tests it with
// is_safe_file_id first.
fs::path cert_bundle_path(const fs::path& dir, std::string_view id) {
    std::string_view rest = id;
    const std::string first = shard(rest);
    const std::string second = shard(rest);
    return dir / first / second / fmt::format("{}.json", id);
}

nlohmann::ordered_json to_json(const PersistentCertBundle& bundle) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["certificate_pem"] = bundle.certificate_pem;
    out["chain_pem"] = bundle.chain_pem;
    // A bundle without metadata is written with an explicit null, so the key is present in each
    // file. The key names have to match those in read_bundle.
    out["metadata"] = bundle.metadata ? to_json(*bundle.metadata) : nlohmann::ordered_json(nullptr);
    return out;
}

json::ReadResult<PersistentCertBundle> read_bundle(const json::Node& node) {
    PersistentCertBundle out;
    const json::Field fields[] = {
        json::required("certificate_pem", out.certificate_pem, json::read_string),
        json::required("chain_pem", out.chain_pem, json::read_string),
        json::optional("metadata", out.metadata, read_certificate_metadata),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"PersistentCertBundle", false}, fields));
    return out;
}

// The id comes from the file name, not from the JSON: "abc.json" gives "abc". Renaming a file
// therefore renames its bundle.
base::Result<std::pair<std::string, PersistentCertBundle>, StateError> read_cert_bundle(const fs::path& path) {
    auto bundle = read_record_file<PersistentCertBundle>(path, read_bundle);
    if (!bundle) return base::Err(std::move(bundle).error());
    std::string id = path.has_filename() ? path.stem().string() : std::string();
    // Several unusable names all turn into "unknown", so their bundles share one id and replace
    // one another in a map.
    if (id.empty() || !core::cert::utf8_length(id)) id = "unknown";
    return std::pair{std::move(id), std::move(bundle).value()};
}

// Keeps two maps in step: serial_of_ gives the current serial of an id, by_serial_ the ids that
// carry a serial. A bundle without metadata has no serial, so recording one drops what was known
// about the id. Recording the same id and serial again changes nothing.
void CertSerialIndex::record(std::string_view id, const PersistentCertBundle& bundle) {
    if (!bundle.metadata) {
        forget(id);
        return;
    }
    const std::string& serial = bundle.metadata->serial;
    auto entry = serial_of_.find(id);
    if (entry == serial_of_.end()) {
        entry = serial_of_.try_emplace(std::string(id), serial).first;
    } else {
        if (entry->second == serial) return;
        // The id must leave the list of its old serial before that serial is overwritten, as the
        // old value is the key that finds the list.
        unlist(entry->second, entry->first);
        entry->second = serial;
    }
    auto [ids, added] = by_serial_.try_emplace(entry->second);
    SerialIds& listed = ids->second;
    if (added) {
        // A serial with a single id stores it in place; the set is allocated only when a second,
        // different id arrives. With "a" listed, recording "b" under the same serial builds the
        // set {a, b}, and from then on the set alone is authoritative.
        listed.one = entry->first;
    } else if (!listed.many) {
        if (listed.one == entry->first) return;
        listed.many = std::make_unique<IdSet>();
        listed.many->insert(listed.one);
        listed.many->insert(entry->first);
    } else {
        listed.many->insert(entry->first);
    }
}

void CertSerialIndex::forget(std::string_view id) {
    const auto entry = serial_of_.find(id);
    if (entry == serial_of_.end()) return;
    // Has to precede the erase, because unlist is handed views of the entry's own strings.
    unlist(entry->second, entry->first);
    serial_of_.erase(entry);
}

// Removes one id from a serial and drops the serial once no id is left. A set that shrinks back to
// one id stays a set, so the other methods must test many before trusting one.
void CertSerialIndex::unlist(std::string_view serial, std::string_view id) {
    const auto ids = by_serial_.find(serial);
    if (ids == by_serial_.end()) return;
    SerialIds& listed = ids->second;
    if (!listed.many) {
        if (listed.one == id) by_serial_.erase(ids);
        return;
    }
    listed.many->erase(id);
    if (listed.many->empty()) by_serial_.erase(ids);
}

std::vector<std::string> CertSerialIndex::ids(std::string_view serial) const {
    std::vector<std::string> out;
    const auto ids = by_serial_.find(serial);
    if (ids == by_serial_.end()) return out;
    const SerialIds& listed = ids->second;
    if (!listed.many) {
        out.emplace_back(listed.one);
        return out;
    }
    out.reserve(listed.many->size());
    for (const std::string_view id : *listed.many) out.emplace_back(id);
    // Sorted so that callers get the same order whatever order the set iterates in.
    std::sort(out.begin(), out.end());
    return out;
}

// Removes up to kCertEvictionBatch bundles, the earliest issued first, and returns how many went.
// Bundles without metadata have no issue time and are never candidates, so a map made up of them
// does not shrink and the result is 0.
std::size_t evict_oldest_certificates(CertMap& bundles, const std::function<void(std::string_view id)>& on_evict) {
    std::vector<std::pair<base::UtcTime, CertMap::iterator>> candidates;
    for (auto it = bundles.begin(); it != bundles.end(); ++it) {
        if (it->second.metadata) candidates.emplace_back(it->second.metadata->issued_at, it);
    }
    const std::size_t count = std::min(kCertEvictionBatch, candidates.size());
    // Only which bundles go matters, not their order: a selection, not a sort of every bundle.
    if (count < candidates.size()) {
        // Equal issue times fall back to the id, which makes the choice of victims deterministic.
        const auto older = [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
        };
        // Moves the count oldest candidates to the front in no particular order. With issue times
        // 5, 1, 3 and a count of 2, the entries for 1 and 3 end up in the first two places. When
        // every candidate goes, the step is skipped.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                         older);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The callback runs before the erase because it receives a view of the key about to be
        // destroyed. The loop also relies on an erase leaving the iterators of the other
        // candidates valid.
        if (on_evict) on_evict(candidates[i].second->first);
        bundles.erase(candidates[i].second);
    }
    return count;
}

// Passes no callback, so the serial index keeps the ids of evicted bundles: their files remain,
// and load can still bring them back.
std::size_t evict_cached_certificates(FileCertStore& store) {
    const std::size_t removed = evict_oldest_certificates(store.cache_);
    if (removed > 0) {
        base::log::info(kTarget, fmt::format("Evicted {} certificates from memory cache ({} remain, files preserved on disk)",
                                             removed, store.cache_.size()));
    }
    return removed;
}

// ---- memory ----

base::Result<void, StateError> MemoryCertStore::store(std::string id, PersistentCertBundle bundle) {
    commit(std::move(id), std::move(bundle));
    return base::Ok{};
}

void MemoryCertStore::commit(std::string id, PersistentCertBundle bundle) {
    // The size is tested before the insert, so the map may reach one entry over the threshold; the
    // next commit then evicts a batch. Here the serials are forgotten too, since no file backs the
    // bundle.
    if (bundles_.size() > kCertEvictionThreshold)
        evict_oldest_certificates(bundles_, [this](std::string_view evicted) { serials_.forget(evicted); });
    const auto entry = bundles_.insert_or_assign(std::move(id), std::move(bundle)).first;
    serials_.record(entry->first, entry->second);
}

const PersistentCertBundle* MemoryCertStore::get(std::string_view id) {
    const auto it = bundles_.find(id);
    return it == bundles_.end() ? nullptr : &it->second;
}

std::optional<PersistentCertBundle> MemoryCertStore::read(std::string_view id) {
    const auto it = bundles_.find(id);
    if (it == bundles_.end()) return std::nullopt;
    return it->second;
}

std::vector<CertStoreEntry> MemoryCertStore::list() const { return entries_of(bundles_); }

// ---- files ----

FileCertStore::FileCertStore(fs::path dir, CertMap cache) : dir_(std::move(dir)), cache_(std::move(cache)) {
    // Reads the member cache_, as the parameter has already been moved from.
    for (const auto& [id, bundle] : cache_) serials_.record(id, bundle);
}

const PersistentCertBundle& FileCertStore::keep(std::string id, PersistentCertBundle bundle) {
    // The id is moved into the map, so the index is fed from the stored key. The returned
    // reference lasts until that entry is replaced or erased.
    const auto entry = cache_.insert_or_assign(std::move(id), std::move(bundle)).first;
    serials_.record(entry->first, entry->second);
    return entry->second;
}

base::Result<std::unique_ptr<FileCertStore>, StateError> FileCertStore::open(fs::path dir, std::size_t cache_limit) {
    auto store = std::make_unique<FileCertStore>(std::move(dir), CertMap{});
    store->cache_limit_ = cache_limit;
    DRELM_TRY_VOID(create_record_directory(store->dir_));
    auto listed = base::list_json_files(store->dir_, base::WalkDepth::Recursive);
    // A directory that cannot be listed fails the whole open, while a single unreadable file is
    // only logged and skipped.
    if (!listed) return base::Err(StateError::from_file(listed.error()));
    const std::vector<fs::path> files = std::move(listed).value();
    // The cached bundles with a summary, oldest first, each id viewing its cache key: once the
    // cache is over its limit the oldest leaves as each file comes in, so that start-up never
    // holds more bundles than the cache may (a million bundles would not fit).
    std::set<std::pair<base::UtcTime, std::string_view>> by_age;
    std::size_t loaded = 0;
    std::size_t left_on_disk = 0;
    for (const fs::path& file : files) {
        auto read = read_cert_bundle(file);
        if (!read) {
            base::log::warn(kTarget, fmt::format("Failed to load certificate from {}: {}", file.native(),
                                                 read.error().to_string()));
            continue;
        }
        base::log::debug(kTarget, fmt::format("Loaded certificate {} from {}", read->first, file.native()));
        auto [entry, added] = store->cache_.try_emplace(std::move(read->first));
        if (added) ++loaded;
        // An id can turn up twice, for instance as a flat and a sharded file; the later one wins.
        // Its old age record must go before the bundle is overwritten, because the old issue time
        // is part of the key.
        if (!added && entry->second.metadata) by_age.erase({entry->second.metadata->issued_at, entry->first});
        entry->second = std::move(read->second);
        store->serials_.record(entry->first, entry->second);
        if (entry->second.metadata) by_age.emplace(entry->second.metadata->issued_at, entry->first);
        // Each file adds at most one entry, so one removal per turn is enough. With a limit of 2
        // and issue times 5, 1, 3, the third file pushes out the bundle of time 1. Bundles without
        // metadata are not in by_age and may hold the cache above the limit.
        if (store->cache_.size() > cache_limit && !by_age.empty()) {
            const auto oldest = store->cache_.find(by_age.begin()->second);
            // The age record goes first, since it views the cache key that the next line destroys.
            // The serial index keeps the id.
            by_age.erase(by_age.begin());
            store->cache_.erase(oldest);
            ++left_on_disk;
        }
    }
    base::log::info(kTarget, fmt::format("Loaded {} certificates from persistent storage", loaded));
    if (left_on_disk > 0) {
        base::log::info(kTarget, fmt::format("Evicted {} certificates from memory cache ({} remain, files preserved on disk)",
                                             left_on_disk, store->cache_.size()));
    }
    return store;
}

base::Result<void, StateError> FileCertStore::write_file(std::string_view id, const PersistentCertBundle& bundle) const {
    return persist_record(
        id,
        [&]() -> base::Result<void, StateError> {
            const fs::path path = cert_bundle_path(dir_, id);
            // The shard directories have to exist before the record can be written into them.
            DRELM_TRY_VOID(create_record_directory(path.parent_path()));
            DRELM_TRY_VOID(write_record_file(path, to_json(bundle)));
            base::log::debug(kTarget, fmt::format("Saved certificate {} to {}", id, path.native()));
            return base::Ok{};
        },
        kTarget, "Failed to persist certificate {}: {}");
}

void FileCertStore::commit(std::string id, PersistentCertBundle bundle) {
    // Evicting before the insert means the new bundle cannot be among those removed, however old
    // its issue date.
    if (cache_.size() > cache_limit_) evict_cached_certificates(*this);
    keep(std::move(id), std::move(bundle));
}

base::Result<void, StateError> FileCertStore::store(std::string id, PersistentCertBundle bundle) {
    // A failed write returns here, leaving cache and serial index as they were.
    DRELM_TRY_VOID(write_file(id, bundle));
    commit(std::move(id), std::move(bundle));
    return base::Ok{};
}

// Reads from disk without touching the cache, which lets read call it with no lock held. A missing
// file gives nullopt silently; one that exists but cannot be read also logs a warning.
std::optional<PersistentCertBundle> FileCertStore::load(std::string_view id) const {
    if (!is_safe_file_id(id)) return std::nullopt;
    fs::path path = cert_bundle_path(dir_, id);
    // Falls back to the path from record_file_path when no sharded file exists; a sharded file
    // takes precedence.
    if (!has_status(path)) path = record_file_path(dir_, id);
    if (!has_status(path)) return std::nullopt;
    auto loaded = read_cert_bundle(path);
    if (!loaded) {
        base::log::warn(kTarget, fmt::format("Failed to load cert {} from disk: {}", id, loaded.error().to_string()));
        return std::nullopt;
    }
    base::log::debug(kTarget, fmt::format("Cache miss for cert {}, loaded from disk", id));
    return std::move(loaded->second);
}

const PersistentCertBundle& FileCertStore::fill(std::string_view id, PersistentCertBundle bundle) {
    // Must come before keep: evicting afterwards could destroy the very entry whose reference is
    // returned.
    if (cache_.size() > cache_limit_) evict_cached_certificates(*this);
    return keep(std::string(id), std::move(bundle));
}

// The pointer leads into the cache, so a later call that evicts or replaces the entry ends its
// life. Takes no lock, unlike read, which returns a copy.
const PersistentCertBundle* FileCertStore::get(std::string_view id) {
    if (const auto it = cache_.find(id); it != cache_.end()) return &it->second;
    auto loaded = load(id);
    return loaded ? &fill(id, std::move(*loaded)) : nullptr;
}

std::optional<PersistentCertBundle> FileCertStore::read(std::string_view id) {
    {
        std::shared_lock hit(readers_);
        // The copy is made while the shared lock is still held, so no filling reader can evict the
        // entry midway.
        if (const auto it = cache_.find(id); it != cache_.end()) return it->second;
    }
    // The file is read with the mutex free, so that readers of cached bundles do not wait for
    // the disk. Two readers missing the same id both read it and cache the same bundle.
    auto loaded = load(id);
    if (!loaded) return std::nullopt;
    std::unique_lock filling(readers_);
    // Filling may evict and insert, hence the exclusive lock; the result is copied out of the
    // cache before it is released.
    return fill(id, std::move(*loaded));
}

std::vector<CertStoreEntry> FileCertStore::list() const { return entries_of(cache_); }

// Counts files rather than cache entries, so evicted bundles are included. A failed listing gives
// nullopt, which keeps it distinct from an empty directory's 0.
std::optional<std::size_t> FileCertStore::count_on_disk() const {
    const auto files = base::list_json_files(dir_, base::WalkDepth::Recursive);
    if (!files) return std::nullopt;
    return files->size();
}

}  // namespace drelm::acme::state
