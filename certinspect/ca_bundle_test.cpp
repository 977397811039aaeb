// Every certificate of the system's CA bundle, none of them written here, inspected and held
// against what `openssl x509 -text` reads from the same file.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "certinspect/inspect.hpp"
#include "certinspect/report.hpp"
#include "certinspect/test_certificates.hpp"

namespace drelm::certinspect {
namespace {

namespace fs = std::filesystem;
using testing::run;

// If this directory is missing, bundle_files returns an empty list and the test is skipped, not
// failed.
constexpr const char* bundle_dir = "/usr/share/ca-certificates";
// OpenSSL's name options that give the one-line form the inspector writes.
constexpr const char* name_options = "esc_ctrl,utf8,dump_nostr,dump_der,sep_comma_plus_space,sname";

// The error-code forms of the iterator calls make a missing or unreadable directory end the walk
// instead of throwing, and files found before the error are kept.
std::vector<fs::path> bundle_files() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bundle_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".crt") files.push_back(it->path());
    // Directory order is unspecified, so sorting gives each run the same order of files and
    // failures.
    std::sort(files.begin(), files.end());
    return files;
}

// The DER bytes of the file's certificate exactly as the file carries them.
base::Bytes pem_body(const fs::path& path) {
    // BIO_new_mem_buf reads from this buffer without copying it, so text must outlive bio.
    auto text = testing::read_bytes(path);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    base::Bytes der;
    // Only the first PEM block is read. On failure the three pointers stay null, which
    // OPENSSL_free accepts, and the empty result is caught by the test's ASSERT_FALSE.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) der.assign(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return der;
}

