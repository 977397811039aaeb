#pragma once
// The error of the ACME engine's steps. Each kind shows as its fixed text with the detail filled
// in; the problem documents that reach clients are made from it.

#include <string>
#include <utility>

namespace drelm::acme::state {

class AcmeError {
public:
    enum class Kind {
        Internal,  // "Internal error: {}"
    };

    static AcmeError internal(std::string detail) { return {Kind::Internal, std::move(detail)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string to_string() const;

    bool operator==(const AcmeError&) const = default;

private:
    AcmeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace drelm::acme::state
