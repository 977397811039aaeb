#pragma once
// How the admin JSON views write their answers: generic JSON objects, so that the members of
// every object, nested ones included, come in ascending byte order of their names whatever
// order they were filled in; compact; "application/json". Texts that are not UTF-8 (a hostile
// certificate's names) are written with U+FFFD in place of the bad bytes rather than failing.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/http/http_message.hpp"
#include "base/time.hpp"

namespace drelm::acme::admin {

http::Response json_reply(std::uint16_t status, const nlohmann::json& body);

// The text, or null when there is none.
inline nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The variant name of a status with an initial capital: "valid" -> "Valid".
std::string capitalised(std::string_view status);

// RFC 3339 in UTC with "+00:00" for the zone and a fraction only when it is not zero.
inline std::string view_time(base::UtcTime time) { return base::format_rfc3339_plus_offset(time); }

}  // namespace drelm::acme::admin
