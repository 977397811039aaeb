#pragma once
// The systemd units that run an installation: the server service, and a oneshot service with its
// timer each for the CRL regeneration (every 6 hours) and the TLS renewal check (every 24 hours).
//
// The units run as root, so no value written into them may add a directive or an argument. Values
// are checked first (the bind address an IP literal, the external URL an http(s) URL of visible
// ASCII without blanks or quotes, paths without control characters) and then written in the
// unit-file syntax: "%" doubled everywhere (specifiers), "$" doubled in command arguments
// (environment substitution), and a command argument or path-list entry that holds blanks, quotes
// or backslashes written as a double-quoted word with quotes and backslashes escaped. Ordinary
// values (no such characters) are written as they are.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "acme/setup/wizard_answers.hpp"  // kDefaultBindAddress, shared with the setup interview
#include "base/result.hpp"

namespace drelm::acme::setup {

// Where the units go.
inline constexpr std::string_view kSystemdUnitDirectory = "/etc/systemd/system";
// Written after "Documentation=" in the server unit.
inline constexpr std::string_view kDocumentationUrl = "https://drelm-acme.example/docs";
// What the units start the server with when acme-config.json names no port or external URL.
inline constexpr std::uint64_t kDefaultServicePort = 6446;
inline constexpr std::string_view kDefaultExternalUrl = "https://localhost:6446";

struct ServiceUnitValues {
    std::string executable;  // absolute path of the drelm-acme executable
    std::string directory;   // the installation (state) directory
    std::uint64_t port = kDefaultServicePort;
    std::string bind{kDefaultBindAddress};
    std::string external_url{kDefaultExternalUrl};
};

// Port, bind address and external URL from the parsed acme-config.json: "port" when it is a
// non-negative integer, "bind" and "external_url" when they are strings; anything else (another
// type, a missing member, a document that is not an object) leaves the default. The two paths
// are left empty.
ServiceUnitValues service_values_from_config(const nlohmann::json& config);

struct UnitFile {
    std::string_view name;  // "drelm-acme.service", ...
    std::string text;
};

// Why `values` cannot be written into a unit that runs as root, naming the value; none when they
// can.
std::optional<std::string> unsafe_unit_value(const ServiceUnitValues& values);

// The five units, in the order drelm-acme.service, drelm-acme-crl.service, drelm-acme-crl.timer,
// drelm-acme-renew.service, drelm-acme-renew.timer; the text of `unsafe_unit_value` when the
// values are refused. With `admin_user` the server is started with --admin-user (the setup's
// dashboard user, whose password is in the environment file).
base::Result<std::array<UnitFile, 5>, std::string> build_service_units(
    const ServiceUnitValues& values, const std::optional<std::string>& admin_user = std::nullopt);

// ---- the unit-file syntax ----

// The lines, each ended by a line feed.
std::string text_lines(std::initializer_list<std::string_view> lines);
// Whether `text` holds a control character (below 0x20, or DEL): none may reach a unit file.
bool has_control_character(std::string_view text);

// One argument of a command line after the program: "%" and "$" doubled, quoted when needed.
std::string unit_command_argument(std::string_view value);
// The program of a command line: "%" doubled, quoted when needed. Its "$" stays single, since
// the program path is taken literally.
std::string unit_command_program(std::string_view path);
// A path setting taken whole (WorkingDirectory=, EnvironmentFile=): "%" doubled, never quoted,
// since those settings take quotes literally.
std::string unit_path_value(std::string_view path);
// One entry of a space-separated path list (ReadWritePaths=): "%" doubled, quoted when needed.
std::string unit_path_list_entry(std::string_view path);

}  // namespace drelm::acme::setup
