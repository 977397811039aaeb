/*
 * Keeps the map of revoked certificates in step with its JSON file and guards the cached CRL
 * against going stale. At start-up `load_revocations` reads the file into a map; later
 * `add_revocation` changes the map and rewrites the file through `save_revocations`, taking the
 * change back if that fails. The map functions take no lock, so their caller must, whereas
 * `CrlCache` locks its own mutex in each method.
 */
#include "acme/state/revocation.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "base/log.hpp"

namespace drelm::acme::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "drelm_acme::server::revocation";

json::ReadResult<base::Bytes> read_base64(const json::Node& node) {
    const std::string text = DRELM_TRY(json::read_string(node));
    auto bytes = base::base64_decode(text);
    // The decoder knows nothing of the document, so its message is tied to the node here to gain a
    // position.
    if (!bytes) return base::Err(json::error_at(node, fmt::format("invalid base64: {}", bytes.error().detail)));
    return std::move(bytes).value();
}

json::ReadResult<RevokedCertificate> read_revoked(const json::Node& node) {
    RevokedCertificate out;
    const json::Field fields[] = {
        json::required("serial", out.serial, json::read_string),
        json::required("certificate_der", out.certificate_der, read_base64),
        json::required("revoked_at", out.revoked_at, json::read_time),
        json::required("reason", out.reason, json::read_u8),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"RevokedCertificate", false}, fields));
    return out;
}

json::ReadResult<RevocationMap> read_map(const json::Node& node) {
    if (node.kind != json::Node::Kind::Array) return base::Err(json::invalid_type(node, "a sequence"));
    RevocationMap map;
    map.reserve(node.items.size());
    for (const json::Node& item : node.items) {
        RevokedCertificate record = DRELM_TRY(read_revoked(item));
        // The key is copied before the record is moved from; taking it within the call below could
        // read an emptied serial.
        std::string key = record.serial;
        map.insert_or_assign(std::move(key), std::move(record));
    }
    return map;
}

}  // namespace

fs::path revocations_path(const fs::path& state_dir) { return state_dir / "ca" / "revocations.json"; }

base::Result<RevocationMap, StateError> parse_revocations(std::string_view text) {
    auto map = json::read_document<RevocationMap>(text, read_map);
    if (!map) return base::Err(StateError::damaged(std::move(map).error()));
    return std::move(map).value();
}

base::Result<RevocationMap, StateError> load_revocations(const fs::path& state_dir) {
    const fs::path path = revocations_path(state_dir);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return RevocationMap{};

    auto text = base::read_file(path);
    if (!text) {
        // The log line names the file only by its short name; the returned error carries the full
        // path.
        base::log::error(kTarget, fmt::format("Failed to read revocations.json: {}", text.error().detail));
        return base::Err(
            StateError::io(fmt::format("Failed to read revocation list {}: {}", path.native(), text.error().detail)));
    }
    auto map = parse_revocations(*text);
    if (!map) {
        base::log::error(kTarget, fmt::format("Failed to parse revocations.json: {}", map.error().to_string()));
        // The inner text already holds the position of the fault, and this wraps it with the path
        // under the same kind.
        return base::Err(StateError::damaged(
            fmt::format("Failed to parse revocation list {}: {}", path.native(), map.error().to_string())));
    }
    // Counts map entries, so two elements of one serial count once.
    base::log::info(kTarget, fmt::format("Loaded {} persisted revocations from disk", map->size()));
    return std::move(map).value();
}

