/*
 * Turns setup answers into the contents of the state files and keeps building apart from writing.
 * The functions that return JSON only fill an nlohmann object, which a caller passes to
 * write_state_json to be dumped and stored. The domain policy and the environment file are plain
 * text, each with its own builder and its own writer, while the lock marker has a builder alone.
 * Failures come back as base::FileResult errors, and no state is kept between calls.
 */
#include "acme/setup/state_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "acme/setup/installation_files.hpp"
#include "acme/setup/wizard_values.hpp"

namespace drelm::acme::setup {
namespace {

// Takes the error number as an argument because errno can change with the next library call, so
// callers read or save it right after the call that failed.
base::FileError io_error(const std::filesystem::path& path, int error) {
    return base::FileError{base::FileErrorKind::Io, path, std::strerror(error)};
}

}  // namespace

// The records built below get their times through this one function, so they agree on the form.
// The fraction follows the value: half a second is written as ".500", and a whole second gets no
// fraction.
std::string state_timestamp(base::UtcTime time) { return base::format_rfc3339_plus_offset(time); }

std::string state_json_text(const nlohmann::json& object) {
    // nlohmann's objects are sorted maps, so the keys come out in ascending byte order.
    return object.dump(2);
}

// Works in place: fopen with "wb" empties an existing file before the new bytes arrive, so a
// failed write does not bring the old contents back.
base::FileResult<void> write_state_json(const std::filesystem::path& path, const nlohmann::json& object) {
    // Built before the file is opened: dump throws on a string that is not valid UTF-8, and at
    // this point an existing file has not been truncated yet.
    const std::string text = state_json_text(object);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return base::Err(io_error(path, errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int saved = errno;
    // Small texts can sit in the stdio buffer until fclose flushes them, so a full disk may show
    // up only here. That is why the result of closing counts as much as that of fwrite.
    const bool closed = std::fclose(file) == 0;
    // A failed write reports the errno saved before fclose, which may have overwritten it; if only
    // the close failed, errno is still the one fclose set.
    if (!written || !closed) return base::Err(io_error(path, written ? errno : saved));
    return {};
}

nlohmann::json acme_config_json(std::string_view bind, std::string_view external_hostname, std::uint16_t port,
                                std::string_view state_dir) {
    return {{"bind", bind}, {"external_url", external_url(external_hostname, port)}, {"port", port}, {"state_dir", state_dir}};
}

nlohmann::json ca_tier_config_json(const CaTierConfig& tier) {
    nlohmann::json object = {
        {"algorithm", tier.algorithm},
        {"cn", tier.cn},
        {"created", state_timestamp(tier.created)},
        {"dc", tier.domain_components},
        {"fips_mode", tier.fips_mode},
        {"lockbox", true},
        {"o", tier.organization},
        {"ou", tier.organizational_units},
        {"path_length_constraint", tier.path_length_constraint},
        {"serial_counter", tier.serial_counter},
        {"type", tier.type},
    };
    // Without a parent the key is missing altogether, not null. Adding it last does not affect the
    // output order: the map sorts it between "ou" and "path_length_constraint".
    if (tier.parent) object["parent"] = *tier.parent;
    return object;
}

// Takes the algorithm as an enum and converts it with stored_name, for example Rsa4096 to
// "rsa4096", while the tier and server records expect that text ready-made. The URL is also passed
// in complete, unlike in acme_config_json.
nlohmann::json pending_subordinate_config_json(std::string_view cn, CaAlgorithm algorithm, bool fips_mode,
                                               std::string_view csr_path, std::string_view external_url,
                                               base::UtcTime created) {
    // The URL lets the later certificate import issue the TLS certificate for the right host.
    return {{"algorithm", stored_name(algorithm)}, {"cn", cn},
            {"created", state_timestamp(created)}, {"csr_path", csr_path},
            {"external_url", external_url},       {"fips_mode", fips_mode},
            {"type", "pending_subordinate"}};
}

// Copies the settings field by field, so a field added to WindowsBridgeSettings stays out of the
// file until it is listed here.
nlohmann::json windows_bridge_config_json(const WindowsBridgeSettings& windows, base::UtcTime created) {
    return {{"created", state_timestamp(created)},
            {"type", "windows_bridge"},
            {"windows_ca",
             {{"ca_name", windows.ca_name},
              {"hostname", windows.hostname},
              {"port", windows.port},
              {"template", windows.template_name},
              {"use_https", windows.use_https},
              {"username", windows.username}}}};
}

nlohmann::json imported_ca_config_json(const ImportedCaConfig& imported) {
    return {{"algorithm", imported.algorithm},
            {"chain_certs", imported.chain_certs},
            {"cn", imported.cn},
            {"imported", state_timestamp(imported.imported)},
            {"lockbox", true},
            {"o", imported.organization},
            {"source", imported.source},
            {"type", "imported"}};
}

// The host name serves as both "cn" and the single "san" entry. The explicit array() keeps that
// one name a JSON list, as in ["ca.example.com"].
nlohmann::json issued_server_cert_config_json(const IssuedServerCertConfig& cert) {
    return {{"algorithm", cert.algorithm},
            {"cn", cert.cn},
            {"fips_mode", cert.fips_mode},
            {"issuer", cert.issuer},
            {"not_after", state_timestamp(cert.not_after)},
            {"not_before", state_timestamp(cert.not_before)},
            {"san", nlohmann::json::array({cert.cn})},
            {"serial", cert.serial_hex},
            {"type", "server"}};
}

// The algorithm is a constant here, not an argument, so the record matches the certificate only
// while that is made with a P-256 key.
nlohmann::json self_signed_server_cert_config_json(std::string_view cn, base::UtcTime created) {
    return {{"algorithm", "ecdsa-p256"},
            {"cn", cn},
            {"created", state_timestamp(created)},
            {"note", "Self-signed certificate for ACME endpoint in Windows Bridge mode"},
            {"san", nlohmann::json::array({cn})},
            {"type", "server"}};
}

std::string domain_policy_text(std::string_view host) {
    const std::string domain = policy_domain_of_host(host);
    return fmt::format(
        "# Domain policy for drelm-acme\n"
        "# Glob patterns: *.example.com (one level), **.example.com (any depth), example.com (exact)\n"
        "#\n"
        "# Generated during setup from hostname: {}\n"
        "# Edit this file to control which domains can receive certificates.\n"
        "\n"
        "[allowed]\n"
        "*.{}\n"
        "{}\n"
        "\n"
        "[denied]\n"
        "# Add patterns here to deny specific domains (deny overrides allow)\n",
        host, domain, domain);
}

base::FileResult<bool> write_domain_policy_if_absent(const std::filesystem::path& path, std::string_view host) {
    std::error_code error;
    // symlink_status looks at the link itself, so a symlink whose target is gone still counts as
    // present and is left alone.
    if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) return false;
    const std::string text = domain_policy_text(host);
    // "x": created only when absent, so a file appearing meanwhile is not overwritten either.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) {
        // The file appeared after the check above. That gives the same answer as finding it there:
        // not written, and no error. Other failures, such as a missing directory, are reported.
        if (errno == EEXIST) return false;
        return base::Err(io_error(path, errno));
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) return base::Err(io_error(path, written ? errno : saved));
    return true;
}

namespace {

bool is_env_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// What systemd's environment-file parser changes: blanks at either end are trimmed, a backslash
// escapes (or continues the line), and a leading quote starts a quoted value.
bool systemd_would_alter(std::string_view value) {
    // front() and back() need at least one character, so the empty value has to leave first; it is
    // written as nothing after the "=".
    if (value.empty()) return false;
    if (is_env_blank(value.front()) || is_env_blank(value.back())) return true;
    // Searched through the whole value, not just its start. Inner blanks, "$", "`" and "#" do not
    // trigger quoting.
    return value.find_first_of("\\\"'\n\r") != std::string_view::npos;
}

}  // namespace

std::string environment_file_value(std::string_view value) {
    if (!systemd_would_alter(value)) return std::string(value);
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Each value is quoted on its own, so a passphrase with a trailing blank gets quotes while a plain
// user name on the next line stays bare.
base::SecretString environment_file_text(std::string_view lockbox_passphrase, std::string_view admin_user,
                                         std::string_view admin_password) {
    std::string text = "DRELM_LOCKBOX_PASSPHRASE=" + environment_file_value(lockbox_passphrase) + "\n";
    text += "DRELM_ADMIN_USER=" + environment_file_value(admin_user) + "\n";
    std::string password = environment_file_value(admin_password);
    text += "DRELM_ADMIN_PASSWORD=" + password + "\n";
    base::secure_wipe(password.data(), password.size());
    return base::SecretString::take(text);
}

base::FileResult<void> write_environment_file(const std::filesystem::path& path, std::string_view lockbox_passphrase,
                                              std::string_view admin_user, std::string_view admin_password) {
    // Named so that it outlives the call below, which reads the text through bytes().
    const base::SecretString text = environment_file_text(lockbox_passphrase, admin_user, admin_password);
    return write_sensitive_file(path, text.bytes());
}

// Returns the text only; creating the marker file is up to the caller.
std::string ca_locked_text(base::UtcTime locked_at) {
    return fmt::format("CA locked after installation at {}\nRemove this file to unlock CA operations in drelm-shell.\n",
                       state_timestamp(locked_at));
}

}  // namespace drelm::acme::setup
