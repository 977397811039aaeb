/*
 * Checks the systemd unit texts that the setup produces, from config JSON to finished lines. One
 * test compares the five texts whole for plain values, one covers which JSON values reach the unit
 * values, one sends hostile values through the builder, and the last calls the four escaping
 * functions directly. Hostile cases start from the plain values with one field changed, so a
 * difference comes from that field. Those cases compare selected lines exactly and, for everything
 * else, only the list of setting names against a plain build.
 */
#include "acme/setup/systemd_units.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace drelm::acme::setup {
namespace {

using ::testing::HasSubstr;

// None of these characters needs quoting or escaping, so they appear in the unit texts just as
// written here. The hostile-value test changes one field of a fresh copy, so altering a value here
// also means altering the literal ExecStart lines further down.
ServiceUnitValues ordinary() {
    return ServiceUnitValues{.executable = "/usr/local/bin/drelm-acme",
                             .directory = "/opt/drelm-acme",
                             .port = 6446,
                             .bind = "0.0.0.0",
                             .external_url = "https://ca.example.com:6446"};
}

// Throws on a refusal because ASSERT_TRUE works only in functions returning void. GoogleTest
// reports the exception as a failure of the running test, with the refusal's text in it.
std::array<UnitFile, 5> built(const ServiceUnitValues& values) {
    auto units = build_service_units(values);
    if (!units) throw std::runtime_error("refused: " + units.error());
    return *units;
}

// The setting names of a unit text, one per line ("" for empty and section lines), so that a
// value smuggling in a line shows as a changed list.
std::vector<std::string> setting_names(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    // Each line is cut at its first equals sign: "Type=simple" gives "Type", while "[Service]" and
    // "# Security hardening" have none and give "". Further equals signs inside a value do not
    // change its entry.
    std::string line;
    while (std::getline(lines, line)) names.push_back(line.substr(0, line.find('=') == std::string::npos ? 0 : line.find('=')));
    return names;
}

// Gives the first matching line. Callers keep the equals sign in the prefix, so "ExecStart="
// cannot match an "ExecStartPre=" line.
std::string line_starting(const std::string& text, std::string_view prefix) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with(prefix)) return line;
    // A missing setting comes back as a readable text instead of an empty string, so the failed
    // comparison says which line was absent.
    return "<no " + std::string(prefix) + " line>";
}