base::Result<std::string, StateError> revocations_to_text(const RevocationMap& revocations) {
    // Without this an empty map would come out as brackets around a blank line.
    if (revocations.empty()) return std::string("[]");
    // Written directly rather than through a document: the list is rewritten whole on every
    // revocation, and a tree of every entry would cost as much again as the text.
    std::string text = "[\n";
    // Only an estimate, 14,000 characters for ten entries; a longer text still grows as needed.
    text.reserve(revocations.size() * 1400);
    bool first = true;
    for (const auto& [serial, record] : revocations) {
        std::string quoted_serial;
        try {
            // `dump` quotes and escapes the serial and throws when it is not UTF-8. The other
            // values need no escaping: base64, a formatted time and digits contain no quotes,
            // backslashes or control characters.
            quoted_serial = nlohmann::json(record.serial).dump();
        } catch (const nlohmann::json::exception& e) {
            return base::Err(StateError::internal(e.what()));
        }
        if (!first) text += ",\n";
        first = false;
        text += "  {\n    \"serial\": ";
        text += quoted_serial;
        text += ",\n    \"certificate_der\": \"";
        text += base::base64_encode(record.certificate_der);
        text += "\",\n    \"revoked_at\": \"";
        text += base::format_rfc3339(record.revoked_at);
        text += "\",\n    \"reason\": ";
        // `to_string` promotes the 8-bit reason to int, so 4 is written as the digit 4 and not as
        // a character code.
        text += std::to_string(record.reason);
        text += "\n  }";
    }
    text += "\n]";
    return text;
}

base::Result<void, StateError> save_revocations(const fs::path& state_dir, const RevocationMap& revocations) {
    const auto failed = [](StateError::Kind kind, std::string message) {
        base::log::warn(kTarget, message);
        return base::Err(StateError(kind, std::move(message)));
    };
    // The text is complete before the disk is touched, so a bad serial leaves directory and file
    // alone.
    auto text = revocations_to_text(revocations);
    if (!text) {
        return failed(StateError::Kind::Internal,
                      fmt::format("Failed to serialize revocations: {}", text.error().to_string()));
    }
    const fs::path path = revocations_path(state_dir);
    if (auto made = base::create_private_directories(path.parent_path()); !made) {
        return failed(StateError::Kind::Io,
                      fmt::format("Failed to write revocations temp file: {} ({})", made.error().detail,
                                  made.error().path.native()));
    }
    auto written = base::write_file_atomically(path, base::as_bytes(*text));
    if (written) return base::Ok{};
    const base::FileError& error = written.error();
    // A failed rename means the new text was written but not put in place, so it gets its own
    // message.
    if (error.kind == base::FileErrorKind::Rename)
        return failed(StateError::Kind::Io, fmt::format("Failed to rename revocations temp file: {}", error.detail));
    return failed(StateError::Kind::Io, fmt::format("Failed to write revocations temp file: {}", error.detail));
}

base::Result<void, StateError> add_revocation(RevocationMap& revocations, RevokedCertificate record,
                                              const std::optional<fs::path>& state_dir) {
    std::string key = record.serial;
    std::optional<RevokedCertificate> previous;
    // The earlier record is copied, since the insertion below overwrites it in place.
    if (const auto it = revocations.find(key); it != revocations.end()) previous = it->second;
    const auto entry = revocations.insert_or_assign(std::move(key), std::move(record)).first;
    if (!state_dir) return base::Ok{};
    auto saved = save_revocations(*state_dir, revocations);
    if (!saved) {
        // The iterator is still valid because nothing was inserted since. If a serial held reason
        // 1 and the new record has reason 4, a failed save brings back reason 1; a serial that was
        // new is erased.
        if (previous) entry->second = std::move(*previous);
        else revocations.erase(entry);
    }
    return saved;
}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces or clears the cache.
std::optional<CachedCrl> CrlCache::get() const {
    std::lock_guard lock(mutex_);
    return crl_;
}

CrlCache::Generation CrlCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool CrlCache::put(CachedCrl crl, Generation seen) {
    std::lock_guard lock(mutex_);
    // A build that read generation 3 is refused once a clear has moved it to 4, even though the
    // cache is then empty.
    if (seen != generation_) return false;
    // With number 7 cached, 6 is refused, while another 7 replaces it.
    if (crl_ && crl_->crl_number > crl.crl_number) return false;
    crl_ = std::move(crl);
    return true;
}

void CrlCache::clear() {
    std::lock_guard lock(mutex_);
    crl_.reset();
    // Moves on even when nothing was cached, because a build may be under way. Sharing one lock
    // with the reset leaves no gap in which a stale CRL could be put.
    ++generation_;
}

// Call it after the map has changed: if it came first, a build could read the new generation,
// collect the old map and have its outdated CRL kept.
void invalidate_crl_cache(CrlCache& cache) { cache.clear(); }

}  // namespace drelm::acme::state
