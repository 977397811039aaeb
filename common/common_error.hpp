#pragma once
// The error of the common layer: backup and restore, security hardening, installation, service
// and user management, configuration, and passphrase encryption. Each kind shows as a fixed
// prefix followed by its detail; `Other` shows the detail alone.

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "base/kind_error.hpp"

namespace drelm::common {

struct CommonErrorKinds {
    // The order is part of the contract: callers and logs refer to kinds by position and name.
    enum class Kind {
        Io,
        Json,
        Backup,
        Restore,
        IntegrityCheck,
        Encryption,
        Decryption,
        KeyDerivation,
        Permission,
        Installation,
        Config,
        Service,
        UserGroup,
        Other,
    };
    static constexpr std::array<base::ErrorKindText, 14> kTexts{{
        {"Io", "IO error: {}"},
        {"Json", "JSON error: {}"},
        {"Backup", "Backup error: {}"},
        {"Restore", "Restore error: {}"},
        {"IntegrityCheck", "Integrity check failed: {}"},
        {"Encryption", "Encryption error: {}"},
        {"Decryption", "Decryption error: {}"},
        {"KeyDerivation", "Key derivation error: {}"},
        {"Permission", "Permission error: {}"},
        {"Installation", "Installation error: {}"},
        {"Config", "Configuration error: {}"},
        {"Service", "Service error: {}"},
        {"UserGroup", "User/group error: {}"},
        {"Other", "{}"},
    }};
};

// `to_string()` is the display text, "Configuration error: bad port", or the bare detail for
// `Other`; `debug_string()` the diagnostic form, `Config("bad port")`.
class CommonError : public base::KindError<CommonErrorKinds> {
public:
    using KindError::KindError;

    // An operating-system failure; the detail is the system's own message.
    static CommonError io(const std::error_code& code) { return {Kind::Io, code.message()}; }
    static CommonError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static CommonError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
    static CommonError backup(std::string detail) { return {Kind::Backup, std::move(detail)}; }
    static CommonError restore(std::string detail) { return {Kind::Restore, std::move(detail)}; }
    static CommonError integrity_check(std::string detail) { return {Kind::IntegrityCheck, std::move(detail)}; }
    static CommonError encryption(std::string detail) { return {Kind::Encryption, std::move(detail)}; }
    static CommonError decryption(std::string detail) { return {Kind::Decryption, std::move(detail)}; }
    static CommonError key_derivation(std::string detail) { return {Kind::KeyDerivation, std::move(detail)}; }
    static CommonError permission(std::string detail) { return {Kind::Permission, std::move(detail)}; }
    static CommonError installation(std::string detail) { return {Kind::Installation, std::move(detail)}; }
    static CommonError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
    static CommonError service(std::string detail) { return {Kind::Service, std::move(detail)}; }
    static CommonError user_group(std::string detail) { return {Kind::UserGroup, std::move(detail)}; }
    static CommonError other(std::string detail) { return {Kind::Other, std::move(detail)}; }
};

// The kind's name as written in code ("IntegrityCheck").
std::string_view kind_name(CommonError::Kind kind);

}  // namespace drelm::common
