/*
 * Looks a bundle up by serial, first through the store's index and then by walking the summaries,
 * and derives expiry from a summary's notAfter text.
 */
#include "acme/api/certificate_lookup.hpp"

#include <algorithm>

#include "acme/engine/unicode_text.hpp"

namespace drelm::acme::api {

std::optional<state::PersistentCertBundle> find_certificate_by_serial(state::CertStore& store, std::string_view serial) {
    const std::string wanted = engine::lower_case_unicode(serial);
    // The index holds the serials as summaries write them (lower case); a summary written by
    // hand in capitals is found by the walk.
    std::optional<std::string> id;
    if (const auto ids = store.ids_with_serial(wanted); !ids.empty()) {
        id = ids.front();
    } else {
        for (const state::CertStoreEntry& entry : store.list()) {
            if (!entry.bundle->metadata) continue;
            if (engine::lower_case_unicode(entry.bundle->metadata->serial) == wanted) {
                id = std::string(entry.id);
                break;
            }
        }
    }
    if (!id) return std::nullopt;
    // The id may be known while its bundle cannot be fetched, which also counts as not found. The
    // result is a copy, so it stays valid after the caller releases the lock.
    const state::PersistentCertBundle* bundle = store.get(*id);
    if (bundle == nullptr) return std::nullopt;
    return *bundle;
}

std::optional<CertificateExpiry> certificate_expiry_at(const state::CertificateMetadata& metadata, base::UtcTime now) {
    const auto not_after = base::parse_rfc3339(metadata.not_after);
    const auto days = state::days_remaining_at(metadata.not_after, now);
    if (!not_after || !days) return std::nullopt;
    // The two values can differ: at 10:00 a certificate ending at 23:00 that day has 0 days left
    // but is not expired.
    return CertificateExpiry{*days, *not_after < now};
}

}  // namespace drelm::acme::api
