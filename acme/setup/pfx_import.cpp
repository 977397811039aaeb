#include "acme/setup/pfx_import.hpp"

namespace drelm::acme::setup {

base::Result<PfxCa, std::string> read_pfx_ca(std::span<const std::uint8_t> pfx, std::string_view password) {
    (void)pfx;
    (void)password;
    return base::Err(std::string("Failed to parse PKCS#12: not available in this build yet"));
}

}  // namespace drelm::acme::setup
