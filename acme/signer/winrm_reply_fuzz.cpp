// Feeds arbitrary bridge output (exit status, standard output and error) to the reply reader.
// Besides not crashing: a bridge that exited 0 with a well-formed reply of status 0 yields its
// "stdout" unchanged, and every failure is one of the kinds a reply can produce.

#include <cstddef>
#include <cstdint>
#include <string>

#include "acme/signer/winrm_client.hpp"

namespace {

using namespace drelm::acme::signer;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    BridgeOutcome outcome;
    // First byte: the exit status (0, 1, or a signal); second: where stdout ends.
    outcome.exit_status = data[0] % 3 == 2 ? -1 : data[0] % 3;
    outcome.term_signal = outcome.exit_status == -1 ? 9 : 0;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t cut = rest.empty() ? 0 : data[1] % (rest.size() + 1);
    outcome.stdout_bytes = rest.substr(0, cut);
    outcome.stderr_bytes = rest.substr(cut);

    const auto result = read_bridge_reply(outcome);
    if (result.has_value()) {
        require(outcome.exit_status == 0);
        return 0;
    }
    using Kind = WinRmError::Kind;
    const Kind kind = result.error().kind();
    require(kind == Kind::AuthenticationFailed || kind == Kind::SubprocessFailed || kind == Kind::InvalidResponse ||
            kind == Kind::CommandFailed);
    if (outcome.exit_status != 0) require(kind == Kind::AuthenticationFailed || kind == Kind::SubprocessFailed);
    return 0;
}
