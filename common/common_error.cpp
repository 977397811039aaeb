#include "common/common_error.hpp"

namespace drelm::common {

namespace {

std::string_view prefix(CommonError::Kind kind) {
    switch (kind) {
        case CommonError::Kind::Io: return "IO error: ";
        case CommonError::Kind::Json: return "JSON error: ";
        case CommonError::Kind::Backup: return "Backup error: ";
        case CommonError::Kind::Restore: return "Restore error: ";
        case CommonError::Kind::IntegrityCheck: return "Integrity check failed: ";
        case CommonError::Kind::Encryption: return "Encryption error: ";
        case CommonError::Kind::Decryption: return "Decryption error: ";
        case CommonError::Kind::KeyDerivation: return "Key derivation error: ";
        case CommonError::Kind::Permission: return "Permission error: ";
        case CommonError::Kind::Installation: return "Installation error: ";
        case CommonError::Kind::Config: return "Configuration error: ";
        case CommonError::Kind::Service: return "Service error: ";
        case CommonError::Kind::UserGroup: return "User/group error: ";
        case CommonError::Kind::Other: return "";
    }
    return "";
}

}  // namespace

std::string_view kind_name(CommonError::Kind kind) {
    switch (kind) {
        case CommonError::Kind::Io: return "Io";
        case CommonError::Kind::Json: return "Json";
        case CommonError::Kind::Backup: return "Backup";
        case CommonError::Kind::Restore: return "Restore";
        case CommonError::Kind::IntegrityCheck: return "IntegrityCheck";
        case CommonError::Kind::Encryption: return "Encryption";
        case CommonError::Kind::Decryption: return "Decryption";
        case CommonError::Kind::KeyDerivation: return "KeyDerivation";
        case CommonError::Kind::Permission: return "Permission";
        case CommonError::Kind::Installation: return "Installation";
        case CommonError::Kind::Config: return "Config";
        case CommonError::Kind::Service: return "Service";
        case CommonError::Kind::UserGroup: return "UserGroup";
        case CommonError::Kind::Other: return "Other";
    }
    return "Unknown";
}

std::string CommonError::to_string() const {
    std::string out(prefix(kind_));
    out += detail_;
    return out;
}

std::string CommonError::debug_string() const {
    std::string out(kind_name(kind_));
    out += "(\"";
    out += detail_;
    out += "\")";
    return out;
}

}  // namespace drelm::common
