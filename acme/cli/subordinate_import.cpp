/*
 * Turns an installation that waits for its CA certificate into a working subordinate CA. The
 * pending record in ca/config.json gives the expected name and algorithm, and the certificate has
 * to pass the extension, validity, subject and key checks before any CA file is replaced. Then the
 * certificate files, the issuing key, the configuration and a TLS certificate for the server are
 * stored, in that order. The checks return their own error type, which the command rewords for the
 * dispatcher. A missing or unusable pending record only prints a hint and ends successfully, while
 * a failed check is returned as an error.
 */
#include "acme/cli/subordinate_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/state/ca_algorithm.hpp"
#include "acme/cli/subordinate_output.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/encoding.hpp"
#include "acme/cli/import_error_texts.hpp"
#include "acme/setup/installation_files.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "common/lockbox.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/validity.hpp"
#include "core/der/pem.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::cli {

namespace {

namespace fs = std::filesystem;
using core::algo::AlgorithmId;
using core::cert::Certificate;
using subordinate::cyan;
using subordinate::dim;
using subordinate::green;
using subordinate::red;

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";
const core::der::Oid kBasicConstraints = core::der::Oid::literal("2.5.29.19");
const core::der::Oid kKeyUsage = core::der::Oid::literal("2.5.29.15");
const core::der::Oid kCommonName = core::der::Oid::literal("2.5.4.3");

void step(std::string_view marker, std::string_view title) { fmt::print("  {} {}\n", cyan(marker), title); }
void ok(std::string_view text) { fmt::print("       {} {}\n", green("✓"), text); }
// Only prints; the caller has to end the command itself.
void fail(std::string_view text) { fmt::print("       {} {}\n", red("✗"), text); }
void info(std::string_view text) { fmt::print("       {} {}\n", dim("→"), text); }
void summary(std::string_view text) { fmt::print("  {} {}\n", dim("→"), text); }

DispatchError command_error(std::string_view message) { return subordinate::message_error(message); }

// Every white-space character, ASCII and Unicode, taken out of the PEM body.
std::string strip_white_space(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto decoded = base::decode_utf8_char(text);
        // An undecodable byte counts as one character that is not a space, so it is kept and the
        // loop still advances.
        const std::size_t length = decoded ? decoded->length : 1;
        const char32_t c = decoded ? decoded->code_point : 0xFFFD;
        // This is Unicode's White_Space set. A no-break space (U+00A0) pasted into the body is
        // removed, while a zero-width space (U+200B) is not in the set and is left for the base64
        // decoder to judge.
        const bool space = c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                           c == 0x3000;
        if (!space) out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

ImportResult<Certificate> decode_der(base::ByteView der) {
    // Repeated extensions stay in the list, which is why the BasicConstraints check walks all of
    // them instead of looking up one.
    auto certificate = core::cert::decode_certificate_der(der, core::cert::RepeatedExtensions::Keep);
    if (!certificate) return base::Err(SubordinateImportError::invalid_certificate("invalid DER: " + certificate.error().to_string()));
    return std::move(certificate).value();
}

// The pending record, copied out of the JSON so that it outlives the document. The name, algorithm
// and CSR path are required; the other two may be absent from the file.
struct PendingSubordinate {
    std::string cn;
    AlgorithmId algorithm;
    std::string csr_path;
    std::string created;
    // The host the request was made for; an installation still waiting for its CA has no
    // acme-config.json to name it.
    std::optional<std::string> external_url;
};

ImportResult<PendingSubordinate> read_pending_state(const fs::path& config_path) {
    auto text = base::read_file(config_path);
    if (!text) return base::Err(SubordinateImportError::io(text.error().detail));
    auto config = base::parse_json_strict(*text);
    // Broken JSON and missing members share the invalid-certificate kind, so only the text tells
    // them apart.
    if (!config) return base::Err(SubordinateImportError::invalid_certificate(config.error().detail));
    const nlohmann::json& value = *config;
    // Gives a pointer into `config`, valid only as long as that document. Null stands for an
    // absent member, a member that is not text and a document that is not an object.
    const auto text_member = [&](const char* name) -> const std::string* {
        if (!value.is_object()) return nullptr;
        const auto found = value.find(name);
        return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = text_member("type");
    // Tested before the other members, so a configuration that an import has already rewritten as
    // "subordinate_ca" is reported as not pending, and not as one with a missing field.
    if (type == nullptr || *type != "pending_subordinate") return base::Err(SubordinateImportError::no_pending_subordinate());
    const std::string* cn = text_member("cn");
    if (cn == nullptr) return base::Err(SubordinateImportError::invalid_certificate("missing 'cn' field"));
    const std::string* algorithm_text = text_member("algorithm");
    if (algorithm_text == nullptr) return base::Err(SubordinateImportError::invalid_certificate("missing 'algorithm' field"));
    const AlgorithmId algorithm = DRELM_TRY(parse_pending_algorithm(*algorithm_text));
    const std::string* csr_path = text_member("csr_path");
    if (csr_path == nullptr) return base::Err(SubordinateImportError::invalid_certificate("missing 'csr_path' field"));
    if (has_path_traversal(*csr_path)) return base::Err(SubordinateImportError::path_traversal());
    const std::string* created = text_member("created");
    const std::string* external_url = text_member("external_url");
    // The values are placed by position. Several members are strings, so swapping two of those in
    // the struct would still compile and silently mix them up here.
    return PendingSubordinate{*cn, algorithm, *csr_path, created ? *created : "unknown",
                              external_url ? std::optional<std::string>(*external_url) : std::nullopt};
}

// A text member of a JSON object; a member of another type counts as absent.
std::optional<std::string> text_member_of(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// The whole file, or the operating system's text for the failure.
base::Result<std::string, std::string> read_certificate_file(const fs::path& path) {
    // The close-on-exec flag keeps the descriptor from leaking into programs the process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Err(std::string(std::strerror(errno)));
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno before the text is looked up.
            const int error = errno;
            ::close(fd);
            return base::Err(std::string(std::strerror(error)));
        }
        // Appended by length, since a DER file may contain zero bytes that would end a C string.
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

DispatchError file_error(const base::FileError& error) { return command_error(error.to_string() + ": " + error.path.string()); }

base::Result<void, DispatchError> write_whole(const fs::path& path, std::string_view content) {
    if (auto written = base::write_file_atomically(path, base::as_bytes(content)); !written)
        return base::Err(file_error(written.error()));
    return {};
}

// Builds the whole configuration anew, so the CSR path, creation time and external URL of the
// pending record are gone once it is written. The import calls this twice, and the "imported" time
// is taken afresh on each call.
nlohmann::json subordinate_config(const PendingSubordinate& pending, const std::optional<fs::path>& chain_path,
                                  std::uint64_t serial_counter) {
    // Stays null in the file when the import was given no chain.
    nlohmann::json parent = nullptr;
    if (chain_path) {
        // The path as text, bytes that are not UTF-8 replaced.
        const std::string raw = chain_path->string();
        std::string text;
        std::string_view rest = raw;
        // A Linux path may hold any bytes, but JSON text is UTF-8 and nlohmann's serializer by
        // default throws on a string that is not. Each undecodable byte becomes U+FFFD: the bytes
        // 61 FF 62 are stored as 61 EF BF BD 62.
        while (!rest.empty()) {
            const auto decoded = base::decode_utf8_char(rest);
            if (decoded) {
                text.append(rest.substr(0, decoded->length));
                rest.remove_prefix(decoded->length);
            } else {
                text += "\xEF\xBF\xBD";
                rest.remove_prefix(1);
            }
        }
        parent = text;
    }
    return nlohmann::json{
        {"algorithm", std::string(core::algo::variant_name(pending.algorithm))},
        {"cn", pending.cn},
        {"imported", base::format_rfc3339(base::UtcTime::now())},
        {"parent_ca", parent},
        {"serial_counter", serial_counter},
        {"type", "subordinate_ca"},
    };
}

base::Result<void, DispatchError> write_config(const fs::path& path, const nlohmann::json& config) {
    if (auto written = base::write_json_file(path, config); !written) return base::Err(file_error(written.error()));
    return {};
}

}  // namespace

ImportResult<AlgorithmId> parse_pending_algorithm(std::string_view text) {
    if (auto algorithm = state::algorithm_from_stored_name(text)) return *algorithm;
    return base::Err(SubordinateImportError::invalid_certificate("unknown algorithm: " + std::string(text)));
}

bool has_path_traversal(const fs::path& path) {
    static constexpr std::string_view kEncoded[] = {"%2e%2e", "%2E%2E", "..%2f", "..%2F", "..%5c", "..%5C"};
    // Works on path components, so "a/../b" is refused while "a..b/c" passes, as no component of
    // it equals "..". The encoded spellings are searched for anywhere inside a component:
    // "x%2e%2ey" is refused.
    for (const fs::path& component : path) {
        const std::string text = component.string();
        if (text == "..") return true;
        if (!base::is_valid_utf8(text)) continue;
        for (std::string_view encoded : kEncoded)
            if (text.find(encoded) != std::string::npos) return true;
    }
    return false;
}

ImportResult<Certificate> read_imported_certificate(base::ByteView file) {
    const std::string_view text = base::as_text(file);
    // Only valid UTF-8 text that holds the begin line is treated as PEM. Everything else goes to
    // the DER decoder, so a text file of another kind is reported as invalid DER.
    if (!base::is_valid_utf8(text) || text.find(kBeginCertificate) == std::string_view::npos) return decode_der(file);
    // The first of each marker counts: text before the header is ignored, and of a file with
    // several certificates the first is the one read.
    const std::size_t begin = text.find(kBeginCertificate);
    const std::size_t end = text.find(kEndCertificate);
    if (end == std::string_view::npos) return base::Err(SubordinateImportError::invalid_certificate("missing PEM footer"));
    const std::size_t body_start = begin + kBeginCertificate.size();
    // Both searches start at the top of the file, so the footer may come first. With the footer at
    // 0 and the header at 26, body_start is 53; the unsigned difference would wrap around and take
    // the rest of the file as the body. Markers that share their dashes are caught too: header at
    // 0, footer at 22, body_start 27.
    if (end < body_start)
        return base::Err(SubordinateImportError::invalid_certificate("malformed PEM: header appears after footer"));
    auto der = base::base64_decode(strip_white_space(text.substr(body_start, end - body_start)));
    if (!der) return base::Err(SubordinateImportError::invalid_certificate("invalid base64: " + der.error().to_string()));
    return decode_der(*der);
}

// Passes when at least one BasicConstraints extension says CA. The loop does not stop at that one,
// so a malformed later extension still fails the check.
ImportResult<> verify_ca_basic_constraints(const Certificate& certificate) {
    bool ca = false;
    for (const core::cert::Extension& extension : certificate.extensions) {
        if (extension.oid != kBasicConstraints) continue;
        const auto parse_error = [](const core::der::DerError& e) {
            return SubordinateImportError::invalid_certificate("failed to parse BasicConstraints: " + e.to_string());
        };
        auto outer = core::der::Reader::open(extension.value);
        if (!outer) return base::Err(parse_error(outer.error()));
        auto sequence = outer->read_sequence();
        if (!sequence) return base::Err(parse_error(sequence.error()));
        // Bytes after the sequence make the extension invalid, and so do unread elements inside
        // it, tested further down.
        if (auto done = outer->expect_end(); !done) return base::Err(parse_error(done.error()));
        // The flag defaults to false, and DER leaves default values out. The empty sequence 30 00
        // therefore means "not a CA", while 30 03 01 01 FF means "CA".
        bool this_ca = false;
        if (sequence->peek_is(core::der::tag::boolean)) {
            auto flag = sequence->read_boolean();
            if (!flag) return base::Err(parse_error(flag.error()));
            this_ca = *flag;
        }
        // The optional path length is read just to get past it to the end of the sequence; its
        // value plays no part in the result.
        if (sequence->peek_is(core::der::tag::integer)) {
            auto length = sequence->read_integer_bytes();
            if (!length) return base::Err(parse_error(length.error()));
        }
        if (auto done = sequence->expect_end(); !done) return base::Err(parse_error(done.error()));
        ca = ca || this_ca;
    }
    if (!ca) return base::Err(SubordinateImportError::not_ca_certificate());
    return {};
}

ImportResult<> verify_key_cert_sign(const Certificate& certificate) {
    const core::cert::Extension* extension = certificate.find_extension(kKeyUsage);
    // A certificate without any KeyUsage is refused with the same error as one whose KeyUsage
    // lacks the bit.
    if (extension == nullptr) return base::Err(SubordinateImportError::missing_key_cert_sign());
    const auto parse_error = [](const core::der::DerError& e) {
        return SubordinateImportError::invalid_certificate("failed to parse KeyUsage: " + e.to_string());
    };
    auto reader = core::der::Reader::open(extension->value);
    if (!reader) return base::Err(parse_error(reader.error()));
    // For a KeyUsage of keyCertSign and cRLSign the extension holds 03 02 01 06: one unused bit,
    // then the byte 06, in which 0x04 is set. With digitalSignature alone the byte is 80, and the
    // check fails. An empty bit string has no first byte and fails as well.
    auto bits = reader->read_bit_string();
    if (!bits) return base::Err(parse_error(bits.error()));
    if (auto done = reader->expect_end(); !done) return base::Err(parse_error(done.error()));
    // keyCertSign is bit 5: in the first byte, counted from its most significant bit.
    const bool key_cert_sign = !bits->bytes.empty() && (bits->bytes[0] & 0x04) != 0;
    if (!key_cert_sign) return base::Err(SubordinateImportError::missing_key_cert_sign());
    return {};
}

ImportResult<> verify_subject_cn(const Certificate& certificate, std::string_view expected) {
    // Shown in the error as the name found when the subject has no readable common name.
    std::string found = "<no CN>";
    // The loops do not stop at a match, so with several common names the last one is compared. A
    // value that is not valid UTF-8 is passed over.
    for (const auto& rdn : certificate.subject)
        for (const auto& attribute : rdn)
            if (attribute.type == kCommonName && base::is_valid_utf8(attribute.value.content))
                found = std::string(base::as_text(attribute.value.content));
    // Compared byte for byte: a difference in case or spacing is a mismatch.
    if (found != expected) return base::Err(SubordinateImportError::subject_mismatch(std::string(expected), found));
    return {};
}

// Derives the public key from the private one and compares it with the key in the certificate, so
// no trial signature is needed. The algorithm is the caller's, taken from the pending record, and
// it decides which of two encodings is compared.
ImportResult<> verify_pending_key_match(AlgorithmId algorithm, const Certificate& certificate, std::string_view key_pem) {
    auto key = core::algo::KeyPair::from_pem(algorithm, key_pem);
    if (!key) return base::Err(SubordinateImportError::key("failed to load private key: " + key.error().to_string()));
    auto public_key = (*key)->public_key_der();
    if (!public_key) return base::Err(SubordinateImportError::key("failed to export public key: " + public_key.error().to_string()));
    base::Bytes certified;
    if (core::algo::is_ml_dsa(algorithm) || core::algo::is_slh_dsa(algorithm)) {
        // These keys export the raw key, which the certificate holds as its subjectPublicKey bits.
        const auto& bits = certificate.public_key_info.subject_public_key;
        // A raw key is a whole number of bytes, so a bit string with unused bits cannot be equal
        // to it.
        if (bits.unused_bits != 0) return base::Err(SubordinateImportError::key_mismatch());
        certified = bits.bytes;
    } else {
        // The other algorithms export the complete SubjectPublicKeyInfo, so the algorithm
        // identifier and its parameters have to agree as well as the key bits.
        auto encoded = certificate.public_key_info.encoding();
        if (!encoded)
            return base::Err(SubordinateImportError::invalid_certificate("failed to encode cert public key: " +
                                                                          encoded.error().to_string()));
        certified = std::move(encoded).value();
    }
    if (certified != *public_key) return base::Err(SubordinateImportError::key_mismatch());
    return {};
}

base::Result<void, DispatchError> import_subordinate_cert(const server::Cli& cli, const fs::path& certificate_path,
                                                          const std::optional<fs::path>& chain_path) {
    const fs::path state_dir = cli.state_dir.value_or("/opt/drelm-acme");
    const fs::path ca_dir = state_dir / "ca";
    const fs::path config_path = ca_dir / "config.json";
    subordinate::print_banner("DRELM ACME Subordinate CA Certificate Import");

    // 1. The pending state.
    step("[1/6]", "Loading pending subordinate CA state...");
    // Passing an error code keeps the file-system calls from throwing; a path that cannot be
    // examined then counts as absent.
    std::error_code ignored;
    if (!fs::exists(config_path, ignored)) {
        fail("No CA configuration found at " + config_path.string());
        fmt::print("\n  Run './drelm-acme' first and select 'Subordinate to Windows CA'.\n");
        return {};
    }
    auto pending_read = read_pending_state(config_path);
    if (!pending_read) {
        fail("Failed to load pending state: " + pending_read.error().to_string());
        fmt::print("\n  This installation may not be in pending subordinate state.\n"
                   "  Run './drelm-acme' and select 'Subordinate to Windows CA' to generate a CSR.\n");
        return {};
    }
    const PendingSubordinate pending = std::move(pending_read).value();
    ok("Pending subordinate CA: " + pending.cn);
    info(fmt::format("Algorithm: {}", core::algo::variant_name(pending.algorithm)));
    info("Created: " + pending.created);
    fmt::print("\n");

    // 2. The certificate.
    step("[2/6]", "Parsing imported certificate...");
    auto file = read_certificate_file(certificate_path);
    if (!file) {
        return base::Err(command_error(
            fmt::format("Failed to read certificate file '{}': {}", certificate_path.string(), file.error())));
    }
    auto parsed = read_imported_certificate(base::as_bytes(*file));
    if (!parsed) return base::Err(command_error("Failed to parse certificate: " + parsed.error().to_string()));
    const Certificate certificate = std::move(parsed).value();
    ok("Certificate parsed successfully");
    fmt::print("\n");

    // 3. A CA certificate, valid now, for the pending name.
    step("[3/6]", "Validating CA extensions...");
    // The checks that need nothing but the certificate and the pending record come first, so a
    // wrong file is refused before the passphrase is fetched or the lockbox opened.
    if (auto checked = verify_ca_basic_constraints(certificate); !checked)
        return base::Err(command_error("Certificate validation failed: " + checked.error().to_string()));
    ok("BasicConstraints CA:TRUE verified");
    if (auto checked = verify_key_cert_sign(certificate); !checked)
        return base::Err(command_error("KeyUsage validation failed: " + checked.error().to_string()));
    ok("KeyUsage keyCertSign verified");
    DRELM_TRY_VOID(validity_check_error(state::check_certificate_validity_period(certificate)));
    ok("Certificate validity period OK");
    DRELM_TRY_VOID(subject_verification_error(verify_subject_cn(certificate, pending.cn)));
    ok("Certificate subject matches CSR");
    fmt::print("\n");

    // 4. For the pending key.
    step("[4/6]", "Verifying key match...");
    if (!fs::exists(state_dir / "keystore.db", ignored))
        return base::Err(command_error("Lockbox not found - no pending private key available"));
    auto passphrase = state::get_lockbox_passphrase();
    if (!passphrase) return base::Err(command_error(passphrase.error().to_string()));
    auto lockbox = state::open_lockbox(state_dir, passphrase->view());
    if (!lockbox) return base::Err(command_error(lockbox.error().to_string()));
    // The same PEM serves three times: for the match, for the copy in the issuing slot and for
    // building the authority that signs the TLS certificate.
    auto key_pem = state::load_key_from_lockbox(*lockbox, common::kLockboxPendingSubordinateKey);
    if (!key_pem) return base::Err(command_error(key_pem.error().to_string()));
    DRELM_TRY_VOID(key_verification_error(verify_pending_key_match(pending.algorithm, certificate, key_pem->view())));
    ok("Certificate matches pending private key");
    fmt::print("\n");

    // 5. The issuing CA's files, key and configuration.
    step("[5/6]", "Saving certificate and updating state...");
    // Encoded again from the decoded certificate, not copied from the input. PEM and DER input
    // thus give the same files, without any text that surrounded the PEM block.
    auto der = core::cert::encode_certificate_der(certificate);
    if (!der) return base::Err(command_error(der.error().to_string()));
    const std::string issuing_pem = core::der::pem_encode("CERTIFICATE", *der, core::der::pem_lf);
    const fs::path issuing_crt = ca_dir / "issuing-ca.crt";
    DRELM_TRY(write_whole(issuing_crt, issuing_pem));
    ok("Saved issuing CA certificate: " + issuing_crt.string());
    DRELM_TRY(write_whole(ca_dir / "issuing-ca.der", base::as_text(*der)));
    // Where the CA loaders, publication, the CRL command and renewal read the issuing CA.
    DRELM_TRY(write_whole(ca_dir / "issuing.crt", issuing_pem));
    DRELM_TRY(write_whole(ca_dir / "issuing.der", base::as_text(*der)));
    const fs::path chain_file = ca_dir / "chain.crt";
    if (chain_path) {
        auto chain = base::read_file(*chain_path);
        if (!chain) return base::Err(command_error(chain.error().to_string() + ": " + chain_path->string()));
        const fs::path parent_file = ca_dir / "parent-ca.crt";
        DRELM_TRY(write_whole(parent_file, *chain));
        ok("Saved parent CA certificate: " + parent_file.string());
        // The issuing CA comes before its parents, the order in which a TLS server sends its
        // chain. Step 6 relies on this when it puts the server certificate in front.
        DRELM_TRY(write_whole(chain_file, issuing_pem + *chain));
        ok("Created chain file: " + chain_file.string());
    }
    const std::string_view algorithm_name = core::algo::variant_name(pending.algorithm);
    // Stored before the configuration is rewritten: if this fails, config.json still describes the
    // pending request and the import can be run again. The pending slot is only read here, not
    // cleared.
    DRELM_TRY_VOID(issuing_key_store_error(lockbox->store_key(common::kLockboxIssuingCaKey, base::as_bytes(key_pem->view()),
                                                              algorithm_name, "Subordinate CA private key (imported)")));
    ok("Migrated private key to issuing CA slot");
    // From this write on the type is "subordinate_ca", so another import would stop in step 1. The
    // counter starts at 1 and is replaced at the end, once the TLS certificate has been issued.
    DRELM_TRY(write_config(config_path, subordinate_config(pending, chain_path, 1)));
    ok("Updated CA configuration");
    fmt::print("\n");

    // 6. The server's own TLS certificate from the new CA.
    step("[6/6]", "Generating TLS server certificate...");
    // The host comes from acme-config.json if it yields one, else from the external URL in the
    // pending record, else it is "localhost".
    std::optional<std::string> configured_host;
    const fs::path acme_config = state_dir / "acme-config.json";
    if (fs::exists(acme_config, ignored)) {
        auto config = base::read_json_file(acme_config);
        if (!config) return base::Err(command_error(config.error().to_string()));
        configured_host = setup::external_host_from_config(text_member_of(*config, "external_hostname"), *config);
    }
    // The URL is wrapped in an object with the member name used in acme-config.json, so one
    // function extracts the host in both cases.
    if (!configured_host && pending.external_url)
        configured_host = setup::external_host_from_config(std::nullopt, nlohmann::json{{"external_url", *pending.external_url}});
    const std::string host = configured_host.value_or("localhost");
    // The lockbox holds the key as PEM, while the authority is given DER, hence the detour through
    // a key pair.
    auto key = core::algo::KeyPair::from_pem(pending.algorithm, key_pem->view());
    if (!key) return base::Err(command_error(key.error().to_string()));
    auto key_der = (*key)->private_key_der();
    if (!key_der) return base::Err(command_error(key_der.error().to_string()));
    auto authority = core::cert::CertificateAuthority::create(core::cert::CaKind::Intermediate, *der,
                                                              std::move(key_der).value(), pending.algorithm, 1);
    if (!authority) return base::Err(command_error(authority.error().to_string()));
    core::cert::SubjectAltNames names;
    // The host is entered as a DNS name in every case. One that parses as an IP address gets an
    // address entry too, because TLS clients match an IP address against that kind of entry;
    // "localhost" gets only the DNS name.
    names.dns_names.push_back(host);
    if (auto address = core::cert::IpAddress::parse(host)) names.ip_addresses.push_back(*address);
    // The server gets a key pair of its own, with the CA's algorithm; the CA key only signs.
    auto issued = DRELM_TRY(tls_issue_error(authority->issue_with_new_key(core::cert::SubjectName(host), pending.algorithm,
                                                core::cert::Validity::for_days(365), names)));
    const fs::path tls_dir = state_dir / "tls";
    // An existing directory is fine, and any failure is left for the write that follows to report.
    fs::create_directories(tls_dir, ignored);
    DRELM_TRY(write_whole(tls_dir / "server.crt", issued.pem));
    ok("TLS certificate: " + tls_dir.string() + "/server.crt");
    DRELM_TRY_VOID(tls_key_store_error(lockbox->store_key(common::kLockboxTlsServerKey,
                                                          base::as_bytes(issued.private_key_pem->view()),
                                                          algorithm_name, "TLS server private key")));
    ok("TLS private key stored in lockbox");
    // The server certificate has to come first. When a chain was given, chain.crt already begins
    // with the issuing certificate, so that is appended separately only in the other case.
    std::string server_chain = issued.pem;
    if (chain_path) {
        if (auto chain = base::read_file(chain_file)) server_chain += *chain;
    } else {
        server_chain += issuing_pem;
    }
    DRELM_TRY(write_whole(tls_dir / "server-chain.crt", server_chain));
    // Stores the counter as it stands after issuing, so that numbering goes on from there and not
    // from the 1 written in step 5.
    DRELM_TRY(write_config(config_path, subordinate_config(pending, chain_path, authority->serial_counter)));
    fmt::print("\n");

    const std::string rule = "  " + subordinate::rule(54);
    fmt::print("{}\n{}\n{}\n\n", green(rule), subordinate::bold_green("  SUBORDINATE CA IMPORT COMPLETE"), green(rule));
    fmt::print("  Your DRELM ACME server is now configured as a subordinate CA.\n\n");
    summary("CA Certificate:     " + issuing_crt.string());
    if (chain_path) summary("Certificate Chain:  " + ca_dir.string() + "/chain.crt");
    summary("TLS Certificate:    " + tls_dir.string() + "/server.crt");
    fmt::print("\n  To start the ACME server:\n     ./drelm-acme -s {}\n\n", state_dir.string());
    fmt::print("  Or install as a service:\n     ./drelm-acme --install-service -s {}\n\n", state_dir.string());
    std::fflush(stdout);
    return {};
}

}  // namespace drelm::acme::cli
