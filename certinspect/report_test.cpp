/*
 * Checks the certificate report as plain text, comparing either whole reports or single lines
 * picked out by their prefix. Two certificates are made with the openssl tool, parsed and
 * rendered, and the parts that differ from run to run are filled into the expected text from
 * openssl's own output. The other report tests take a ready-made record, change the fields under
 * test and render it at a chosen moment, so day counts do not depend on the clock. Colour is off
 * unless a test asks for it, and the process-wide colour setting is touched in one test, which
 * puts it back.
 */
#include "certinspect/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certinspect/colour.hpp"
#include "certinspect/inspect.hpp"
#include "certinspect/test_certificates.hpp"

namespace drelm::certinspect {
namespace {

using namespace testing;
using base::UtcTime;
// Seconds in a day. Times are moved by whole seconds, so half a day is day / 2 = 43'200.
constexpr std::int64_t day = 86'400;
// A fixed moment, so that records built from it give the same report on every run.
const UtcTime start = UtcTime::from_unix(1'750'000'000);

// Returns a fresh record on each call, so a test can change fields without affecting another.
// Tests below count on its 90-day lifetime, an elliptic-curve key, one alternative name, an issuer
// that differs from the subject, and grade A when rendered at `start`.
InspectedCertificate server_record() { return testing::server_record(start); }

// Renders with both process-wide defaults replaced: colour is given explicitly and the policy
// names come from a local registry. The registry is passed by pointer and has to live until the
// call returns, which it does as a local of this function.
std::string render(const InspectedCertificate& cert, UtcTime now, bool colour = false) {
    ReportOptions options;
    options.colour = colour;
    options.now = now;
    OidNameRegistry names;  // no file: built-in names only
    options.names = &names;
    return render_certificate_text(cert, options);
}

// The rest of the first line that starts with `prefix` (after the prefix), or "<missing>".
std::string line_after(const std::string& report, const std::string& prefix) {
    // Prefixes are matched with their indentation, which is how tests tell the summary's "
    // Lifetime:" from the detailed "            Lifetime :". A longer indentation also matches a
    // shorter prefix of spaces, so the first hit in report order decides.
    std::size_t at = 0;
    while (at < report.size()) {
        // On a last line without "\n", `end` is npos; substr then clamps the length to the rest of
        // the text, and the loop stops after that line has been checked.
        std::size_t end = report.find('\n', at);
        std::string line = report.substr(at, end - at);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "<missing>";
}

// The text without its SGR sequences: ESC "[", digits and ";", then "m".
std::string strip_colour(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        // An ESC "[" that is not closed by "m" after its digits and semicolons is copied
        // unchanged, so a malformed sequence shows up as a difference instead of vanishing.
        if (text.compare(at, 2, "\x1b[") == 0) {
            auto end = text.find_first_not_of("0123456789;", at + 2);
            if (end != std::string::npos && text[end] == 'm') {
                at = end + 1;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

// ---- a certificate made by the openssl tool, carrying every extension the report shows ----

constexpr const char* full_config = R"([req]
distinguished_name = dn
x509_extensions = v3
prompt = no
[dn]
C = US
O = Example GlobalSign Lab
CN = www.example.com
[v3]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth, serverAuth, 1.3.6.1.4.1.311.10.3.12
subjectAltName = DNS:www.example.com, DNS:*.example.com, IP:192.0.2.10, IP:2001:db8::1, email:admin@example.com, URI:https://www.example.com/, dirName:extra_dn, RID:1.2.3.4
subjectKeyIdentifier = 01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:http://ocsp.example.com, caIssuers;URI:http://ca.example.com/ca.crt
crlDistributionPoints = URI:http://crl.example.com/ca.crl
certificatePolicies = 2.23.140.1.2.1, 1.3.6.1.4.1.32473.1.1.0, 1.2.3.4.5
nameConstraints = permitted;DNS:example.com, excluded;IP:10.0.0.0/255.0.0.0
tlsfeature = status_request
1.3.6.1.4.1.11129.2.4.2 = DER:04:02:00:00
[extra_dn]
CN = directory name
)";

// Ten days into 90 gives 11.1 %: 2 of the 20 blocks in the summary (2.2 cut down) and 4 of 40 in
// the details (4.4 cut down). SANs is 6 although the config lists eight names, because the
// directory name and the registered ID are left out. The repeated serverAuth is shown once, the
// IPv6 address is written out in full, and the TLS feature appears only as MustStaple in the
// status line. Words between @ signs are filled in by expect_openssl_report.
constexpr const char* expected_full_report = R"(Certificate Summary:
    Type:           Self-Signed (Domain Validated)
    Grade:          A    Wildcard: Yes
    Subject:        www.example.com
    Issuer:         C=US, O=Example GlobalSign Lab, CN=www.example.com (GlobalSign)
    Purpose:        Server, Client

    Key:            RSA 2048-bit OK
    Validity:       90 days (80 days remaining)
    Lifetime:       [██░░░░░░░░░░░░░░░░░░] 11.1%

    Status:         ✓ CT  ✓ OCSP  ✓ CRL  SANs: 6  ✓ MustStaple

Certificate:
    Data:
        Version: 3 (0x2)
        Serial Number:
            1A2B3C4D (0x1a2b3c4d)
        Signature Algorithm: sha256WithRSAEncryption (1.2.840.113549.1.1.11)
        Issuer: C=US, O=Example GlobalSign Lab, CN=www.example.com
        Validity:
            Not Before: @NOT_BEFORE@
            Not After : @NOT_AFTER@ 80 days
            Lifetime : [████░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 11.1%
        Subject: C=US, O=Example GlobalSign Lab, CN=www.example.com
        Subject Public Key Info:
            Algorithm: RSA (2048 bit) OK (1.2.840.113549.1.1.1)
            Modulus:
                @MODULUS_1@
                @MODULUS_2@
            Exponent: 65537 (0x10001)
        X509v3 Extensions:
            X509v3 Basic Constraints (2.5.29.19): (critical)
                CA:FALSE
            X509v3 Key Usage (2.5.29.15): (critical)
                Digital Signature, Key Encipherment
            X509v3 Extended Key Usage (2.5.29.37):
                Server Authentication (1.3.6.1.5.5.7.3.1)
                Client Authentication (1.3.6.1.5.5.7.3.2)
                Document Signing (1.3.6.1.4.1.311.10.3.12)
            X509v3 Subject Alternative Name (2.5.29.17):
                DNS:www.example.com
                DNS:*.example.com
                IP:192.0.2.10
                IP:2001:0db8:0000:0000:0000:0000:0000:0001
                email:admin@example.com
                URI:https://www.example.com/
            X509v3 Subject Key Identifier (2.5.29.14):
                0102030405060708090a0b0c0d0e0f1011121314
            X509v3 Authority Key Identifier (2.5.29.35):
                keyid:0102030405060708090a0b0c0d0e0f1011121314
            Authority Information Access (1.3.6.1.5.5.7.1.1):
                OCSP (1.3.6.1.5.5.7.48.1) - URI:http://ocsp.example.com
                CA Issuers (1.3.6.1.5.5.7.48.2) - URI:http://ca.example.com/ca.crt
            X509v3 CRL Distribution Points (2.5.29.31):
                URI:http://crl.example.com/ca.crl
            X509v3 Certificate Policies (2.5.29.32):
                Policy: Domain Validated (2.23.140.1.2.1)
                Policy: DRELM Evaluation (1.3.6.1.4.1.32473.1.1.0)
                Policy: 1.2.3.4.5
            CT Precertificate SCTs (1.3.6.1.4.1.11129.2.4.2) : 1 embedded
    Signature Algorithm: sha256WithRSAEncryption

Fingerprints:
    SHA-256:        @SHA256@
    SHA-1:          @SHA1@
    SPKI Pin:       @PIN@
)";

// Replaces the first occurrence only. A placeholder that is not there fails the test, but
// ASSERT_NE returns from this helper alone, so the caller carries on with the text unchanged.
void replace(std::string& text, const std::string& placeholder, const std::string& value) {
    auto at = text.find(placeholder);
    ASSERT_NE(at, std::string::npos) << placeholder;
    text.replace(at, placeholder.size(), value);
}

// Turns openssl's "AB:CD" or "ABCD" followed by a newline into "abcd" by dropping whatever is not
// a hex digit. Letters a to f in a label would be kept as digits, so callers must cut the label
// off first. The casts matter because isxdigit and tolower are undefined for negative char values.
std::string lower_hex(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// A self-signed CA with an elliptic-curve key and no alternative names. The numbers before "DC"
// let the same field appear twice, since openssl would otherwise keep one value per name.
constexpr const char* root_config = R"([req]
distinguished_name = dn
x509_extensions = v3
prompt = no
[dn]
0.DC = example
1.DC = com
O = Example Sectigo Root
CN = Example Root CA
[v3]
basicConstraints = critical, CA:TRUE, pathlen:1
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = a1:b2:c3:d4
nameConstraints = critical, permitted;DNS:.example.com
certificatePolicies = 2.5.29.32.0
)";

constexpr const char* expected_root_report = R"(Certificate Summary:
    Type:           CA Certificate (Unknown)
    Trust:          Trusted Root    Wildcard: No
    Subject:        Example Root CA
    Issuer:         DC=example, DC=com, O=Example Sectigo Root, CN=Example Root CA (Sectigo)
    Purpose:        CA

    Key:            EC P-384 (384) STRONG
    Validity:       3650 days (10 years) (3640 days remaining)
    Lifetime:       [░░░░░░░░░░░░░░░░░░░░] 0.3%

    Status:         - CT  ✗ OCSP  ✗ CRL  SANs: 0

Certificate:
    Data:
        Version: 3 (0x2)
        Serial Number:
            7 (0x7)
        Signature Algorithm: ecdsa-with-SHA384 (1.2.840.10045.4.3.3)
        Issuer: DC=example, DC=com, O=Example Sectigo Root, CN=Example Root CA
        Validity:
            Not Before: @NOT_BEFORE@
            Not After : @NOT_AFTER@ 3640 days
            Lifetime : [░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 0.3%
        Subject: DC=example, DC=com, O=Example Sectigo Root, CN=Example Root CA
        Subject Public Key Info:
            Algorithm: EC (384 bit) STRONG (1.2.840.10045.2.1)
            Curve: P-384
        X509v3 Extensions:
            X509v3 Basic Constraints (2.5.29.19): (critical)
                CA:TRUE, pathlen:1
            X509v3 Key Usage (2.5.29.15): (critical)
                Certificate Sign, CRL Sign
            X509v3 Subject Key Identifier (2.5.29.14):
                a1b2c3d4
            X509v3 Certificate Policies (2.5.29.32):
                Policy: Any Policy (2.5.29.32.0)
    Signature Algorithm: ecdsa-with-SHA384

Fingerprints:
    SHA-256:        @SHA256@
    SHA-1:          @SHA1@
    SPKI Pin:       @PIN@
)";

// Makes a certificate with `openssl req -x509` and compares its report, ten days into its life,
// with the expected text; what varies from run to run is filled in from openssl itself.
void expect_openssl_report(const char* config, const std::string& options, std::string expected) {
    ScratchDir dir;
    write_text(dir / "req.cnf", config);
    const std::string cert = (dir / "cert.der").string();
    // `options` supplies the key type, serial number, lifetime and hash. With -nodes the key is
    // written without a passphrase, so openssl does not stop to ask for one.
    run("openssl req -x509 -config '" + (dir / "req.cnf").string() + "' " + options + " -nodes -keyout '" +
        (dir / "key.pem").string() + "' -outform DER -out '" + cert + "'");
    auto inspected = inspect_certificate(read_bytes(cert));
    // Has to be fatal: the record is dereferenced below, which is not allowed when parsing
    // returned an error.
    ASSERT_TRUE(inspected.has_value()) << inspected.error().to_string();

    auto openssl = [&](const std::string& args) { return run("openssl x509 -inform DER -in '" + cert + "' -noout " + args); };
    auto date = [&](const char* which) {
        std::string line = openssl(std::string("-") + which);  // "notBefore=Mar  5 09:07:03 2025 GMT"
        // Keeps what lies between "=" and the end of the line. The double space openssl puts
        // before a one-digit day stays, so the report has to pad the day in the same way; only the
        // zone name is changed.
        line = line.substr(line.find('=') + 1, line.find('\n') - line.find('=') - 1);
        return line.replace(line.rfind("GMT"), 3, "UTC");
    };
    replace(expected, "@NOT_BEFORE@", date("startdate"));
    replace(expected, "@NOT_AFTER@", date("enddate"));
    // Asked first because `replace` fails the test when a placeholder is absent, as both would be
    // for the EC certificate.
    if (expected.find("@MODULUS_1@") != std::string::npos) {
        // Skips the 8 characters of "Modulus=", whose "d" would otherwise pass for a hex digit.
        const std::string modulus = lower_hex(openssl("-modulus").substr(8));
        // A 2048-bit modulus has 512 hex digits, but the report is expected to show just the first
        // 128, as two lines of 64, and then go straight on to the exponent.
        replace(expected, "@MODULUS_1@", modulus.substr(0, 64));
        replace(expected, "@MODULUS_2@", modulus.substr(64, 64));
    }
    // Skips "sha256 Fingerprint=", 19 characters; the SHA-1 label below is two shorter, hence 17.
    // The labels contain hex digits of their own, so they cannot be left to lower_hex.
    replace(expected, "@SHA256@", lower_hex(openssl("-fingerprint -sha256").substr(19)));
    replace(expected, "@SHA1@", lower_hex(openssl("-fingerprint -sha1").substr(17)));
    // Works out the pin without the code under test: the public key is written as DER, hashed with
    // SHA-256 and encoded in base64. The newline that base64 adds is cut off below.
    std::string pin = run("openssl x509 -inform DER -in '" + cert +
                          "' -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64");
    replace(expected, "@PIN@", pin.substr(0, pin.find('\n')));

    // The moment is counted from the certificate's own start, not from the clock, so a slow run
    // cannot shift the day counts or the percentages.
    EXPECT_EQ(render(*inspected, inspected->not_before + std::chrono::seconds(10 * day)), expected);
}

TEST(Report, CertificatesMadeByOpenssl) {
    {
        SCOPED_TRACE("TLS server certificate with every extension the report shows");
        expect_openssl_report(full_config, "-newkey rsa:2048 -set_serial 0x1a2b3c4d -days 90 -sha256", expected_full_report);
    }
    {
        SCOPED_TRACE("root CA with name constraints, which the report leaves out");
        expect_openssl_report(root_config, "-newkey ec -pkeyopt ec_paramgen_curve:P-384 -set_serial 7 -days 3650 -sha384",
                              expected_root_report);
    }
}

TEST(Report, ColouredSpansAreTheSameTextWithSgrSequences) {
    auto cert = server_record();
    // Being a CA with a path length, critical extensions and a key usage brings in coloured parts
    // that the plain server record does not have. The issuer still differs from the subject, hence
    // "Trusted CA" and not "Trusted Root".
    cert.is_ca = true;
    cert.basic_constraints_critical = true;
    cert.path_len = 0;
    cert.key_usage = {"Certificate Sign"};
    cert.key_usage_critical = true;
    const UtcTime now = cert.not_before + std::chrono::seconds(10 * day);
    const std::string coloured = render(cert, now, true);
    // Covers the whole report: colour may add sequences but must not change, add or drop any
    // visible text. The pieces below then pin down which sequences go where.
    EXPECT_EQ(strip_colour(coloured), render(cert, now, false));

    const std::string esc = "\x1b[";
    for (const std::string& piece : {
             esc + "1;36mCertificate Summary" + esc + "0m:\n",  // bold cyan
             "    Type:           " + esc + "1;35mCA Certificate" + esc + "0m (" + esc + "2mUnknown" + esc + "0m)\n",
             "    Trust:          " + esc + "1;32mTrusted CA" + esc + "0m",
             "Lifetime:       [" + esc + "32m██" + esc + "0m" + esc + "2m" + std::string("░░░░░░░░░░░░░░░░░░") + esc + "0m] ",
             esc + "1mCertificate:" + esc + "0m\n",  // bold alone
             "(2.5.29.19)" + esc + "0m:" + esc + "33m (critical)" + esc + "0m\n",
             "CA:" + esc + "1;35mTRUE" + esc + "0m, pathlen:0\n",
             "Signature Algorithm" + esc + "0m: " + esc + "32mecdsa-with-SHA256" + esc + "0m (",
             " - URI:" + esc + "34mhttp://ocsp.example" + esc + "0m\n",
         }) {
        EXPECT_NE(coloured.find(piece), std::string::npos) << "missing: " << piece;
    }
}

TEST(Report, EmptySpansAreStillWrapped) {
    auto cert = server_record();
    // At the very start the elapsed share is 0, so the green part has no blocks. Its opening and
    // reset sequences are still expected, and leaving out empty spans would fail here.
    const std::string coloured = render(cert, cert.not_before, true);
    // Nothing of the lifetime has passed: an empty green run of blocks before the shades.
    EXPECT_NE(coloured.find("Lifetime:       [\x1b[32m\x1b[0m\x1b[2m"), std::string::npos);
}

TEST(Report, RemainingDaysAndTheNotAfterSuffix) {
    struct Case {
        // Counted back from Not After, so a negative value means the certificate has already
        // ended.
        std::int64_t remaining_seconds;
        const char* validity;   // the summary's remaining text
        const char* not_after;  // what follows the Not After date
    };
    // Days are whole days cut toward zero: 5.5 days past the end is "5 days ago", 86'399 seconds
    // left is 0 days and so today, and one second short of 30 days is 29. Whether it has expired
    // is decided from the seconds, not the day count, which is 0 both two hours before and two
    // hours after the end. The summary's warning sign still shows at exactly 30 days.
    const Case cases[] = {
        {-(5 * day + day / 2), "(EXPIRED 5 days ago remaining)", " (EXPIRED)"},
        {-7'200, "(EXPIRED 0 days ago remaining)", " (EXPIRED)"},  // ended two hours ago: expired, not "today"
        {0, "(EXPIRES TODAY! remaining)", " 0 days"},             // at its last second it is still valid
        {12 * 3'600, "(EXPIRES TODAY! remaining)", " 0 days"},
        {86'399, "(EXPIRES TODAY! remaining)", " 0 days"},
        {day + day / 2, "(⚠ 1 days remaining)", " 1 days"},
        {10 * day, "(⚠ 10 days remaining)", " 10 days"},
        {30 * day - 1, "(⚠ 29 days remaining)", " 29 days"},
        {30 * day, "(⚠ 30 days remaining)", " 30 days"},
        {40 * day, "(40 days remaining)", " 40 days"},
    };
    const auto cert = server_record();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remaining_seconds);
        const UtcTime now = cert.not_after - std::chrono::seconds(c.remaining_seconds);
        const std::string report = render(cert, now);
        EXPECT_EQ(line_after(report, "    Validity:       90 days "), c.validity);
        const std::string not_after = line_after(report, "            Not After : ");
        // Skips the 4 characters of " UTC" and leaves the space after them, which is why the
        // expected suffixes begin with one.
        EXPECT_EQ(not_after.substr(not_after.find(" UTC") + 4), c.not_after);
    }

    // The colours of the day counts: red within a week, yellow within a month, green after.
    const std::string esc = "\x1b[";
    auto coloured_at = [&](std::int64_t remaining) {
        return render(cert, cert.not_after - std::chrono::seconds(remaining), true);
    };
    EXPECT_NE(coloured_at(day + day / 2).find(esc + "1;31m⚠" + esc + "0m " + esc + "1;31m1" + esc + "0m days"), std::string::npos);
    EXPECT_NE(coloured_at(10 * day).find(esc + "33m⚠" + esc + "0m " + esc + "33m10" + esc + "0m days"), std::string::npos);
    EXPECT_NE(coloured_at(40 * day).find("(" + esc + "32m40" + esc + "0m days remaining)"), std::string::npos);
    // The two sections differ at exactly 30 days. The summary still warns there, as the table
    // above shows, while the Not After line has already turned from bold yellow at 29 to green at
    // 30.
    EXPECT_NE(coloured_at(30 * day - 1).find("UTC " + esc + "1;33m29" + esc + "0m days"), std::string::npos);
    EXPECT_NE(coloured_at(30 * day).find("UTC " + esc + "32m30" + esc + "0m days"), std::string::npos);
    EXPECT_NE(coloured_at(-7'200).find("(" + esc + "1;31mEXPIRED" + esc + "0m " + esc + "31m0 days ago" + esc + "0m"),
              std::string::npos);
}

TEST(Report, LifetimeLengthAndBar) {
    struct Case {
        std::int64_t lifetime_days;
        const char* text;
    };
    // Years are whole multiples of 365 days: 364 gives none, 729 / 365 is cut down to 1 and
    // written in the singular, and 730 gives 2. Leap days play no part.
    for (const auto& c : std::vector<Case>{{364, "364 days"}, {365, "365 days (1 year)"}, {729, "729 days (1 year)"},
                                           {730, "730 days (2 years)"}, {3650, "3650 days (10 years)"}}) {
        auto cert = server_record();
        cert.not_after = cert.not_before + std::chrono::seconds(c.lifetime_days * day);
        // Rendered at the first moment of validity, so the days remaining equal the whole
        // lifetime; all of these lie above the 30-day warning.
        EXPECT_EQ(line_after(render(cert, cert.not_before), "    Validity:       "),
                  std::string(c.text) + " (" + std::to_string(c.lifetime_days) + " days remaining)");
    }

    struct Bar {
        const char* name;
        // Seconds from Not Before to Not After; `elapsed` below is also in seconds and counts from
        // Not Before to the moment of the report.
        std::int64_t lifetime;
        std::int64_t elapsed;
        const char* summary;
        const char* detail;
    };
    // Blocks are cut down, not rounded: 69.9 % fills 13 of 20 (13.98) and 27 of 40 (27.96), while
    // 70.0 % fills 14 and 28 and is where the renewal hint begins. A lifetime of zero or less
    // gives a full bar and EXPIRED instead of a percentage, which would need a division by that
    // lifetime. Before Not Before the share is held at 0.0 %, not shown as negative.
    const Bar bars[] = {
        {"70.0 %", 1000, 700, "[██████████████░░░░░░] 70.0% - RENEW NOW",
         "[████████████████████████████░░░░░░░░░░░░] 70.0% - RENEW NOW"},
        {"69.9 %", 1000, 699, "[█████████████░░░░░░░] 69.9%", "[███████████████████████████░░░░░░░░░░░░░] 69.9%"},
        {"no lifetime", 0, 0, "[████████████████████] EXPIRED", "[████████████████████████████████████████] EXPIRED"},
        {"backwards", -10, 0, "[████████████████████] EXPIRED", "[████████████████████████████████████████] EXPIRED"},
        {"not yet valid", 1000, -50, "[░░░░░░░░░░░░░░░░░░░░] 0.0%", "[░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░] 0.0%"},
    };
    for (const auto& b : bars) {
        SCOPED_TRACE(b.name);
        auto cert = server_record();
        cert.not_after = cert.not_before + std::chrono::seconds(b.lifetime);
        const std::string report = render(cert, cert.not_before + std::chrono::seconds(b.elapsed));
        EXPECT_EQ(line_after(report, "    Lifetime:       "), b.summary);
        EXPECT_EQ(line_after(report, "            Lifetime : "), b.detail);
    }
    auto cert = server_record();
    // Past the end the bar is full and red and the percentage gives way to EXPIRED. The next check
    // is at 80 of 90 days, 88.9 %, where the renewal hint is bold yellow.
    const std::string expired = render(cert, cert.not_after + std::chrono::seconds(5 * day + day / 2), true);
    EXPECT_NE(expired.find("[\x1b[31m████████████████████\x1b[0m] \x1b[1;31mEXPIRED\x1b[0m"), std::string::npos);
    EXPECT_NE(render(cert, cert.not_before + std::chrono::seconds(80 * day), true).find("% - \x1b[1;33mRENEW NOW"),
              std::string::npos);
}

TEST(Report, KeyRatingsInTheSummaryAndTheDetails) {
    struct Case {
        const char* algorithm;
        const char* oid;
        std::optional<std::string> curve;
        std::uint32_t bits;
        const char* key_line;
        const char* algorithm_line;
    };
    // The sections rate RSA by different limits: 3000 bits is OK in the summary, where STRONG
    // appears at 3072, but already STRONG in the details. A curve that is not recognised has size
    // 0 and counts as WEAK. Ed25519 is STRONG without a size in the summary and has no rating in
    // the details, and ML-DSA-65 has none in either; an absent rating leaves two spaces before the
    // identifier.
    const Case cases[] = {
        {"RSA", "1.2.840.113549.1.1.1", {}, 2048, "RSA 2048-bit OK", "RSA (2048 bit) OK (1.2.840.113549.1.1.1)"},
        {"RSA", "1.2.840.113549.1.1.1", {}, 3000, "RSA 3000-bit OK", "RSA (3000 bit) STRONG (1.2.840.113549.1.1.1)"},
        {"RSA", "1.2.840.113549.1.1.1", {}, 3072, "RSA 3072-bit STRONG", "RSA (3072 bit) STRONG (1.2.840.113549.1.1.1)"},
        {"RSA", "1.2.840.113549.1.1.1", {}, 4096, "RSA 4096-bit STRONG", "RSA (4096 bit) STRONG (1.2.840.113549.1.1.1)"},
        {"RSA", "1.2.840.113549.1.1.1", {}, 1024, "RSA 1024-bit WEAK", "RSA (1024 bit) WEAK (1.2.840.113549.1.1.1)"},
        {"EC", "1.2.840.10045.2.1", "P-256", 256, "EC P-256 (256) STRONG", "EC (256 bit) STRONG (1.2.840.10045.2.1)"},
        {"EC", "1.2.840.10045.2.1", "Unknown", 0, "EC Unknown (0) WEAK", "EC (0 bit) WEAK (1.2.840.10045.2.1)"},
        {"Ed25519", "1.3.101.112", {}, 256, "Ed25519 STRONG", "Ed25519 (256 bit)  (1.3.101.112)"},
        {"ML-DSA-65", "2.16.840.1.101.3.4.3.18", {}, 0, "ML-DSA-65 0-bit", "ML-DSA-65 (0 bit)  (2.16.840.1.101.3.4.3.18)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_line);
        auto cert = server_record();
        cert.public_key_algorithm = c.algorithm;
        cert.public_key_algorithm_oid = c.oid;
        cert.curve = c.curve;
        cert.key_size = c.bits;
        const std::string report = render(cert, cert.not_before);
        EXPECT_EQ(line_after(report, "    Key:            "), c.key_line);
        EXPECT_EQ(line_after(report, "            Algorithm: "), c.algorithm_line);
        // Without a curve the line must be absent altogether, and line_after reports that as the
        // same "<missing>".
        EXPECT_EQ(line_after(report, "            Curve: "), c.curve.value_or("<missing>"));
    }

    auto rsa = server_record();
    rsa.public_key_algorithm = "RSA";
    rsa.curve.reset();
    rsa.key_size = 4096;
    // Exactly 128 digits, so both lines of 64 are full and nothing is cut. The searched text runs
    // on into the exponent, which proves that no third line follows; 65537 is 0x10001.
    rsa.modulus_hex = std::string(64, 'a') + std::string(64, 'b');
    rsa.exponent = 65537;
    const std::string report = render(rsa, rsa.not_before);
    EXPECT_NE(report.find("            Modulus:\n                " + std::string(64, 'a') + "\n                " +
                          std::string(64, 'b') + "\n            Exponent: 65537 (0x10001)\n"),
              std::string::npos);
}

TEST(Report, HeaderFieldsOfDifferentCertificates) {
    auto cert = server_record();
    // Twelve spaces alone match the first line indented at least that far, which in this report is
    // the serial number's value.
    EXPECT_EQ(line_after(render(cert, start), "            "), "1A2B (0x1a2b)");
    // The summary shows just the common name; when the subject has none, as further down, it shows
    // the whole name.
    EXPECT_EQ(line_after(render(cert, start), "    Subject:        "), "web01");
    // No CA name is added in brackets here because this issuer is not a recognised one; the Let's
    // Encrypt issuer below gets one.
    EXPECT_EQ(line_after(render(cert, start), "    Issuer:         "), "C=US, O=Example CA, CN=Example Issuing CA");
    EXPECT_EQ(line_after(render(cert, start), "    Type:           "), "End Entity (Unknown)");
    EXPECT_EQ(line_after(render(cert, start), "    Status:         "), "✓ CT  ✓ OCSP  ✗ CRL  SANs: 1");

    cert.version = 1;
    cert.subject = "O=No Common Name, OU=Unit";
    cert.issuer = "O=Let's Encrypt, CN=R3";
    cert.policies = {"2.23.140.1.1"};
    cert.must_staple = true;
    cert.scts.clear();
    std::string report = render(cert, start);
    // The hex figure is the encoded version, one less than the number shown: version 1 is 0x0 and
    // version 17 is 0x10.
    EXPECT_EQ(line_after(report, "        Version: "), "1 (0x0)");
    cert.version = 17;  // the parser accepts any version number: the encoded value is shown in hex
    EXPECT_EQ(line_after(render(cert, start), "        Version: "), "17 (0x10)");
    // `report` was rendered before the version became 17, and the checks from here to the status
    // line read that earlier text.
    EXPECT_EQ(line_after(report, "    Subject:        "), "O=No Common Name, OU=Unit");
    EXPECT_EQ(line_after(report, "    Issuer:         "), "O=Let's Encrypt, CN=R3 (Let's Encrypt)");
    EXPECT_EQ(line_after(report, "    Type:           "), "End Entity (Extended Validation)");
    EXPECT_EQ(line_after(report, "    Status:         "), "✗ CT  ✓ OCSP  ✗ CRL  SANs: 1  ✓ MustStaple");

    // A self-signed root and an intermediate CA.
    cert.is_ca = true;
    // The same name as subject and issuer is what makes a CA a "Trusted Root" in the report; with
    // another issuer, below, it becomes "Trusted CA". The SCTs are still cleared, yet CT now reads
    // "-" and not a cross, since the record is a CA.
    cert.issuer = cert.subject;
    report = render(cert, start);
    EXPECT_EQ(line_after(report, "    Trust:          "), "Trusted Root    Wildcard: No");
    EXPECT_EQ(line_after(report, "    Status:         "), "- CT  ✓ OCSP  ✗ CRL  SANs: 1  ✓ MustStaple");
    EXPECT_EQ(line_after(report, "                CA:"), "TRUE");
    EXPECT_EQ(line_after(report, "    Purpose:        "), "CA, Server");
    cert.issuer = "CN=Root";
    cert.path_len = 2;
    report = render(cert, start);
    EXPECT_EQ(line_after(report, "    Trust:          "), "Trusted CA    Wildcard: No");
    EXPECT_EQ(line_after(report, "                CA:"), "TRUE, pathlen:2");
    // The Trust line takes the place of the grade for a CA, so there must be no Grade line at all.
    EXPECT_EQ(line_after(report, "    Grade:"), "<missing>");
}

TEST(Report, WildcardNeedsADnsNameStartingWithStarDot) {
    struct Case {
        SanEntry entry;
        const char* shown;
    };
    // The test is for the two characters "*." at the start of a DNS name. So "*." alone counts,
    // while a bare "*", a star in a later label, and the same text in an email or URI entry do
    // not.
    const Case cases[] = {
        {{SanEntry::Kind::Dns, "*.example.com"}, "Yes"}, {{SanEntry::Kind::Dns, "*."}, "Yes"},
        {{SanEntry::Kind::Dns, "*"}, "No"},              {{SanEntry::Kind::Dns, "a.*.example"}, "No"},
        {{SanEntry::Kind::Email, "*.example.com"}, "No"}, {{SanEntry::Kind::Uri, "*.example.com"}, "No"},
    };
    for (const auto& c : cases) {
        auto cert = server_record();
        cert.subject_alt_names = {c.entry};
        const std::string grade = line_after(render(cert, start), "    Grade:          ");
        // The wildcard answer follows the grade on the same line, so it is taken from after the 10
        // characters of "Wildcard: ". The grade itself does not matter here.
        EXPECT_EQ(grade.substr(grade.find("Wildcard: ") + 10), c.shown) << c.entry.value;
    }
}

TEST(Report, OnlyTheFirstWarningIsShownAndOnlyBelowGradeA) {
    auto cert = server_record();
    EXPECT_EQ(render(cert, start).find("⚠"), std::string::npos);

    // The short RSA key and the missing names are each a reason for a warning. The key comes first
    // and is the one shown; "no SAN" must not appear anywhere.
    cert.public_key_algorithm = "RSA";
    cert.curve.reset();
    cert.key_size = 1024;
    cert.subject_alt_names.clear();
    const std::string report = render(cert, start, true);
    // The 20 spaces line the warning up with the values of the summary, whose labels are padded to
    // the same column. It stands on a line of its own directly above the subject.
    EXPECT_NE(report.find("\n" + std::string(20, ' ') + "\x1b[1;33m⚠\x1b[0m \x1b[33m(weak key)\x1b[0m\n    Subject:"),
              std::string::npos);
    EXPECT_EQ(report.find("no SAN"), std::string::npos);
}

TEST(Report, SignatureAlgorithmColourFollowsItsHash) {
    struct Case {
        const char* oid;
        const char* name;
        const char* colour;  // SGR code, or none
    };
    // SHA-1 and MD5 are red, SHA-256 is green, and SHA-384 and Ed25519 stay uncoloured. The MD5
    // row has a bare identifier for a name, so its colour can only come from the identifier.
    const Case cases[] = {
        {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption", "31"},
        {"1.2.840.10045.4.1", "ecdsa-with-SHA1", "31"},
        {"1.2.840.113549.1.1.4", "1.2.840.113549.1.1.4", "31"},  // MD5 with RSA has no name of its own
        {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption", "32"},
        {"1.2.840.10045.4.3.3", "ecdsa-with-SHA384", nullptr},
        {"1.3.101.112", "Ed25519", nullptr},
    };
    for (const auto& c : cases) {
        auto cert = server_record();
        cert.signature_algorithm_oid = c.oid;
        cert.signature_algorithm = c.name;
        // Eight spaces and a coloured label pick the line in the data section; the closing
        // "Signature Algorithm" line is indented by four and does not match.
        const std::string shown = line_after(render(cert, start, true), "        \x1b[36mSignature Algorithm\x1b[0m: ");
        // An uncoloured name must follow the label directly. If it were coloured, the text would
        // begin with ESC and the comparison would fail.
        const std::string expected =
            c.colour ? "\x1b[" + std::string(c.colour) + "m" + c.name + "\x1b[0m" : std::string(c.name);
        EXPECT_TRUE(shown.starts_with(expected + " (")) << c.oid << ": " << shown;
    }
}

TEST(Report, CertificateWithoutExtensionsEndsWithTheFingerprints) {
    // A record with default fields, apart from the few set here. Headings and labels must still be
    // printed with nothing after them, so that a reader or a script finds the same lines in every
    // report. An algorithm without a known name is shown by its identifier with its size and no
    // rating.
    InspectedCertificate cert;
    cert.subject = cert.issuer = "";
    cert.public_key_algorithm = "1.2.3.4";
    cert.not_before = start;
    cert.not_after = start + std::chrono::seconds(day * 400);
    const std::string report = render(cert, start);
    EXPECT_NE(report.find("        X509v3 Extensions:\n    Signature Algorithm: \n\nFingerprints:\n    SHA-256:        \n"
                          "    SHA-1:          \n    SPKI Pin:       \n"),
              std::string::npos);
    EXPECT_TRUE(report.ends_with("    SPKI Pin:       \n"));
    EXPECT_EQ(line_after(report, "    Subject:        "), "");
    EXPECT_EQ(line_after(report, "    Key:            "), "1.2.3.4 0-bit");
}

TEST(Report, CertificateTextsCannotCarryControlSequences) {
    auto cert = server_record();
    // Colour is off, so an ESC in the output could only have come from the certificate. The bytes
    // C2 9B are UTF-8 for U+009B, a control character that terminals may treat like ESC "[", and
    // both bytes are escaped.
    cert.subject_alt_names = {{SanEntry::Kind::Dns, "evil\x1b[2J.example"}, {SanEntry::Kind::Uri, "http://x/\x07\xc2\x9b"}};
    // An unescaped newline would end the URI line and let the rest pass for a Status line of the
    // report itself.
    cert.crl_urls = {"http://crl.example/\n    Status: forged"};
    const std::string report = render(cert, start);
    EXPECT_EQ(report.find('\x1b'), std::string::npos);
    EXPECT_EQ(report.find('\x07'), std::string::npos);
    EXPECT_NE(report.find("DNS:evil\\1B[2J.example\n"), std::string::npos);
    EXPECT_NE(report.find("URI:http://x/\\07\\C2\\9B\n"), std::string::npos);  // C1 controls too
    EXPECT_NE(report.find("URI:http://crl.example/\\0A    Status: forged\n"), std::string::npos);

    // Text that is merely not ASCII is kept.
    cert.subject = "CN=Főtanúsítvány";
    // The letter "ő" is the bytes C5 91, and 91 taken alone lies in the range of the C1 controls.
    // Escaping therefore has to look at whole UTF-8 characters; going byte by byte would damage
    // names like this one.
    EXPECT_EQ(line_after(render(cert, start), "    Subject:        "), "Főtanúsítvány");
}

TEST(Report, ProcessWideColourDecision) {
    auto cert = server_record();
    // The one-argument form uses the real clock, so only the colour is checked here, not day
    // counts.
    force_terminal_colour(true);
    EXPECT_NE(render_certificate_text(cert).find("\x1b[1;36mCertificate Summary"), std::string::npos);
    force_terminal_colour(false);
    EXPECT_EQ(render_certificate_text(cert).find('\x1b'), std::string::npos);
    // Hands the decision back to its default for the tests that follow. The checks above are
    // EXPECTs, which do not leave the function on failure, so this line is still reached.
    force_terminal_colour(std::nullopt);
}

// These are the prefixes seen in the alternative name section of the full report. An entry of kind
// Other has none, so its text has to make sense by itself.
TEST(Report, SanEntryTextForms) {
    EXPECT_EQ(to_text({SanEntry::Kind::Dns, "a.example"}), "DNS:a.example");
    EXPECT_EQ(to_text({SanEntry::Kind::Ip, "192.0.2.1"}), "IP:192.0.2.1");
    EXPECT_EQ(to_text({SanEntry::Kind::Email, "a@example"}), "email:a@example");
    EXPECT_EQ(to_text({SanEntry::Kind::Uri, "https://a.example/"}), "URI:https://a.example/");
    EXPECT_EQ(to_text({SanEntry::Kind::Other, "free text"}), "free text");
}

}  // namespace
}  // namespace drelm::certinspect
