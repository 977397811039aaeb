#pragma once
// `--renew-tls`: keeps the server's own HTTPS certificate `tls/server.crt` fresh. When fewer than
// 31 days remain (or it has expired) the local CA issues a new one for the same names with a new
// key, valid for 365 days; the old files are kept as timestamped copies, the key goes into the
// lockbox (or `tls/server.key` without one), the CA's serial counter into `ca/config.json`, and a
// running `drelm-acme.service` is reloaded and restarted.
//
// Certificate and key always match on disk: the new key is stored first, and a failure while the
// certificate files are replaced puts the previous certificate and key back.

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// Runs the renewal on `cli.state_dir` (default "/opt/drelm-acme"). Nothing to do (no
// certificate, or one still valid) is success. The CA directory, CA certificate or CA key missing
// while a renewal is due prints its "ERROR:" line and ends the process with status 1 at once,
// with no "Error:" line after it. A failing `systemctl restart` is an error, and the renewed
// files stay.
base::Result<void, DispatchError> renew_tls_certificate(const server::Cli& cli);

}  // namespace drelm::acme::cli