// Whole texts are compared, so the order of settings, the blank lines and the final newline count
// too. The minus in "EnvironmentFile=-" tells systemd to carry on when that file does not exist.
TEST(ServiceUnits, OrdinaryValuesGiveTheFiveTexts) {
    const auto units = built(ordinary());
    EXPECT_EQ(units[0].name, "drelm-acme.service");
    EXPECT_EQ(units[0].text,
              "[Unit]\n"
              "Description=DRELM ACME Server - Automatic Certificate Management\n"
              "Documentation=https://drelm-acme.example/docs\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "EnvironmentFile=-/opt/drelm-acme/drelm-acme.env\n"
              "ExecStart=/usr/local/bin/drelm-acme -s /opt/drelm-acme --port 6446 --host 0.0.0.0 --external-url "
              "https://ca.example.com:6446\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n"
              "Restart=always\n"
              "RestartSec=5\n"
              "User=root\n"
              "WorkingDirectory=/opt/drelm-acme\n"
              "\n"
              "# Security hardening\n"
              "NoNewPrivileges=true\n"
              "ProtectSystem=strict\n"
              "ProtectHome=true\n"
              "ReadWritePaths=/opt/drelm-acme\n"
              "PrivateTmp=true\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    EXPECT_EQ(units[1].name, "drelm-acme-crl.service");
    EXPECT_EQ(units[1].text,
              "[Unit]\nDescription=DRELM ACME CRL Update\nAfter=network.target\n\n[Service]\nType=oneshot\n"
              "EnvironmentFile=-/opt/drelm-acme/drelm-acme.env\n"
              "ExecStart=/usr/local/bin/drelm-acme --update-crl -s /opt/drelm-acme\nUser=root\n");
    EXPECT_EQ(units[2].name, "drelm-acme-crl.timer");
    EXPECT_EQ(units[2].text,
              "[Unit]\nDescription=DRELM ACME CRL Update Timer\n\n[Timer]\nOnBootSec=5min\nOnUnitActiveSec=6h\n"
              "Persistent=true\n\n[Install]\nWantedBy=timers.target\n");
    // The byte count stands apart from the literal above, so it still fails when the text and its
    // expected literal are edited together.
    EXPECT_EQ(units[2].text.size(), 140u);
    EXPECT_EQ(units[3].name, "drelm-acme-renew.service");
    EXPECT_EQ(units[3].text,
              "[Unit]\nDescription=DRELM ACME TLS Certificate Renewal\nAfter=network.target\n\n[Service]\n"
              "Type=oneshot\nEnvironmentFile=-/opt/drelm-acme/drelm-acme.env\n"
              "ExecStart=/usr/local/bin/drelm-acme --renew-tls -s /opt/drelm-acme\nUser=root\n");
    EXPECT_EQ(units[4].name, "drelm-acme-renew.timer");
    EXPECT_EQ(units[4].text,
              "[Unit]\nDescription=DRELM ACME TLS Certificate Renewal Timer\n\n[Timer]\nOnBootSec=1h\n"
              "OnUnitActiveSec=24h\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
    // Twelve more than the CRL timer's 140: the description is 13 characters longer, "1h" is 2
    // shorter than "5min", and "24h" is 1 longer than "6h".
    EXPECT_EQ(units[4].text.size(), 152u);
}

// Each member falls back on its own, and a wrong type is no error. A document that is not an
// object, such as an array or a bare string, gives the defaults throughout.
TEST(ServiceUnits, ConfigMembersOfTheWrongTypeTakeTheDefaults) {
    struct Case {
        const char* json;
        // 64 bits wide because the largest unsigned 64-bit number is expected to come through
        // unchanged.
        std::uint64_t port;
        std::string bind;
        std::string url;
    };
    // Taken from the constant, so a new default URL needs no edit here; the default port and bind
    // address are spelled out in the rows.
    const std::string url(kDefaultExternalUrl);
    // What counts is how the JSON parser stores a number, not its mathematical value: 8443 is an
    // unsigned integer and is used, while 8443.0 and 8.443e3 are floats and -1 is a signed
    // integer, so all three give 6446. Zero is a valid unsigned integer and is kept, not treated
    // as absent.
    const Case cases[] = {
        {R"({"port": 8443, "bind": "127.0.0.1", "external_url": "https://a.example"})", 8443, "127.0.0.1",
         "https://a.example"},
        {R"({"port": 0})", 0, "0.0.0.0", url},
        {R"({"port": 18446744073709551615})", 18446744073709551615u, "0.0.0.0", url},
        {R"({"port": -1})", 6446, "0.0.0.0", url},
        {R"({"port": 8443.0})", 6446, "0.0.0.0", url},
        {R"({"port": 8.443e3})", 6446, "0.0.0.0", url},
        {R"({"port": "8443", "bind": 1, "external_url": null})", 6446, "0.0.0.0", url},
        {R"({"port": 18446744073709551616})", 6446, "0.0.0.0", url},  // beyond 64 bits: a float
        {R"([{"port": 8443}])", 6446, "0.0.0.0", url},
        {R"("port")", 6446, "0.0.0.0", url},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const ServiceUnitValues values = service_values_from_config(nlohmann::json::parse(c.json));
        EXPECT_EQ(values.port, c.port);
        EXPECT_EQ(values.bind, c.bind);
        EXPECT_EQ(values.external_url, c.url);
    }
}

// Every hostile value is either refused, naming what is wrong, or written so that systemd reads
// back exactly the value, as one argument, and no setting is added or lost.
TEST(ServiceUnits, HostileValuesAreRefusedOrEscapedIntoExactlyTheirArguments) {
    struct Case {
        const char* name;
        // Applied to a fresh copy of the plain values, so cases cannot affect one another.
        std::function<void(ServiceUnitValues&)> change;
        std::string refusal;  // a part of the refusal, or empty when the value is written
        // The empty initialisers let a row stop after its last expectation. An empty exec_start
        // stands for the plain start line, whereas the three members below are compared only when
        // filled.
        std::string exec_start = {};
        std::string working_directory = {};
        std::string read_write_paths = {};
        // The CRL unit has its own ExecStart built from the executable and the directory, so their
        // escaping is checked there as well.
        std::string crl_exec_start = {};
    };
    const std::string ordinary_start =
        "ExecStart=/usr/local/bin/drelm-acme -s /opt/drelm-acme --port 6446 --host 0.0.0.0 --external-url "
        "https://ca.example.com:6446";
    // One directory is written three ways. "/opt/%h/$HOME" becomes "/opt/%%h/$$HOME" in ExecStart,
    // where systemd expands both specifiers and variables, but "/opt/%%h/$HOME" in
    // WorkingDirectory and ReadWritePaths, where a dollar is an ordinary character. A space needs
    // quotes in ExecStart and ReadWritePaths, which are split at spaces, and none in
    // WorkingDirectory, which is a single path. A lone semicolon is quoted because systemd would
    // otherwise read it as a separator between two commands.
    const Case cases[] = {
        {"a newline and a directive in bind",
         [](auto& v) { v.bind = "0.0.0.0\nExecStartPre=/bin/sh -c 'id > /tmp/owned'"; }, "\"bind\""},
        {"a second argument in bind", [](auto& v) { v.bind = "0.0.0.0 --admin-user x"; }, "\"bind\""},
        {"a host name as bind", [](auto& v) { v.bind = "ca.example.com"; }, "\"bind\""},
        {"localhost as bind", [](auto& v) { v.bind = "localhost"; }, "\"bind\""},
        {"an IPv6 literal without brackets", [](auto& v) { v.bind = "::1"; }, "\"bind\""},
        {"an IPv6 literal with a zone", [](auto& v) { v.bind = "[fe80::1%eth0]"; }, "\"bind\""},
        {"an empty bind", [](auto& v) { v.bind = ""; }, "\"bind\""},
        {"a bracketed IPv6 literal",
         [](auto& v) { v.bind = "[::1]"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s /opt/drelm-acme --port 6446 --host [::1] --external-url "
         "https://ca.example.com:6446"},
        {"a newline and a directive in the URL",
         [](auto& v) { v.external_url = "https://ca.example.com\nExecStartPre=/bin/sh"; }, "\"external_url\""},
        {"a space in the URL", [](auto& v) { v.external_url = "https://ca.example.com --admin-user x"; },
         "\"external_url\""},
        {"a double quote in the URL", [](auto& v) { v.external_url = "https://ca.example.com/\"x"; },
         "\"external_url\""},
        {"a single quote in the URL", [](auto& v) { v.external_url = "https://ca.example.com/'x"; },
         "\"external_url\""},
        {"another scheme", [](auto& v) { v.external_url = "file:///etc/shadow"; }, "\"external_url\""},
        {"a scheme alone", [](auto& v) { v.external_url = "https://"; }, "\"external_url\""},
        {"non-ASCII in the URL", [](auto& v) { v.external_url = "https://cä.example"; }, "\"external_url\""},
        {"a percent-encoded slash",
         [](auto& v) { v.external_url = "https://ca.example.com/%2F"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s /opt/drelm-acme --port 6446 --host 0.0.0.0 --external-url "
         "https://ca.example.com/%%2F"},
        {"an environment variable in the URL",
         [](auto& v) { v.external_url = "http://ca.example.com/$VAR/${HOME}"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s /opt/drelm-acme --port 6446 --host 0.0.0.0 --external-url "
         "http://ca.example.com/$$VAR/$${HOME}"},
        {"a backslash and a semicolon in the URL",
         [](auto& v) { v.external_url = "https://ca.example.com/a\\;b"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s /opt/drelm-acme --port 6446 --host 0.0.0.0 --external-url "
         "\"https://ca.example.com/a\\\\;b\""},
        {"a newline and a directive in the directory",
         [](auto& v) { v.directory = "/opt/x\nExecStartPre=/bin/sh"; }, "installation directory"},
        {"a tab in the directory", [](auto& v) { v.directory = "/opt/a\tb"; }, "installation directory"},
        {"a carriage return in the directory", [](auto& v) { v.directory = "/opt/a\rb"; }, "installation directory"},
        {"a newline in the executable path", [](auto& v) { v.executable = "/usr/bin/x\nUser=nobody"; },
         "executable path"},
        {"spaces in the directory",
         [](auto& v) { v.directory = "/opt/drelm acme --port 1"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s \"/opt/drelm acme --port 1\" --port 6446 --host 0.0.0.0 "
         "--external-url https://ca.example.com:6446",
         "WorkingDirectory=/opt/drelm acme --port 1", "ReadWritePaths=\"/opt/drelm acme --port 1\"",
         "ExecStart=/usr/local/bin/drelm-acme --update-crl -s \"/opt/drelm acme --port 1\""},
        {"quotes and a backslash in the directory",
         [](auto& v) { v.directory = "/opt/a\"b'c\\"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s \"/opt/a\\\"b'c\\\\\" --port 6446 --host 0.0.0.0 "
         "--external-url https://ca.example.com:6446",
         "WorkingDirectory=/opt/a\"b'c\\", "ReadWritePaths=\"/opt/a\\\"b'c\\\\\"",
         "ExecStart=/usr/local/bin/drelm-acme --update-crl -s \"/opt/a\\\"b'c\\\\\""},
        {"specifiers and variables in the directory",
         [](auto& v) { v.directory = "/opt/%h/$HOME"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s /opt/%%h/$$HOME --port 6446 --host 0.0.0.0 "
         "--external-url https://ca.example.com:6446",
         "WorkingDirectory=/opt/%%h/$HOME", "ReadWritePaths=/opt/%%h/$HOME",
         "ExecStart=/usr/local/bin/drelm-acme --update-crl -s /opt/%%h/$$HOME"},
        {"a lone semicolon as directory",
         [](auto& v) { v.directory = ";"; }, "",
         "ExecStart=/usr/local/bin/drelm-acme -s \";\" --port 6446 --host 0.0.0.0 "
         "--external-url https://ca.example.com:6446",
         "WorkingDirectory=;", "ReadWritePaths=\";\"", "ExecStart=/usr/local/bin/drelm-acme --update-crl -s \";\""},
        {"a space, a dollar and a percent in the executable path",
         [](auto& v) { v.executable = "/usr/local/my bin/drelm$1%"; }, "",
         "ExecStart=\"/usr/local/my bin/drelm$1%%\" -s /opt/drelm-acme --port 6446 --host 0.0.0.0 "
         "--external-url https://ca.example.com:6446",
         "", "", "ExecStart=\"/usr/local/my bin/drelm$1%%\" --update-crl -s /opt/drelm-acme"},
    };
    // Supplies only the setting names that each accepted case must reproduce, not its values.
    const auto baseline = built(ordinary());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceUnitValues values = ordinary();
        c.change(values);
        const auto units = build_service_units(values);
        if (!c.refusal.empty()) {
            // ASSERT is needed before error() is read, as a successful result holds no error. It
            // leaves the whole test, so the rows after a failing one do not run.
            ASSERT_FALSE(units.has_value());
            EXPECT_THAT(units.error(), HasSubstr("Refusing to write the service units: "));
            EXPECT_THAT(units.error(), HasSubstr(c.refusal));
            // The separate check must give the very text the builder gives, so a caller can test
            // values beforehand and show the same message.
            EXPECT_EQ(unsafe_unit_value(values), units.error());
            // A refused case has no unit texts for the comparisons below.
            continue;
        }
        ASSERT_TRUE(units.has_value()) << units.error();
        EXPECT_FALSE(unsafe_unit_value(values));
        const std::string& service = (*units)[0].text;
        EXPECT_EQ(line_starting(service, "ExecStart="), c.exec_start.empty() ? ordinary_start : c.exec_start);
        if (!c.working_directory.empty()) {
            EXPECT_EQ(line_starting(service, "WorkingDirectory="), c.working_directory);
        }
        if (!c.read_write_paths.empty()) {
            EXPECT_EQ(line_starting(service, "ReadWritePaths="), c.read_write_paths);
        }
        if (!c.crl_exec_start.empty()) {
            EXPECT_EQ(line_starting((*units)[1].text, "ExecStart="), c.crl_exec_start);
        }
        for (std::size_t i = 0; i < units->size(); ++i)
            EXPECT_EQ(setting_names((*units)[i].text), setting_names(baseline[i].text)) << (*units)[i].name;
    }
}

TEST(ServiceUnits, EscapingOfEachKindOfSetting) {
    struct Case {
        std::string value;
        // The rows below give their expected texts in this order, after the raw value.
        std::string argument, program, path, list_entry;
    };
    // All four functions double a percent sign; only the argument form doubles a dollar, and only
    // the path form never quotes. So "it's $5%" becomes "it's $$5%%" in quotes as an argument,
    // "it's $5%%" in quotes as a program or list entry, and the same without quotes as a path. An
    // empty value becomes a pair of quotes, which keeps its place as an argument, but stays empty
    // as a path.
    const Case cases[] = {
        {"/opt/plain", "/opt/plain", "/opt/plain", "/opt/plain", "/opt/plain"},
        {"", "\"\"", "\"\"", "", "\"\""},
        {"50%", "50%%", "50%%", "50%%", "50%%"},
        {"$X", "$$X", "$X", "$X", "$X"},
        {"a b", "\"a b\"", "\"a b\"", "a b", "\"a b\""},
        {"a\\b\"c", "\"a\\\\b\\\"c\"", "\"a\\\\b\\\"c\"", "a\\b\"c", "\"a\\\\b\\\"c\""},
        {"it's $5%", "\"it's $$5%%\"", "\"it's $5%%\"", "it's $5%%", "\"it's $5%%\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(unit_command_argument(c.value), c.argument);
        EXPECT_EQ(unit_command_program(c.value), c.program);
        EXPECT_EQ(unit_path_value(c.value), c.path);
        EXPECT_EQ(unit_path_list_entry(c.value), c.list_entry);
    }
}

}  // namespace
}  // namespace drelm::acme::setup
