/*
 * Builds the text of systemd units from a set of values, and reads part of those values from a
 * parsed configuration. The builder first runs the check, which stops at the first value it
 * refuses, then escapes each text for the setting it lands in and joins the lines. The four public
 * escaping functions are one routine with different switches, so the quoting rules live in a
 * single place. Escaping passes control characters through unchanged; for the two paths it is the
 * check that refuses them.
 */
#include "acme/setup/systemd_units.hpp"

#include <utility>  // before any Asio header

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/server/start_server.hpp"
#include "common/file_modes.hpp"

namespace drelm::acme::setup {
namespace {

// char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and count as below
// 0x20. The cast keeps paths with such letters acceptable.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Visible ASCII without quotes: nothing in it can end a word or a line of a unit file.
bool is_plain_url_character(char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\''; }

bool is_http_url(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("https://")) rest.remove_prefix(8);
    else if (rest.starts_with("http://")) rest.remove_prefix(7);
    else return false;
    if (rest.empty()) return false;
    for (const char c : url)
        if (!is_plain_url_character(c)) return false;
    return true;
}

// Characters that make the unit-file word splitter see more than one word, or that it unquotes
// or unescapes; a lone ";" separates commands.
bool needs_quotes(std::string_view value) {
    // An empty argument written without quotes would vanish, and the next word would take its
    // place.
    if (value.empty() || value == ";") return true;
    return value.find_first_of(" \t\"'\\") != std::string_view::npos;
}

struct Escapes {
    bool dollar = false;  // "$" doubled (command arguments, where environment substitution runs)
    bool quote = false;   // quoted when needed (words of a command line or of a list)
};

// For /srv/a b$1% a command argument becomes "/srv/a b$$1%%" with the quotes, a program or list
// entry "/srv/a b$1%%" with the quotes, and a whole path value /srv/a b$1%% without them.
std::string escaped(std::string_view value, Escapes escapes) {
    // A value holding a quote or backslash always needs quotes, so where quoting is allowed
    // neither goes out unescaped. Where it is not, both are written literally.
    const bool quoted = escapes.quote && needs_quotes(value);
    std::string out;
    out.reserve(value.size() + 2);
    if (quoted) out += '"';
    for (const char c : value) {
        if (c == '%') out += "%%";
        else if (c == '$' && escapes.dollar) out += "$$";
        else if (quoted && (c == '"' || c == '\\')) (out += '\\') += c;
        else out += c;
    }
    if (quoted) out += '"';
    return out;
}

// `description` is the whole line, "Description=" included, and `command` goes in unescaped, so
// callers pass fixed switches. There is no [Install] section, because a timer starts the service.
std::string oneshot_service(std::string_view description, std::string_view command, const ServiceUnitValues& values) {
    const std::string exec_start = fmt::format("ExecStart={} {} -s {}", unit_command_program(values.executable),
                                               command, unit_command_argument(values.directory));
    // The "-" before the path lets the unit start even when the file does not exist.
    const std::string environment = fmt::format("EnvironmentFile=-{}", unit_path_value(values.directory + "/drelm-acme.env"));
    return text_lines({"[Unit]", description, "After=network.target", "", "[Service]", "Type=oneshot", environment,
                       exec_start, "User=root"});
}

}  // namespace

