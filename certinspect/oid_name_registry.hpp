#pragma once
// Operator-given display names for object identifiers, read from an optional TOML file that is
// reloaded whenever its modification time changes. Names found here take precedence over the
// inspector's built-in tables for extended-key-usage purposes and certificate policies.
//
// The file has up to five tables, each mapping a quoted dotted identifier to a string:
//
//   [eku]
//   "1.3.6.1.4.1.311.10.3.12" = "Document Signing"
//   [policy]
//   "2.23.140.1.2.1" = "Domain Validated"
//
// A file that cannot be read or parsed is ignored silently and the names loaded last stay.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drelm::certinspect {

enum class OidTable { Signature, Eku, Extension, Key, Policy };

class OidNameRegistry {
public:
    // An empty registry without a file: every lookup finds nothing.
    OidNameRegistry() = default;
    OidNameRegistry(const OidNameRegistry&) = delete;
    OidNameRegistry& operator=(const OidNameRegistry&) = delete;

    // The process-wide registry, created on first use and kept until the process ends.
    static std::shared_ptr<OidNameRegistry> instance();

    // Where the OID-name file lives; none (the default) turns the file off. Changing the path
    // forgets the remembered modification time, so the next lookup reads the new file; the
    // names loaded from the old one stay until then.
    void set_path(std::optional<std::filesystem::path> path);

    // The configured name of `oid` in `table`, after bringing the names up to date with the file.
    std::optional<std::string> lookup(OidTable table, std::string_view oid);

    // Reloads the file when its modification time differs from the one of the last load.
    void reload_if_changed();

private:
    using Names = std::map<std::string, std::string, std::less<>>;
    struct Tables {
        Names signature, eku, extension, key, policy;
    };

    void reload_if_changed_locked();
    const Names& table(OidTable which) const;

    std::mutex mutex_;  // every lookup and reload holds it exclusively
    std::optional<std::filesystem::path> path_;
    std::optional<std::filesystem::file_time_type> last_modified_;
    Tables names_;
};

}  // namespace drelm::certinspect
