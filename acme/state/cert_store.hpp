#pragma once
// The certificate store: every issued certificate as a bundle (its PEM, its chain's PEM and its
// summary) under an id the issuer chooses. In memory, bounded; or as one JSON file per bundle in
// `certificates/<s1>/<s2>/<id>.json` under the state directory, with a bounded cache in memory.
//
// The application state keeps the one store behind a reader-writer lock. `read` alone may run
// with shared access, many at once: it hands out a copy, and the file store fills and evicts its
// cache under a mutex of its own for it. Every other operation, `get` included (it fills the
// cache too and hands out a pointer into it), needs exclusive access. The store never deletes a
// file; eviction only forgets cached bundles. The file store writes a bundle's file before it
// caches the bundle: a bundle whose file could not be written is reported to the caller and not
// served, so that no certificate is handed out (and no order answered as valid) that a restart
// would lose. `write_file` and `commit` are those two steps apart: the file, written durably
// without touching memory (any thread, no lock needed), then the cache, under exclusive access.
// A caller that splits them makes sure no other writer of the same id runs in between.
//
// Each store also knows which ids hold a bundle of a given serial (the serial of the bundle's
// summary), without reading any bundle: the memory store for the bundles it holds, the file
// store for every bundle file it loaded, wrote or read, whether still cached or not.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <functional>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "acme/state/certificate_metadata.hpp"
#include "acme/state/string_map.hpp"
#include "acme/state/state_error.hpp"
#include "base/file.hpp"
#include "base/result.hpp"

namespace drelm::acme::state {

struct PersistentCertBundle {
    std::string certificate_pem;
    std::string chain_pem;
    std::optional<CertificateMetadata> metadata;
    bool operator==(const PersistentCertBundle&) const = default;
};

// A store holding more than this many bundles evicts before it inserts, at most a batch at a time.
inline constexpr std::size_t kCertEvictionThreshold = 499'999;
inline constexpr std::size_t kCertEvictionBatch = 125'000;

using CertMap = StringMap<PersistentCertBundle>;

// One bundle held in memory; valid until the store next changes.
struct CertStoreEntry {
    std::string_view id;
    const PersistentCertBundle* bundle;
};

// The ids under which bundles of each serial are kept.
class CertSerialIndex {
public:
    CertSerialIndex() = default;
    // The serial index points into its own map's nodes: moving keeps them, copying would not.
    CertSerialIndex(const CertSerialIndex&) = delete;
    CertSerialIndex& operator=(const CertSerialIndex&) = delete;
    CertSerialIndex(CertSerialIndex&&) = default;
    CertSerialIndex& operator=(CertSerialIndex&&) = default;

    // The bundle now kept under `id`: its serial replaces whatever was known for the id (a
    // bundle without a summary has none).
    void record(std::string_view id, const PersistentCertBundle& bundle);
    void forget(std::string_view id);
    // The ids whose bundle has exactly this serial, in ascending order.
    std::vector<std::string> ids(std::string_view serial) const;
    std::size_t size() const { return serial_of_.size(); }

private:
    using IdSet = std::unordered_set<std::string_view, TextHash, std::equal_to<>>;
    // The ids of one serial, each viewing its entry's key in `serial_of_`, whose node does not
    // move: nearly always a single one, held in place; a set once a second one comes.
    struct SerialIds {
        std::string_view one;        // the only id while `many` is unset
        std::unique_ptr<IdSet> many;  // every id, once there were two
    };

    StringMap<std::string> serial_of_;  // id -> serial
    // serial -> ids; hashed both ways, so that recording and forgetting cost the same however
    // many certificates are held and however many of them share a serial.
    StringMap<SerialIds> by_serial_;

    void unlist(std::string_view serial, std::string_view id);
};

class CertStore {
public:
    virtual ~CertStore() = default;

    // Keeps the bundle under the id, replacing one kept before.
    virtual base::Result<void, StateError> store(std::string id, PersistentCertBundle bundle) = 0;
    // The bundle under the id, or null; the pointer is valid until the next call on the store.
    virtual const PersistentCertBundle* get(std::string_view id) = 0;
    // The same bundle as `get` gives (with the same effect on a cache), as a copy; safe to call
    // from several threads at once that hold the store's lock shared.
    virtual std::optional<PersistentCertBundle> read(std::string_view id) = 0;
    // The bundles held in memory, in no particular order.
    virtual std::vector<CertStoreEntry> list() const = 0;
    // The ids of the bundles whose summary's serial is exactly `serial` (see above), ascending;
    // `get` gives the bundles.
    virtual std::vector<std::string> ids_with_serial(std::string_view serial) const = 0;
    // How many bundle files the store has on disk; nothing for a store without files or when
    // its directory cannot be walked.
    virtual std::optional<std::size_t> count_on_disk() const = 0;

