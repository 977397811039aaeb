#pragma once
// `--update-crl`: signs a fresh CRL of the local CA from the persisted revocation list and
// writes it into the CA directory (`ca/crl.der`, `ca/crl.pem`, `ca/crl-last-update`), where the
// CRL endpoint serves it. The CRL number comes from the counter the server's on-demand CRLs
// share (`ca/crl-number`), taken and saved before any file is replaced, so no two CRLs of the CA
// ever carry the same number, whether they come from parallel runs or from the server.

#include <cstdio>
#include <filesystem>

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// What a run that did not fail ended with.
enum class CrlUpdateOutcome {
    Written,
    // There is no `ca` directory: "ERROR: CA not initialized at {}" is on `err`; the process
    // ends with status 1 and no further error line.
    CaMissing,
};

// The work of the command on `state_dir`, printing its report on `out` and `err`. Reads the
// lockbox passphrase from the environment (which takes it out of the environment).
base::Result<CrlUpdateOutcome, DispatchError> regenerate_crl(const std::filesystem::path& state_dir, std::FILE* out,
                                                           std::FILE* err);

// The command as the dispatcher runs it: the state directory of `cli` (default
// "/opt/drelm-acme"), its WARN events on standard error; a missing CA directory ends the
// process with status 1.
base::Result<void, DispatchError> update_crl(const server::Cli& cli);

}  // namespace drelm::acme::cli
