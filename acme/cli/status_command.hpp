#pragma once
// `--status`: a one-screen report on an installation (its directory, CA material and
// `acme-config.json`, the configured port and external URL, whether the service and the CRL
// timer are active and whether the port listens). It only reads, and always ends successfully.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// Whether the output of `ss -tlnH` lists a listening socket whose local port is `port` exactly
// (so 8080 does not make 80 listen).
bool port_is_listening(std::string_view ss_output, std::uint64_t port);

// The report on `dir`, written to `out`.
void print_status_report(const std::filesystem::path& dir, std::FILE* out);

// The command as the dispatcher runs it: the state directory of `cli`, else "/opt/drelm-acme".
base::Result<void, DispatchError> show_status(const server::Cli& cli);

}  // namespace drelm::acme::cli
