#pragma once
// Typed columns and parameters for the store's statements. Columns are found by name and their
// PostgreSQL type is checked before they are read: a NULL where the record needs a value, or a
// column of another type, is a decoding error (`DecodeError`, reported as a database error).
// Relies on the session settings of the pool (TimeZone UTC, DateStyle ISO).

#include <pqxx/row>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "db/records.hpp"

namespace drelm::db::pg {

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string text(const pqxx::row& row, const char* column);
std::optional<std::string> optional_text(const pqxx::row& row, const char* column);
base::Uuid uuid(const pqxx::row& row, const char* column);
std::optional<base::Uuid> optional_uuid(const pqxx::row& row, const char* column);
std::optional<JsonValue> optional_json(const pqxx::row& row, const char* column);
std::optional<std::vector<std::string>> optional_text_array(const pqxx::row& row, const char* column);
base::UtcTime time(const pqxx::row& row, const char* column);
std::optional<base::UtcTime> optional_time(const pqxx::row& row, const char* column);
std::optional<bool> optional_boolean(const pqxx::row& row, const char* column);
std::int64_t bigint(const pqxx::row& row, const char* column);
base::Bytes bytea(const pqxx::row& row, const char* column);
std::optional<base::Bytes> optional_bytea(const pqxx::row& row, const char* column);
std::optional<base::SecretBytes> optional_secret_bytea(const pqxx::row& row, const char* column);

// The database client's message of a failure, without its trailing line break.
std::string client_message(const std::exception& e);

// Parameter texts, for the server to read as the column's type.
std::string time_parameter(base::UtcTime time);
std::string text_array_parameter(const std::vector<std::string>& items);

// A timestamptz as the server writes it ("2024-02-29 12:00:00.123456+00").
base::UtcTime parse_timestamptz(std::string_view text);

}  // namespace drelm::db::pg
