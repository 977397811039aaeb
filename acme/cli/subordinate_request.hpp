#pragma once
// `--generate-subordinate-csr`: the first half of enrolling this system as a subordinate CA under
// a parent CA run elsewhere. Makes the state directory and the lockbox, generates the future CA
// key, writes `drelm-acme.csr` for it, keeps the key in the lockbox as "pending-subordinate",
// records the pending state in `ca/config.json` and prints the operator's next steps. The import
// (`--import-cert`) reads what this leaves behind. A `ca/config.json` of a live CA is never
// replaced: the command then stops before creating anything.

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// Blocking; runs on the dispatcher's thread.
base::Result<void, DispatchError> generate_subordinate_csr(const server::Cli& cli);

}  // namespace drelm::acme::cli
