// Feeds a CA configuration and certificate bytes to the CA algorithm detection. The input is
// split at its first NUL byte: the text before it is parsed as JSON (anything that does not parse
// stands for a configuration without an algorithm), the bytes after it are the certificate.
// Besides not crashing: a configuration name the stored-name reader knows decides alone; every
// other case gives exactly what the certificate gives; P-521 never comes out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/state/ca_algorithm.hpp"

namespace {

using namespace drelm;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view config_text = input.substr(0, split);
    const std::string_view certificate = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
    const base::ByteView certificate_der(reinterpret_cast<const std::uint8_t*>(certificate.data()), certificate.size());

    nlohmann::json config = nlohmann::json::parse(config_text, nullptr, false);
    if (config.is_discarded()) config = nlohmann::json::object();

    const auto detected = acme::state::detect_ca_algorithm(config, certificate_der);
    const auto from_certificate = acme::state::algorithm_from_certificate(certificate_der);

    std::optional<core::algo::AlgorithmId> named;
    if (config.is_object() && config.contains("algorithm") && config["algorithm"].is_string())
        named = acme::state::algorithm_from_stored_name(config["algorithm"].get<std::string>());

    if (named) {
        require(detected.has_value() && *detected == *named);
    } else {
        require(detected.has_value() == from_certificate.has_value());
        if (detected) require(*detected == *from_certificate);
        else require(detected.error() == from_certificate.error());
    }
    if (detected) require(*detected != core::algo::AlgorithmId::EcdsaP521);
    return 0;
}
