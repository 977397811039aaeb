#pragma once
// The revocation list: every certificate the server has revoked, by serial, held in the
// application state and kept in `<state_dir>/ca/revocations.json`, one JSON array rewritten whole
// after each revocation. CRLs are built from it; the last CRL served is cached until the next
// revocation.
//
// A revocation, on any path, goes: build the record; under the map's exclusive lock insert it
// (replacing one of the same serial) and save the whole map when there is a state directory
// (`add_revocation` does both, and undoes the insertion when the save fails); release the lock;
// `invalidate_crl_cache`; answer the caller with the outcome. A revocation is never in force in
// memory only: one whose save failed would come undone at the next start, after the client was
// told it had succeeded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/state/json_record.hpp"
#include "acme/state/state_error.hpp"
#include "acme/state/string_map.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::state {

struct RevokedCertificate {
    std::string serial;            // as the revoking caller wrote it; the key of the map
    base::Bytes certificate_der;   // may be empty when the caller had no certificate at hand
    base::UtcTime revoked_at;
    std::uint8_t reason = 0;       // RFC 5280 CRLReason code
    bool operator==(const RevokedCertificate&) const = default;
};

using RevocationMap = StringMap<RevokedCertificate>;

// `<state_dir>/ca/revocations.json`.
std::filesystem::path revocations_path(const std::filesystem::path& state_dir);

// The list in the file: empty, without a log line, when there is no file; every element in file
// order, a later one replacing an earlier one of the same serial; INFO "Loaded {} persisted
// revocations from disk". Revocations must never silently come undone, so a file that exists but
// cannot be read (Io, "Failed to read revocation list <path>: <detail>") or parsed (Damaged,
// "Failed to parse revocation list <path>: <detail>") stops start-up instead of being taken for
// an empty list; it is logged at ERROR too.
base::Result<RevocationMap, StateError> load_revocations(const std::filesystem::path& state_dir);

// The text of the file for a map: one object per entry, in map order; "[]" when empty. Fails
// (Internal) for a serial that is not UTF-8 text.
base::Result<std::string, StateError> revocations_to_text(const RevocationMap& revocations);
// Reads the text of a revocations file (Damaged when it is not one).
base::Result<RevocationMap, StateError> parse_revocations(std::string_view text);

// Rewrites the file from the whole map through a sibling temporary and one rename; the old file
// stays as it was when any step fails. Creates `<state_dir>/ca` (mode 0750) when it is missing.
// A failure is logged at WARN and returned with the same text: Internal "Failed to serialize
// revocations: {}", Io "Failed to write revocations temp file: {}" (the directory or the
// temporary could not be made or written: a full disk, a missing permission) or Io "Failed to
// rename revocations temp file: {}".
base::Result<void, StateError> save_revocations(const std::filesystem::path& state_dir,
                                                const RevocationMap& revocations);

// Inserts the record and, with a state directory, saves the whole map. When the save fails the
// map is put back as it was (an earlier record of the same serial included) and the save's error
// is returned: the map never holds a revocation that is not in the file. Call it holding the
// map's exclusive lock.
base::Result<void, StateError> add_revocation(RevocationMap& revocations, RevokedCertificate record,
                                              const std::optional<std::filesystem::path>& state_dir);

// A CRL built on demand, as the cache keeps it.
struct CachedCrl {
    base::Bytes der;
    std::uint64_t crl_number = 0;
    std::chrono::steady_clock::time_point built_at{};
};

// The CRL last built on demand, kept until it is old or a revocation makes it stale. Thread-safe.
//
// A build reads `generation()` before it collects the revocations and hands that mark back to
// `put`: a revocation that lands while the CRL is being signed clears the cache and moves the
// generation on, so the CRL without it is not kept. Of two builds racing each other the one with
// the higher CRL number is kept, so the cache never goes back to an older number.
class CrlCache {
public:
    using Generation = std::uint64_t;

    std::optional<CachedCrl> get() const;
    Generation generation() const;
    // Keeps `crl` unless the cache was cleared after `seen` was read, or holds a CRL of a higher
    // number; returns whether it was kept.
    bool put(CachedCrl crl, Generation seen);
    void clear();

private:
    mutable std::mutex mutex_;
    std::optional<CachedCrl> crl_;
    Generation generation_ = 0;
};

// Drops the cached CRL, so that the next CRL request builds one from the current map.
void invalidate_crl_cache(CrlCache& cache);

}  // namespace drelm::acme::state
