#include "certinspect/oid_name_registry.hpp"

#include <system_error>

#include <toml++/toml.h>

#include "base/file.hpp"
#include "base/log.hpp"

namespace drelm::certinspect {
namespace {

// Fills `out` from the named top-level table of `doc`. A missing table is empty; a table that
// is not a table, or holds anything but strings, makes the whole file invalid.
template <typename Names>
bool read_table(const toml::table& doc, std::string_view name, Names& out) {
    const toml::node* node = doc.get(name);
    if (node == nullptr) return true;
    const toml::table* entries = node->as_table();
    if (entries == nullptr) return false;
    for (const auto& [key, value] : *entries) {
        const auto* text = value.as_string();
        if (text == nullptr) return false;
        out.emplace(std::string(key.str()), text->get());
    }
    return true;
}

// The registry as the process starts with it: no file, no remembered time, five empty tables.
std::shared_ptr<OidNameRegistry> init_oid_name_registry() { return std::make_shared<OidNameRegistry>(); }

}  // namespace

std::shared_ptr<OidNameRegistry> OidNameRegistry::instance() {
    // A function-local static is created exactly once even under concurrent first calls.
    static const std::shared_ptr<OidNameRegistry> registry = init_oid_name_registry();
    return registry;
}

void OidNameRegistry::set_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    last_modified_.reset();
}

std::optional<std::string> OidNameRegistry::lookup(OidTable which, std::string_view oid) {
    std::lock_guard lock(mutex_);
    reload_if_changed_locked();
    const Names& names = table(which);
    auto found = names.find(oid);
    if (found == names.end()) return std::nullopt;
    return found->second;
}

void OidNameRegistry::reload_if_changed() {
    std::lock_guard lock(mutex_);
    reload_if_changed_locked();
}

void OidNameRegistry::reload_if_changed_locked() {
    if (!path_) return;

    std::optional<std::filesystem::file_time_type> modified;
    std::error_code ec;
    auto time = std::filesystem::last_write_time(*path_, ec);
    if (!ec) modified = time;
    if (modified == last_modified_) return;  // unchanged, or still not there

    // A file that cannot be read (a directory in its place, too) is not taken for an empty one,
    // which would clear every name.
    auto text = base::read_file(*path_);
    if (!text) return;

    // A file that fails to parse leaves the names and the remembered time as they were, so the
    // next lookup tries it again.
    Tables loaded;
    try {
        toml::table doc = toml::parse(*text, std::string_view(path_->native()));
        if (!read_table(doc, "signature", loaded.signature) || !read_table(doc, "eku", loaded.eku) ||
            !read_table(doc, "extension", loaded.extension) || !read_table(doc, "key", loaded.key) ||
            !read_table(doc, "policy", loaded.policy)) {
            return;
        }
    } catch (const toml::parse_error&) {
        return;
    }
    names_ = std::move(loaded);
    last_modified_ = modified;
    base::log::debug("drelm_acme::certinspect", "Loaded OID names",
                     {{"path", *path_}, {"eku", names_.eku.size()}, {"policy", names_.policy.size()}});
}

const OidNameRegistry::Names& OidNameRegistry::table(OidTable which) const {
    switch (which) {
        case OidTable::Signature: return names_.signature;
        case OidTable::Eku: return names_.eku;
        case OidTable::Extension: return names_.extension;
        case OidTable::Key: return names_.key;
        case OidTable::Policy: return names_.policy;
    }
    return names_.policy;
}

}  // namespace drelm::certinspect
