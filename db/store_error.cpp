#include "db/store_error.hpp"

namespace drelm::db {

std::string_view kind_name(StoreError::Kind kind) {
    switch (kind) {
        case StoreError::Kind::Database: return "Database";
        case StoreError::Kind::NotFound: return "NotFound";
        case StoreError::Kind::AlreadyExists: return "AlreadyExists";
        case StoreError::Kind::Encryption: return "Encryption";
        case StoreError::Kind::Decryption: return "Decryption";
        case StoreError::Kind::KeyDerivation: return "KeyDerivation";
        case StoreError::Kind::InvalidState: return "InvalidState";
        case StoreError::Kind::Migration: return "Migration";
        case StoreError::Kind::Conflict: return "Conflict";
        case StoreError::Kind::Other: return "Other";
    }
    return "Unknown";
}

std::string StoreError::to_string() const {
    const char* prefix = "";
    switch (kind_) {
        case Kind::Database: prefix = "Database error: "; break;
        case Kind::NotFound: prefix = "Not found: "; break;
        case Kind::AlreadyExists: prefix = "Already exists: "; break;
        case Kind::Encryption: prefix = "Encryption error: "; break;
        case Kind::Decryption: prefix = "Decryption error: "; break;
        case Kind::KeyDerivation: prefix = "Key derivation error: "; break;
        case Kind::InvalidState: prefix = "Invalid state: "; break;
        case Kind::Migration: prefix = "Migration error: "; break;
        case Kind::Conflict: prefix = "Conflict: "; break;
        case Kind::Other: prefix = "Other error: "; break;
    }
    return prefix + detail_;
}

}  // namespace drelm::db
