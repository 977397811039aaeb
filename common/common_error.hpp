#pragma once
// The error of the common layer: backup and restore, security hardening, installation, service
// and user management, configuration, and passphrase encryption. Each kind shows as a fixed
// prefix followed by its detail; `Other` shows the detail alone.

#include <string>
#include <string_view>
#include <system_error>

namespace drelm::common {

class CommonError {
public:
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

    CommonError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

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

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // The display text: "Configuration error: bad port", or the bare detail for `Other`.
    std::string to_string() const;
    // The diagnostic form: the kind's name and the detail in parentheses, `Config("bad port")`.
    std::string debug_string() const;

    bool operator==(const CommonError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

// The kind's name as written in code ("IntegrityCheck").
std::string_view kind_name(CommonError::Kind kind);

}  // namespace drelm::common
