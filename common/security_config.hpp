#pragma once
// The settings of the security routines: the account the service runs as and the permission bits
// the hardening gives the installation's files.

#include <cstdint>
#include <string>

namespace drelm::common {

struct SecurityConfig {
    std::string service_user = "drelm";
    std::string service_group = "drelm";
    std::uint32_t key_file_mode = 0600;
    std::uint32_t config_file_mode = 0640;
    std::uint32_t dir_mode = 0750;
};

}  // namespace drelm::common
