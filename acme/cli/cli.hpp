#pragma once
// The command line of `drelm-acme`: the option table (names, value names, defaults, help texts,
// the DRELM_ADMIN_USER fallback of --admin-user and the DRELM_ADMIN_PASSWORD-only password) and
// the parse into `Cli`. Every mode is chosen by a flag, except the one command word `backup`
// (what the backup timer runs); there are no positional arguments.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acme/server/command_line.hpp"

namespace drelm::acme::cli {

using server::Cli;

inline constexpr std::string_view kCommandName = "drelm-acme";

// A parse that ends the process instead of yielding a record: help or version (status 0, the
// text for standard output) or a command-line error (status 2, the parser's message and the
// usage line for standard error).
struct ParseExit {
    int status = 0;
    std::string output;
    std::string error_output;
};

// Parses `args`, whose first element stands for the program. The two environment variables are
// read here, once per parse.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

// As `parse_cli`, but a ParseExit is printed and the process ends with its status.
Cli parse_cli_or_exit(const std::vector<std::string>& args);

}  // namespace drelm::acme::cli
