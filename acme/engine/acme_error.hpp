#pragma once
// The refusals of the engine's name and contact checks, with the texts clients see. Each kind
// shows as its fixed text with the detail filled in.

#include <array>
#include <string>
#include <utility>

#include "base/kind_error.hpp"

namespace drelm::acme::engine {

struct AcmeErrorKinds {
    enum class Kind { RejectedIdentifier, Malformed, InvalidContact };
    static constexpr std::array<base::ErrorKindText, 3> kTexts{{
        {"RejectedIdentifier", "Rejected identifier: {}"},
        {"Malformed", "Malformed request: {}"},
        {"InvalidContact", "Invalid contact: {}"},
    }};
};

class AcmeError : public base::KindError<AcmeErrorKinds> {
public:
    using KindError::KindError;

    static AcmeError rejected_identifier(std::string detail) { return {Kind::RejectedIdentifier, std::move(detail)}; }
    static AcmeError malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }
    static AcmeError invalid_contact(std::string detail) { return {Kind::InvalidContact, std::move(detail)}; }
};

}  // namespace drelm::acme::engine