    // The first step of `store`: the bundle's file, written durably; nothing in memory changes.
    // A failure is logged at ERROR and returned with the text `store` gives. The memory store
    // writes nothing.
    virtual base::Result<void, StateError> write_file(std::string_view id, const PersistentCertBundle& bundle) const = 0;
    // The second step: the written bundle is kept under the id. Never fails.
    virtual void commit(std::string id, PersistentCertBundle bundle) = 0;
};

class MemoryCertStore final : public CertStore {
public:
    // Never fails.
    base::Result<void, StateError> store(std::string id, PersistentCertBundle bundle) override;
    const PersistentCertBundle* get(std::string_view id) override;
    std::optional<PersistentCertBundle> read(std::string_view id) override;
    std::vector<CertStoreEntry> list() const override;
    std::vector<std::string> ids_with_serial(std::string_view serial) const override { return serials_.ids(serial); }
    std::optional<std::size_t> count_on_disk() const override { return std::nullopt; }
    base::Result<void, StateError> write_file(std::string_view, const PersistentCertBundle&) const override {
        return base::Ok{};
    }
    void commit(std::string id, PersistentCertBundle bundle) override;

    std::size_t size() const { return bundles_.size(); }

private:
    CertMap bundles_;
    CertSerialIndex serials_;  // of the bundles held: an evicted bundle is gone
};

class FileCertStore final : public CertStore {
public:
    // A store over `dir` whose cache is `cache`, for a caller that loaded the bundle files itself
    // (`base::list_json_files` and `read_cert_bundle`): the serials known are those of `cache`.
    FileCertStore(std::filesystem::path dir, CertMap cache);

    // Creates the directory when missing and reads every bundle file under it (unreadable files
    // are skipped with a WARN line): the serial index learns every file's serial, and the cache
    // keeps the bundles without a summary and the newest of the others (by `issued_at`, then id),
    // at most `cache_limit` bundles in all where those without a summary leave room. Fails when
    // the directory cannot be created or walked. `cache_limit` is also the size past which a
    // commit or a cache fill evicts; tests give a small one.
    static base::Result<std::unique_ptr<FileCertStore>, StateError> open(std::filesystem::path dir,
                                                                          std::size_t cache_limit = kCertEvictionThreshold);

    // Writes the bundle's file, then caches the bundle. A failed write is logged at ERROR
    // ("Failed to persist certificate {}: {}") and returned, and the cache keeps what it held.
    base::Result<void, StateError> store(std::string id, PersistentCertBundle bundle) override;
    // From the cache, else from the bundle's file (sharded path first, then `<dir>/<id>.json`).
    const PersistentCertBundle* get(std::string_view id) override;
    // As `get`; readers share the cache's mutex for a hit and take it alone to fill or evict.
    std::optional<PersistentCertBundle> read(std::string_view id) override;
    std::vector<CertStoreEntry> list() const override;
    std::vector<std::string> ids_with_serial(std::string_view serial) const override { return serials_.ids(serial); }
    std::optional<std::size_t> count_on_disk() const override;
    base::Result<void, StateError> write_file(std::string_view id, const PersistentCertBundle& bundle) const override;
    void commit(std::string id, PersistentCertBundle bundle) override;

    const std::filesystem::path& dir() const { return dir_; }
    std::size_t cached() const { return cache_.size(); }

private:
    friend std::size_t evict_cached_certificates(FileCertStore& store);

    // Caches the bundle read or written under the id and records its serial.
    const PersistentCertBundle& keep(std::string id, PersistentCertBundle bundle);
    // The bundle's file under the id, read and checked; nothing (with a WARN when it is damaged)
    // when there is none. Touches nothing in memory.
    std::optional<PersistentCertBundle> load(std::string_view id) const;
    // Caches what `load` gave, evicting first when the cache is full.
    const PersistentCertBundle& fill(std::string_view id, PersistentCertBundle bundle);

    std::filesystem::path dir_;
    std::size_t cache_limit_ = kCertEvictionThreshold;
    CertMap cache_;
    // Of every bundle file loaded, written or read: eviction from the cache leaves it.
    CertSerialIndex serials_;
    // Guards `cache_` and `serials_` among readers that hold the store's lock shared (`read`);
    // holders of the exclusive lock have them to themselves.
    std::shared_mutex readers_;
};

// `<dir>/<s1>/<s2>/<id>.json`, the shards being the id's first two characters and its next two
// (Unicode characters, not bytes), "_" standing in for missing ones: abcdef -> ab/cd, abc ->
// ab/c_, ab -> ab/__, a -> a_/__.
std::filesystem::path cert_bundle_path(const std::filesystem::path& dir, std::string_view id);

// One bundle file: the id (the file name without its extension; "unknown" when there is none)
// and the bundle, or the I/O error (Io) or the reader's (Damaged).
base::Result<std::pair<std::string, PersistentCertBundle>, StateError> read_cert_bundle(
    const std::filesystem::path& path);

nlohmann::ordered_json to_json(const PersistentCertBundle& bundle);
json::ReadResult<PersistentCertBundle> read_bundle(const json::Node& node);

// Removes the oldest bundles by their summary's `issued_at`, the smaller id first among equal
// times (bundles without a summary are never removed), at most `kCertEvictionBatch`, telling
// `on_evict` each id, in no particular order, before it goes. Returns how many went. Costs time
// linear in the bundles held.
std::size_t evict_oldest_certificates(CertMap& bundles,
                                      const std::function<void(std::string_view id)>& on_evict = {});
// The same on the file store's cache, logging INFO when it removed any.
std::size_t evict_cached_certificates(FileCertStore& store);

}  // namespace drelm::acme::state