// An empty entry becomes a blank line, which is how the unit texts separate their sections.
std::string text_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (const std::string_view line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

bool has_control_character(std::string_view text) {
    for (const char c : text)
        if (is_control(c)) return true;
    return false;
}

ServiceUnitValues service_values_from_config(const nlohmann::json& config) {
    ServiceUnitValues values;
    if (!config.is_object()) return values;
    // The parser stores non-negative integers as unsigned, so 6446 is taken while -1, 6446.0 and
    // "6446" keep the default. A value built in code from a signed int is not unsigned either.
    if (const auto port = config.find("port"); port != config.end() && port->is_number_unsigned())
        values.port = port->get<std::uint64_t>();
    if (const auto bind = config.find("bind"); bind != config.end() && bind->is_string())
        values.bind = bind->get<std::string>();
    if (const auto url = config.find("external_url"); url != config.end() && url->is_string())
        values.external_url = url->get<std::string>();
    return values;
}

std::optional<std::string> unsafe_unit_value(const ServiceUnitValues& values) {
    const auto refused = [](std::string_view why) {
        return std::optional(fmt::format("Refusing to write the service units: {}", why));
    };
    // The listen address start-up accepts: an IPv4 literal, or an IPv6 literal in brackets.
    if (!server::parse_bind_address(values.bind, 0))
        return refused("\"bind\" in acme-config.json must be an IPv4 address or a bracketed IPv6 address");
    if (!is_http_url(values.external_url))
        return refused("\"external_url\" in acme-config.json must be an http:// or https:// URL of visible ASCII "
                       "characters without spaces or quotes");
    // Quotes do not keep a line feed from ending the line: "/srv/a" followed by one and "User=x"
    // would add a directive. Such characters are therefore refused, not escaped.
    if (has_control_character(values.directory)) return refused("the installation directory contains a control character");
    if (has_control_character(values.executable)) return refused("the executable path contains a control character");
    return std::nullopt;
}

base::Result<std::array<UnitFile, 5>, std::string> build_service_units(const ServiceUnitValues& values,
                                                                       const std::optional<std::string>& admin_user) {
    if (auto unsafe = unsafe_unit_value(values)) return base::Err(std::move(*unsafe));

    std::string exec_start =
        fmt::format("ExecStart={} -s {} --port {} --host {} --external-url {}", unit_command_program(values.executable),
                    unit_command_argument(values.directory), values.port, unit_command_argument(values.bind),
                    unit_command_argument(values.external_url));
    // A name that is present but empty still adds the option, with "" as its argument.
    if (admin_user) exec_start += " --admin-user " + unit_command_argument(*admin_user);
    const std::string documentation = fmt::format("Documentation={}", kDocumentationUrl);
    const std::string environment = fmt::format("EnvironmentFile=-{}", unit_path_value(values.directory + "/drelm-acme.env"));
    const std::string working_directory = fmt::format("WorkingDirectory={}", unit_path_value(values.directory));
    // ProtectSystem=strict makes the file system read-only for the server, so without this entry
    // it could not write to its own directory.
    const std::string read_write = fmt::format("ReadWritePaths={}", unit_path_list_entry(values.directory));

    // install_service takes the first three entries by position, so their order must hold.
    // "$MAINPID" keeps its single "$" because systemd is meant to replace it. The renewal timer
    // fires one hour after boot, then 24 hours after the service was last started.
    return std::array<UnitFile, 5>{
        UnitFile{"drelm-acme.service",
                 text_lines({"[Unit]", "Description=DRELM ACME Server - Automatic Certificate Management", documentation,
                             "After=network.target", "", "[Service]", "Type=simple", environment, exec_start,
                             "ExecReload=/bin/kill -HUP $MAINPID", "Restart=always", "RestartSec=5", "User=root",
                             working_directory, "", "# Security hardening", "NoNewPrivileges=true",
                             "ProtectSystem=strict", "ProtectHome=true", read_write, "PrivateTmp=true", "", "[Install]",
                             "WantedBy=multi-user.target"})},
        UnitFile{"drelm-acme-crl.service", oneshot_service("Description=DRELM ACME CRL Update", "--update-crl", values)},
        UnitFile{"drelm-acme-crl.timer", std::string(common::crl_timer_unit_text())},
        UnitFile{"drelm-acme-renew.service",
                 oneshot_service("Description=DRELM ACME TLS Certificate Renewal", "--renew-tls", values)},
        UnitFile{"drelm-acme-renew.timer",
                 text_lines({"[Unit]", "Description=DRELM ACME TLS Certificate Renewal Timer", "", "[Timer]",
                             "OnBootSec=1h", "OnUnitActiveSec=24h", "Persistent=true", "", "[Install]",
                             "WantedBy=timers.target"})},
    };
}

// "$HOME" is written "$$HOME", which systemd turns back into a literal "$HOME" for the program.
std::string unit_command_argument(std::string_view value) { return escaped(value, {.dollar = true, .quote = true}); }
std::string unit_command_program(std::string_view path) { return escaped(path, {.dollar = false, .quote = true}); }
std::string unit_path_value(std::string_view path) { return escaped(path, {.dollar = false, .quote = false}); }
// A blank separates entries here, so a path containing one has to be quoted to stay a single
// entry.
std::string unit_path_list_entry(std::string_view path) { return escaped(path, {.dollar = false, .quote = true}); }

}  // namespace drelm::acme::setup