std::string trim(std::string s) {
    auto first = s.find_first_not_of(' ');
    auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// Every character that is not a hex digit is dropped, so "AB:0C" becomes "ab0c". A label must be
// cut off first, because its own letters can count as digits: "keyid:AB" would give "edab".
std::string lower_hex_without_colons(std::string s) {
    std::string out;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// OpenSSL prints whole bytes while the inspector drops leading zero digits, so "0a1b" has to
// become "a1b". A value made of zeros alone becomes "0".
std::string without_leading_zeros(const std::string& hex) {
    auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

// What `openssl x509 -noout -text` says about one certificate.
struct OpensslReading {
    // When a label occurs more than once, the first text is kept.
    std::map<std::string, std::string> fields;  // "Subject" -> text, "Not Before" -> text ...
    std::string serial_hex;
    std::string modulus_hex;
    std::string sha256_hex;
    struct Extension {
        bool critical = false;
        std::vector<std::string> lines;
    };
    std::map<std::string, Extension> extensions;  // by OpenSSL's heading
};

// Walks the text line by line as a small state machine. The indentation tells a heading from its
// values, and a line that ends a serial or modulus block falls through to the rules below, so it
// is still read as a field.
OpensslReading read_with_openssl(const fs::path& path) {
    OpensslReading reading;
    // The fingerprint has to be printed ahead of the text, since the loop ignores each line after
    // the outer signature algorithm.
    std::istringstream text(run(std::string("openssl x509 -noout -fingerprint -sha256 -text -nameopt ") + name_options +
                                " -in '" + path.string() + "'"));
    std::string line;
    enum { Header, Serial, Modulus, Extensions, Done } section = Header;
    OpensslReading::Extension* current = nullptr;
    while (std::getline(text, line)) {
        // The indentation is measured on the raw line because trim removes it. A blank line gives
        // npos here but is skipped before the value is used.
        const std::size_t indent = line.find_first_not_of(' ');
        const std::string body = trim(line);
        if (section == Done || body.empty()) continue;
        // The cut comes after the 12 characters of "Fingerprint=", as the digest name in front of
        // it holds hex digits too.
        if (auto fingerprint = body.find("Fingerprint="); section == Header && fingerprint != std::string::npos) {
            reading.sha256_hex = lower_hex_without_colons(body.substr(fingerprint + 12));
            continue;
        }
        // The signature algorithm appears twice. The one inside the signed part is indented deeper
        // and becomes a field; the one at indent 4 follows the extensions and ends the reading.
        if (indent == 4 && body.starts_with("Signature Algorithm:")) {
            section = Done;
            continue;
        }
        // A long serial stands alone on the line after its heading, as colon-separated bytes.
        if (section == Serial) {
            if (indent >= 12) {
                reading.serial_hex = lower_hex_without_colons(body);
                section = Header;
                continue;
            }
            section = Header;
        }
        // The modulus is spread over several lines at indent 20 or more, which are joined. The
        // less indented "Exponent:" line closes the block and is then stored as a field.
        if (section == Modulus) {
            if (indent >= 20) {
                reading.modulus_hex += lower_hex_without_colons(body);
                continue;
            }
            section = Header;
        }
        // Headings stand at indent 12 and their values at 16 or more. "X509v3 Key Usage: critical"
        // gives the key "X509v3 Key Usage" with critical set, and the lines after it are added to
        // that entry.
        if (section == Extensions) {
            if (indent == 12) {
                auto colon = body.find(':');
                // The pointer stays valid while later headings are added, because a std::map does
                // not move its elements.
                current = &reading.extensions[body.substr(0, colon)];
                current->critical = body.find("critical", colon) != std::string::npos;
            } else if (indent >= 16 && current != nullptr) {
                current->lines.push_back(body);
            }
            continue;
        }
        if (body == "X509v3 extensions:") {
            section = Extensions;
            continue;
        }
        // A short serial is on the heading line: "Serial Number: 4096 (0x1000)" gives "1000", the
        // closing bracket being filtered out. Without "(0x" the bytes are expected on the next
        // line.
        if (body.starts_with("Serial Number:")) {
            auto hex = body.find("(0x");
            if (hex != std::string::npos) reading.serial_hex = lower_hex_without_colons(body.substr(hex + 3));
            else section = Serial;
            continue;
        }
        if (body == "Modulus:") {
            section = Modulus;
            continue;
        }
        // Splitting at colon and space, then trimming, turns "Not After : Jan 1" into the key "Not
        // After". Lines without that pair are ignored.
        auto colon = body.find(": ");
        if (colon != std::string::npos && !reading.fields.count(trim(body.substr(0, colon))))
            reading.fields[trim(body.substr(0, colon))] = body.substr(colon + 2);
    }
    return reading;
}

// The result has at least one piece, even for empty text, so callers may take front() unchecked.
// The separator must not be empty, or the search would never advance.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (true) {
        auto next = text.find(separator, at);
        pieces.push_back(text.substr(at, next - at));
        if (next == std::string::npos) return pieces;
        at = next + separator.size();
    }
}

// The value after `label` on the report line that starts with it.
std::string report_line(const std::string& report, const std::string& label) {
    // The first match anywhere in the report counts, so the label must not occur earlier in other
    // text. A missing label gives an empty string, which then fails the comparison.
    auto at = report.find(label);
    if (at == std::string::npos) return {};
    at += label.size();
    return report.substr(at, report.find('\n', at) - at);
}

// The EXPECT checks let one certificate report all its differences at once. A field OpenSSL did
// not print makes at() throw, which also fails the test.
void expect_agreement(const InspectedCertificate& cert, const OpensslReading& openssl) {
    const auto& f = openssl.fields;
    EXPECT_EQ(cert.subject, f.at("Subject"));
    EXPECT_EQ(cert.issuer, f.at("Issuer"));
    EXPECT_EQ(cert.serial, without_leading_zeros(openssl.serial_hex));
    EXPECT_EQ(cert.fingerprint_sha256, openssl.sha256_hex);

    // Validity, as the report writes it: OpenSSL says GMT where the report says UTC.
    ReportOptions options;
    options.colour = false;
    // A fixed clock keeps the report independent of the day the test runs, and colour is off so
    // that no escape codes stand between label and value.
    options.now = cert.not_before;
    const std::string report = render_certificate_text(cert, options);
    auto openssl_time = [](std::string t) { return t.replace(t.rfind("GMT"), 3, "UTC"); };
    EXPECT_EQ(report_line(report, "Not Before: "), openssl_time(f.at("Not Before")));
    // The report may add text after the expiry time, so only as many characters as OpenSSL printed
    // are compared. GMT and UTC have the same length, so the cut fits.
    EXPECT_EQ(report_line(report, "Not After : ").substr(0, f.at("Not After").size()), openssl_time(f.at("Not After")));

    const std::string& key_algorithm = f.at("Public Key Algorithm");
    // The field reads like "(2048 bit)": the bracket is skipped and stoi stops at the space,
    // giving 2048.
    const int openssl_bits = std::stoi(f.at("Public-Key").substr(1));
    if (key_algorithm == "rsaEncryption") {
        EXPECT_EQ(cert.public_key_algorithm, "RSA");
        EXPECT_EQ(cert.key_size, static_cast<std::uint32_t>(openssl_bits));
        // OpenSSL shows the sign byte 00 before a modulus whose top bit is set, and the inspector
        // does not. The inspector keeps 64 bytes, hence the 128 hex digits.
        std::string modulus = openssl.modulus_hex.starts_with("00") ? openssl.modulus_hex.substr(2) : openssl.modulus_hex;
        EXPECT_EQ(cert.modulus_hex.value_or(""), modulus.substr(0, 128));
        // "65537 (0x10001)" is cut at the first space to leave the decimal value.
        EXPECT_EQ(std::to_string(cert.exponent.value_or(0)), split(f.at("Exponent"), " ").front());
    } else if (key_algorithm == "id-ecPublicKey") {
        EXPECT_EQ(cert.public_key_algorithm, "EC");
        EXPECT_EQ(cert.key_size, static_cast<std::uint32_t>(openssl_bits));
        EXPECT_EQ(cert.curve.value_or(""), f.at("NIST CURVE"));
    } else {
        ADD_FAILURE() << "a key type the bundle did not have before: " << key_algorithm;
    }
    // Both fields are equal when the inspector has no name for the algorithm; OpenSSL may still
    // know one, so there is nothing to compare.
    if (cert.signature_algorithm != cert.signature_algorithm_oid) {
        EXPECT_EQ(cert.signature_algorithm, f.at("Signature Algorithm"));
    }

    // Extensions: each one OpenSSL shows, the inspector shows with the same content; each one it
    // does not show, the inspector leaves at its default.
    auto ext = [&](const std::string& heading) -> const OpensslReading::Extension* {
        auto it = openssl.extensions.find(heading);
        return it == openssl.extensions.end() ? nullptr : &it->second;
    };
    // A line such as "CA:TRUE, pathlen:0" must give is_ca and a path length of 0, while a missing
    // pathlen must give -1.
    if (auto* bc = ext("X509v3 Basic Constraints")) {
        const std::string& line = bc->lines.at(0);
        EXPECT_EQ(cert.is_ca, line.starts_with("CA:TRUE"));
        auto pathlen = line.find("pathlen:");
        EXPECT_EQ(cert.path_len, pathlen == std::string::npos ? -1 : std::stoi(line.substr(pathlen + 8)));
        EXPECT_EQ(cert.basic_constraints_critical, bc->critical);
    } else {
        EXPECT_FALSE(cert.is_ca);
        EXPECT_EQ(cert.path_len, -1);
    }
    if (auto* ku = ext("X509v3 Key Usage")) {
        EXPECT_EQ(cert.key_usage, split(ku->lines.at(0), ", "));
        EXPECT_EQ(cert.key_usage_critical, ku->critical);
    } else {
        EXPECT_TRUE(cert.key_usage.empty());
    }
    if (auto* ski = ext("X509v3 Subject Key Identifier")) {
        EXPECT_EQ(cert.subject_key_id.value_or(""), lower_hex_without_colons(ski->lines.at(0)));
    } else {
        EXPECT_FALSE(cert.subject_key_id);
    }
    // The identifier may be printed with or without "keyid:". An extension that is present but
    // empty, or that starts with a directory name, is left unchecked.
    if (auto* aki = ext("X509v3 Authority Key Identifier"); aki && !aki->lines.empty() &&
                                                            aki->lines[0].find("DirName") == std::string::npos) {
        std::string id = aki->lines[0].starts_with("keyid:") ? aki->lines[0].substr(6) : aki->lines[0];
        EXPECT_EQ(cert.authority_key_id.value_or(""), lower_hex_without_colons(id));
    } else if (!aki) {
        EXPECT_FALSE(cert.authority_key_id);
    }

    std::vector<std::string> crl_urls;
    if (auto* crl = ext("X509v3 CRL Distribution Points"))
        for (const auto& line : crl->lines)
            if (line.starts_with("URI:")) crl_urls.push_back(line.substr(4));
    EXPECT_EQ(cert.crl_urls, crl_urls);

    std::vector<std::string> policies;
    // OpenSSL prints the any-policy identifier by name, so it is turned back into the dotted form
    // the inspector writes.
    if (auto* cp = ext("X509v3 Certificate Policies"))
        for (const auto& line : cp->lines)
            if (line.starts_with("Policy: "))
                policies.push_back(line == "Policy: X509v3 Any Policy" ? "2.5.29.32.0" : line.substr(8));
    EXPECT_EQ(cert.policies, policies);

    std::vector<std::string> alt_names;
    if (auto* san = ext("X509v3 Subject Alternative Name"))
        for (auto& name : split(san->lines.at(0), ", ")) {
            // The address prefix is brought to the inspector's "IP:", and name kinds that
            // fill_alt_names drops are dropped here as well. Order and duplicates must match.
            if (name.starts_with("IP Address:")) name = "IP:" + name.substr(11);
            if (name.starts_with("DNS:") || name.starts_with("IP:") || name.starts_with("email:") || name.starts_with("URI:"))
                alt_names.push_back(name);
        }
    std::vector<std::string> ours;
    for (const auto& entry : cert.subject_alt_names) ours.push_back(to_text(entry));
    EXPECT_EQ(ours, alt_names);

    std::vector<std::string> ocsp, ca_issuers;
    if (auto* aia = ext("Authority Information Access"))
        for (const auto& line : aia->lines) {
            if (line.starts_with("OCSP - URI:")) ocsp.push_back(line.substr(11));
            if (line.starts_with("CA Issuers - URI:")) ca_issuers.push_back(line.substr(17));
        }
    EXPECT_EQ(cert.ocsp_urls, ocsp);
    EXPECT_EQ(cert.ca_issuer_urls, ca_issuers);

    // For these two extensions only presence is compared, not content.
    EXPECT_EQ(cert.must_staple, ext("TLS Feature") != nullptr);
    EXPECT_EQ(cert.scts.empty(), ext("CT Precertificate SCTs") == nullptr);
}

TEST(CaBundle, EveryCertificateAgreesWithOpenssl) {
    const auto files = bundle_files();
    if (files.empty()) GTEST_SKIP() << "no CA bundle under " << bundle_dir << " (package ca-certificates)";
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const base::Bytes der = pem_body(path);
        // These are ASSERTs because the lines below need the bytes and dereference the result.
        ASSERT_FALSE(der.empty());
        auto cert = inspect_certificate(der);
        ASSERT_TRUE(cert.has_value()) << cert.error().to_string();
        expect_agreement(*cert, read_with_openssl(path));
    }
}

}  // namespace
}  // namespace drelm::certinspect
