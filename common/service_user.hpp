#pragma once
// The system group and user the service runs as, created with the platform's account tools
// when they are missing.

#include "base/result.hpp"
#include "common/common_error.hpp"
#include "common/security_config.hpp"

namespace drelm::common {

// Makes sure the group, then the user (a system account with that primary group, no login shell
// and no home directory) exist. An account that exists is left as it is, whatever its settings.
// Fails with `UserGroup`: "Failed to create group: {error}" / "groupadd failed for {group}",
// "Failed to create user: {error}" / "useradd failed for {user}". The account tools' own
// messages reach the terminal; the look-ups print nothing.
base::Result<void, CommonError> create_service_user(const SecurityConfig& config);

}  // namespace drelm::common
