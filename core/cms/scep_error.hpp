#pragma once
// The one error type of the SCEP message layer, shared by the SCEP server and the SCEP client of
// an external signer. Each kind shows a fixed prefix followed by its detail:
//
//   Http           "HTTP error: {detail}"
//   ServerFailure  "SCEP server returned failure: {detail}"
//   InvalidCms     "invalid CMS message: {detail}"
//   Pending        "certificate not yet issued (pending)"   (the detail, a transaction ID, is not shown)
//   Configuration  "configuration error: {detail}"
//   Crypto         "crypto error: {detail}"

#include <string>

#include "core/der/error.hpp"

namespace drelm::core::cms {

class ScepError {
public:
    enum class Kind { Http, ServerFailure, InvalidCms, Pending, Configuration, Crypto };

    ScepError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static ScepError http(std::string detail) { return {Kind::Http, std::move(detail)}; }
    static ScepError server_failure(std::string detail) { return {Kind::ServerFailure, std::move(detail)}; }
    static ScepError invalid_cms(std::string detail) { return {Kind::InvalidCms, std::move(detail)}; }
    static ScepError pending(std::string transaction_id) { return {Kind::Pending, std::move(transaction_id)}; }
    static ScepError configuration(std::string detail) { return {Kind::Configuration, std::move(detail)}; }
    static ScepError crypto(std::string detail) { return {Kind::Crypto, std::move(detail)}; }

    // A CMS structure that cannot be read or written: InvalidCms with the DER fault and, when it
    // is known, " at DER byte " and its offset.
    static ScepError from_der_error(const der::DerError& error);

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string to_string() const;

    bool operator==(const ScepError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace drelm::core::cms
