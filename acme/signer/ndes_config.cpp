/*
 * Reads the NDES settings out of parsed JSON and builds the URLs for the SCEP operations. Only an
 * absent or unusable "url" makes the reader give up; other bad values silently leave the defaults
 * of NdesConfig in place. Ranges are not judged here: a 0 is passed on as written, and
 * NdesSigner::create refuses it.
 */
#include "acme/signer/ndes_config.hpp"

#include <nlohmann/json.hpp>

namespace drelm::acme::signer {
namespace {

// -3, 2.5 and "30" give the fallback, 0 is taken as 0. Unsigned values are fetched first because
// those above the signed 64-bit maximum would not survive the signed read below.
std::uint64_t number_or(const nlohmann::json& object, const char* key, std::uint64_t fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return fallback;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const std::int64_t value = it->get<std::int64_t>();
    return value < 0 ? fallback : static_cast<std::uint64_t>(value);
}

std::optional<std::string> text_or_none(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<NdesConfig> read_ndes_config(const nlohmann::json& whole_config) {
    if (!whole_config.is_object()) return std::nullopt;
    const auto ndes = whole_config.find("ndes");
    if (ndes == whole_config.end() || !ndes->is_object()) return std::nullopt;
    const auto url = ndes->find("url");
    if (url == ndes->end() || !url->is_string()) return std::nullopt;

    NdesConfig config;
    config.url = url->get<std::string>();
    if (const auto password = ndes->find("challenge_password"); password != ndes->end() && password->is_string())
        config.challenge_password.emplace(password->get_ref<const std::string&>());
    config.ca_cert_path = text_or_none(*ndes, "ca_cert_path");
    config.max_concurrent_requests = number_or(*ndes, "max_concurrent_requests", config.max_concurrent_requests);
    config.timeout_secs = number_or(*ndes, "timeout_secs", config.timeout_secs);
    config.poll_interval_secs = number_or(*ndes, "poll_interval_secs", config.poll_interval_secs);
    // The mask makes the narrowing explicit: 4294967297 becomes 1.
    config.max_poll_attempts =
        static_cast<std::uint32_t>(number_or(*ndes, "max_poll_attempts", config.max_poll_attempts) & 0xFFFFFFFFu);
    return config;
}

std::string ndes_operation_url(std::string_view url, std::string_view operation) {
    std::string out(url);
    // "/scep" gives "/scep?operation=GetCACert", and "/scep?x=1" gives
    // "/scep?x=1&operation=GetCACert". Neither argument is escaped.
    out += url.find('?') == std::string_view::npos ? "?" : "&";
    out += "operation=";
    out += operation;
    return out;
}

}  // namespace drelm::acme::signer
