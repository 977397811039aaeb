/*
 * Builds the store's errors by pairing a kind with a string from the caller. StoreErrorKinds hands
 * the enumeration and its text table to base::KindError as a template argument, and StoreError
 * adds one named factory per kind. A factory only makes the value; passing it on is left to the
 * caller.
 */
#pragma once
// The error of the PostgreSQL store. Every failure of the database client (connection, pool
// time-out, statement, decoding, a missing row where one was required) is `Database` with the
// client's message; the store itself adds the few kinds below.

#include <array>
#include <string>
#include <string_view>

#include "base/kind_error.hpp"

namespace drelm::db {

struct StoreErrorKinds {
    enum class Kind {
        Database,
        NotFound,
        AlreadyExists,
        Encryption,
        Decryption,
        KeyDerivation,
        InvalidState,
        Migration,
        Conflict,
        Other,
    };
    // Rows keep the order of the enumerators: NotFound has value 1 and its text is at index 1. Add
    // a new kind at the same position in both lists and raise the size, since surplus rows do not
    // compile.
    static constexpr std::array<base::ErrorKindText, 10> kTexts{{
        {"Database", "Database error: {}"},
        {"NotFound", "Not found: {}"},
        {"AlreadyExists", "Already exists: {}"},
        {"Encryption", "Encryption error: {}"},
        {"Decryption", "Decryption error: {}"},
        {"KeyDerivation", "Key derivation error: {}"},
        {"InvalidState", "Invalid state: {}"},
        {"Migration", "Migration error: {}"},
        {"Conflict", "Conflict: {}"},
        {"Other", "Other error: {}"},
    }};
};

class StoreError : public base::KindError<StoreErrorKinds> {
public:
    using KindError::KindError;

    // The factories take the string by value and move it on, so a temporary is not copied.
    static StoreError database(std::string message) { return {Kind::Database, std::move(message)}; }
    static StoreError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
    static StoreError already_exists(std::string detail) { return {Kind::AlreadyExists, std::move(detail)}; }
    static StoreError encryption(std::string detail) { return {Kind::Encryption, std::move(detail)}; }
    static StoreError decryption(std::string detail) { return {Kind::Decryption, std::move(detail)}; }
    static StoreError key_derivation(std::string detail) { return {Kind::KeyDerivation, std::move(detail)}; }
    static StoreError invalid_state(std::string detail) { return {Kind::InvalidState, std::move(detail)}; }
    static StoreError migration(std::string detail) { return {Kind::Migration, std::move(detail)}; }
    static StoreError conflict(std::string detail) { return {Kind::Conflict, std::move(detail)}; }
    static StoreError other(std::string detail) { return {Kind::Other, std::move(detail)}; }
};

// Defined out of line, so callers must link store_error.cpp.
std::string_view kind_name(StoreError::Kind kind);

}  // namespace drelm::db
