#pragma once
// The short random code handed out with each admin client certificate, shown to the operator
// once and kept only as a hash: "XXXX-XXXX", eight characters drawn uniformly from an alphabet
// of 32 that leaves out the look-alikes I, O, 0 and 1 (40 bits in all).

#include <string>
#include <string_view>

namespace drelm::common {

inline constexpr std::string_view kRecoveryCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string generate_recovery_code();

}  // namespace drelm::common
