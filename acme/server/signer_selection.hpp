#pragma once
// Who signs: the local CA, or the Windows certification authority that `<state_dir>/ca/config.json`
// forwards requests to. Chosen once at start-up; a choice that cannot be made never stops the
// server, it leaves the local CA to sign.

#include <memory>

#include "acme/server/server_config.hpp"
#include "acme/signer/external_signer.hpp"

namespace drelm::acme::server {

// The signer that ca/config.json selects ("type" "windows_bridge" with a "windows_ca" object, or
// "ndes_bridge" with an "ndes" object holding a string "url"), or none. Nothing is logged when
// the file is missing, unreadable, not a non-empty JSON object, or of another type; a Windows or
// NDES configuration that cannot be used is logged at WARN under `drelm_acme::server`. The
// Windows password comes from DRELM_WINDOWS_CA_PASSWORD (taken out of the environment once
// read), else from the lockbox entry "windows-ca-password" opened with the start-up passphrase.
// No connection is made here.
std::shared_ptr<signer::ExternalSigner> select_signer(const AcmeServerConfig& config);

}  // namespace drelm::acme::server
