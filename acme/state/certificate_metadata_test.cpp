/*
 * Checks the summary against certificates from two sources. The openssl command makes ordinary
 * ones, and its own fingerprints serve as the reference; a small DER builder makes the odd ones,
 * starting from a Spec whose defaults already give a readable certificate. Both kinds go through
 * the public text entry points, so PEM handling and decoding are exercised each time. The
 * remaining tests cover the JSON form, the lenient date reader and the curve sizes.
 */
#include "acme/state/certificate_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "acme/state/testing/state_seams.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "core/der/pem.hpp"
#include "core/der/writer.hpp"

namespace drelm::acme::state {
namespace {

namespace der = core::der;
using base::UtcTime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- certificates made by openssl ----

// Standard output only; what openssl says on standard error is left out.
std::string run(const std::string& command) {
    // The exit status is not looked at, so a failing openssl shows only in what the tests read
    // back.
    return base::testing::run_command(command, base::testing::Stderr::Discarded).output;
}

// A self-signed certificate from openssl with the given key options and extensions.
std::string openssl_certificate(const testing::ScratchDir& dir, const std::string& key_options,
                                const std::string& extensions) {
    // The file names are fixed within dir, and openssl_fingerprint later reads the same cert.pem.
    // A test that wants a second certificate beside the first needs a directory of its own for it.
    const std::string key = (dir / "key.pem").native();
    const std::string cert = (dir / "cert.pem").native();
    run("openssl genpkey " + key_options + " -out '" + key + "'");
    // The first octet of 0xC35A has its top bit set, so DER puts 00 before it to keep the INTEGER
    // positive; the summary's serial is therefore "00c35a". The extensions text goes in unquoted
    // so that the shell splits it into several arguments.
    run("openssl req -x509 -new -key '" + key + "' -out '" + cert +
        "' -days 30 -set_serial 0xC35A -subj '/C=US/O=Example/OU=Ops/CN=host.example' " + extensions);
    return testing::read_text(cert);
}

std::string openssl_fingerprint(const testing::ScratchDir& dir, const char* digest) {
    std::string line = run(std::string("openssl x509 -noout -fingerprint -") + digest + " -in '" +
                           (dir / "cert.pem").native() + "'");
    // Brings openssl's form, such as "... Fingerprint=AB:0C" with a newline, to the summary's
    // "ab0c". If there is no '=', npos + 1 is 0 and the whole line is kept, which then fails the
    // comparison.
    line = line.substr(line.find('=') + 1);
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == ':' || c == '\n'; }), line.end());
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    return line;
}

TEST(CertificateMetadata, ReadsAnOpensslCertificateAsOpensslSeesIt) {
    testing::ScratchDir dir;
    const std::string pem = openssl_certificate(
        dir, "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
        "-addext 'subjectAltName=DNS:a.example,IP:192.0.2.1,DNS:b.example' "
        "-addext 'keyUsage=critical,digitalSignature,keyEncipherment' -addext 'basicConstraints=critical,CA:FALSE'");
    ASSERT_FALSE(pem.empty());
    // The text before the header, with its CRLF, must be ignored.
    const auto m = extract_certificate_metadata("explanatory text\r\n" + pem);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject_cn, "host.example");
    EXPECT_EQ(m->subject, "C=US, O=Example, OU=Ops, CN=host.example");
    EXPECT_EQ(m->issuer, m->subject);
    EXPECT_EQ(m->serial, "00c35a");
    EXPECT_THAT(m->san_dns, ElementsAre("a.example", "b.example"));
    EXPECT_EQ(m->algorithm, "ECDSA with SHA-256");
    EXPECT_EQ(m->key_algorithm, "ECDSA");
    EXPECT_EQ(m->key_size, 384u);
    EXPECT_FALSE(m->is_ca);
    EXPECT_THAT(m->key_usage, ElementsAre("Digital Signature", "Key Encipherment"));
    EXPECT_THAT(m->extended_key_usage, IsEmpty());
    EXPECT_EQ(m->fingerprint_sha256, openssl_fingerprint(dir, "sha256"));
    EXPECT_EQ(m->fingerprint_sha1, openssl_fingerprint(dir, "sha1"));
    // The real clock is used here: notBefore falls on the day of the run, so both counts are the
    // 30 of -days.
    EXPECT_EQ(m->validity_days, 30);
    EXPECT_EQ(m->days_remaining, 30);
    EXPECT_THAT(m->not_before, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST(CertificateMetadata, KeySizesAreTheKeysOwn) {
    struct Case {
        std::string options;
        std::string key_algorithm;
        std::uint32_t key_size;
        std::string algorithm;
    };
    // The 1100-bit key shows that the RSA size is read from the key and not taken from the Rsa2048
    // identifier its OID is compared with. Ed25519 has no entry among the key names, so it shows
    // as dotted text with size 0, although its signature does have a name.
    const Case cases[] = {
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "RSA", 2048, "SHA-256 with RSA"},
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:1100", "RSA", 1100, "SHA-256 with RSA"},
        {"-algorithm ED25519", "1.3.101.112", 0, "Ed25519"},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ECDSA", 521, "ECDSA with SHA-512"},
    };
    for (const Case& c : cases) {
        testing::ScratchDir dir;
        // Only the P-521 case names a digest; the RSA cases rely on openssl choosing SHA-256 by
        // default.
        const std::string pem = openssl_certificate(dir, c.options, c.algorithm.starts_with("ECDSA with SHA-512") ? "-sha512" : "");
        const auto m = extract_certificate_metadata(pem);
        ASSERT_TRUE(m) << c.options;
        EXPECT_EQ(m->key_algorithm, c.key_algorithm) << c.options;
        EXPECT_EQ(m->key_size, c.key_size) << c.options;
        EXPECT_EQ(m->algorithm, c.algorithm) << c.options;
    }
}

// ---- certificates built here, for the cases openssl will not make ----

struct Attribute {
    std::string type;
    // Chosen apart from the value, so a test can put the same octets under another string type.
    der::Tag tag;
    base::Bytes value;
};
// The value is what goes inside the extension's OCTET STRING; build adds the wrapping. The
// critical flag is left out, which in DER means FALSE.
struct ExtensionSpec {
    std::string oid;
    base::Bytes value;
};
// Describes a certificate for build. The defaults are a P-256 leaf with a plain issuer, so a test
// sets just what it looks at. In a name the outer list holds the RDNs and the inner one the
// attributes that share an RDN.
struct Spec {
    std::vector<std::vector<Attribute>> subject{{{"2.5.4.3", der::tag::utf8_string, base::to_bytes("leaf")}}};
    std::vector<std::vector<Attribute>> issuer{{{"2.5.4.3", der::tag::printable_string, base::to_bytes("Issuer CA")}}};
    base::Bytes serial{0x01};
    UtcTime not_before = UtcTime::from_unix(1735689599);  // 2024-12-31T23:59:59Z
    UtcTime not_after = UtcTime::from_unix(1767225600);   // 2026-01-01T00:00:00Z
    std::string key_oid = "1.2.840.10045.2.1";
    // Reset this for a key type without parameters: the algorithm SEQUENCE then holds the key OID
    // alone.
    std::optional<std::string> curve = "1.2.840.10045.3.1.7";
    std::vector<ExtensionSpec> extensions;
};

// Writes the fields in the order X.509 sets for them: version, serial, signature algorithm,
// issuer, validity, subject, key, extensions, then the outer algorithm and signature. In the
// nested lambdas w is the innermost writer, so each call lands in the SEQUENCE or SET that
// encloses it.
base::Bytes build(const Spec& spec) {
    using der::Writer;
    const auto name = [](Writer& w, const std::vector<std::vector<Attribute>>& rdns) {
        w.sequence([&](Writer& w) {
            for (const auto& rdn : rdns) {
                w.set([&](Writer& w) {
                    for (const Attribute& a : rdn)
                        w.sequence([&](Writer& w) { w.oid(a.type).primitive(a.tag, a.value); });
                });
            }
        });
    };
    Writer w;
    w.sequence([&](Writer& w) {
        w.sequence([&](Writer& w) {
            // The version counts from 0, so 2 means v3, the one that allows extensions.
            w.explicit_tag(0, [](Writer& w) { w.integer(2); });
            w.integer_twos_complement(spec.serial);
            w.sequence([](Writer& w) { w.oid("1.2.840.10045.4.3.2"); });
            name(w, spec.issuer);
            w.sequence([&](Writer& w) { w.time(spec.not_before).time(spec.not_after); });
            name(w, spec.subject);
            w.sequence([&](Writer& w) {
                w.sequence([&](Writer& w) {
                    w.oid(spec.key_oid);
                    if (spec.curve) w.oid(*spec.curve);
                });
                // 65 octets of value 4: the length of an uncompressed P-256 point, with its
                // leading 0x04. The same octets serve the other curves, so a reported size of 384
                // can come only from the curve OID.
                w.bit_string(base::Bytes(65, 4));
            });
            // An empty list is left out altogether, since X.509 does not allow an Extensions
            // SEQUENCE without entries.
            if (!spec.extensions.empty()) {
                w.explicit_tag(3, [&](Writer& w) {
                    w.sequence([&](Writer& w) {
                        for (const ExtensionSpec& e : spec.extensions)
                            w.sequence([&](Writer& w) { w.oid(e.oid).octet_string(e.value); });
                    });
                });
            }
        });
        w.sequence([](Writer& w) { w.oid("1.2.840.10045.4.3.2"); });
        // The summary does not verify the signature, so these two octets are enough.
        w.bit_string(base::Bytes{0x30, 0x00});
    });
    return std::move(w).finish().value();
}

std::string pem_of(const Spec& spec) { return der::pem_encode("CERTIFICATE", build(spec)); }

CertificateMetadata summary(const Spec& spec, UtcTime now = UtcTime::from_unix(1750000000)) {
    auto m = extract_certificate_metadata_at(pem_of(spec), now);
    // ASSERT_TRUE cannot be used in a function that returns a value. The failure is recorded and
    // an empty summary returned, so the caller's comparisons still run.
    if (!m) ADD_FAILURE() << "no summary";
    return m.value_or(CertificateMetadata{});
}

base::Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }
base::Bytes concat(base::Bytes a, base::ByteView b) {
    base::append(a, b);
    return a;
}

TEST(CertificateMetadata, NamesCommonNamesAndSerials) {
    // Neither domainComponent nor emailAddress is among the labels, so the subject text is empty
    // although the name has two attributes.
    Spec only_dc_and_email;
    only_dc_and_email.subject = {{{"0.9.2342.19200300.100.1.25", der::tag::ia5_string, base::to_bytes("example")}},
                                 {{"1.2.840.113549.1.9.1", der::tag::ia5_string, base::to_bytes("a@example.org")}}};
    const auto no_names = summary(only_dc_and_email);
    EXPECT_EQ(no_names.subject, "");
    EXPECT_FALSE(no_names.subject_cn);
    EXPECT_EQ(no_names.issuer_cn, "Issuer CA");
    EXPECT_EQ(no_names.issuer, "CN=Issuer CA");

    Spec bmp_then_utf8;
    // The first CN is "hi" as a BMPString, which is not readable here. It uses up the common name,
    // so "second" shows in the text but not in subject_cn. The OU is dropped because '*' is
    // outside the PrintableString set.
    bmp_then_utf8.subject = {{{"2.5.4.3", der::tag::bmp_string, hex("00680069")}},
                             {{"2.5.4.3", der::tag::utf8_string, base::to_bytes("second")}},
                             {{"2.5.4.11", der::tag::printable_string, base::to_bytes("bad*chars")}}};
    bmp_then_utf8.serial = {0x01};
    const auto bmp = summary(bmp_then_utf8);
    EXPECT_FALSE(bmp.subject_cn);
    EXPECT_EQ(bmp.subject, "CN=second");
    EXPECT_EQ(bmp.serial, "01");

    Spec multi_valued;
    // O and OU share one RDN; the text lists them like separate ones, without a mark that they
    // belong together.
    multi_valued.subject = {{{"2.5.4.6", der::tag::printable_string, base::to_bytes("DE")}},
                            {{"2.5.4.10", der::tag::utf8_string, base::to_bytes("Grüße AG")},
                             {"2.5.4.11", der::tag::utf8_string, base::to_bytes("Ops")}}};
    EXPECT_EQ(summary(multi_valued).subject, "C=DE, O=Grüße AG, OU=Ops");
}

// The issuer's texts come from the issuer of the certificate at hand, whatever was summarized
// before it: names that differ in any byte (the string type alone included) give their own texts.
TEST(CertificateMetadata, IssuerTextsFollowEachCertificatesIssuer) {
    const auto issued_by = [](std::vector<std::vector<Attribute>> issuer) {
        Spec spec;
        spec.issuer = std::move(issuer);
        return summary(spec);
    };
    const std::vector<std::vector<Attribute>> ca{{{"2.5.4.3", der::tag::printable_string, base::to_bytes("CA One")}}};
    const std::vector<std::vector<Attribute>> bmp{{{"2.5.4.3", der::tag::bmp_string, base::to_bytes("CA One")}}};
    const std::vector<std::vector<Attribute>> org{{{"2.5.4.10", der::tag::utf8_string, base::to_bytes("Org")}},
                                                  {{"2.5.4.3", der::tag::utf8_string, base::to_bytes("CA Two")}}};
    struct Case {
        const std::vector<std::vector<Attribute>>* issuer;
        std::optional<std::string> cn;
        std::string text;
    };
    // The order matters, as one thread runs them all against one slot. The repeated first case
    // takes its texts from the slot; the third has the same octets under another tag and must not;
    // the last comes back to an issuer that has been replaced since.
    const Case cases[] = {
        {&ca, "CA One", "CN=CA One"}, {&ca, "CA One", "CN=CA One"}, {&bmp, std::nullopt, ""},
        {&org, "CA Two", "O=Org, CN=CA Two"}, {&ca, "CA One", "CN=CA One"},
    };
    for (const Case& c : cases) {
        const auto m = issued_by(*c.issuer);
        EXPECT_EQ(m.issuer_cn, c.cn) << c.text;
        EXPECT_EQ(m.issuer, c.text);
        EXPECT_EQ(m.subject, "CN=leaf");
    }
}

TEST(CertificateMetadata, ExtensionsAreReadAsStored) {
    struct Case {
        std::vector<ExtensionSpec> extensions;
        std::vector<std::string> san_dns;
        std::vector<std::string> key_usage;
        bool is_ca;
    };
    // 03 02 01 06 has the bits 0000 0110, which are 5 and 6: Certificate Sign and CRL Sign. In 30
    // 09 82 01 61 82 05 62 the outer length claims nine octets where six follow, which is let
    // pass; the walk ends at the second name, which claims five octets and has one.
    const Case cases[] = {
        {{{"2.5.29.15", hex("030205a0")}}, {}, {"Digital Signature", "Key Encipherment"}, false},
        {{{"2.5.29.15", hex("03020106")}}, {}, {"Certificate Sign", "CRL Sign"}, false},
        {{{"2.5.29.15", hex("03020001")}}, {}, {}, false},  // encipherOnly is not reported
        {{{"2.5.29.19", hex("30030101ff")}}, {}, {}, true},
        {{{"2.5.29.19", hex("3000")}}, {}, {}, false},
        {{{"2.5.29.19", hex("30060101ff020100")}}, {}, {}, true},
        {{{"2.5.29.17", concat(hex("300f820161870401020304820162"), hex("820163"))}}, {"a", "b", "c"}, {}, false},
        {{{"2.5.29.17", hex("30038201" "61")}, {"2.5.29.17", hex("30038201" "62")}}, {"a"}, {}, false},
        {{{"2.5.29.17", hex("3009820161820562")}}, {"a"}, {}, false},  // the second name runs past the end
        // A nine-octet length that would wrap round to 1 in 64 bits runs past the end.
        {{{"2.5.29.17", hex("3010820161" "8289010000000000000001" "62")}}, {"a"}, {}, false},
    };
    for (const Case& c : cases) {
        Spec spec;
        spec.extensions = c.extensions;
        const auto m = summary(spec);
        EXPECT_EQ(m.san_dns, c.san_dns);
        EXPECT_EQ(m.key_usage, c.key_usage);
        EXPECT_EQ(m.is_ca, c.is_ca);
    }
}

TEST(CertificateMetadata, KeysOutsideTheTablesAndDays) {
    // Named curves have their own sizes; a curve outside the table counts as 256 bits.
    for (const auto& [curve, bits] : {std::pair<const char*, std::uint32_t>{"1.3.36.3.3.2.8.1.1.7", 256},
                                      {"1.3.36.3.3.2.8.1.1.11", 384},
                                      {"1.3.132.0.10", 256},
                                      {"1.3.132.0.33", 256}}) {
        Spec ec;
        ec.curve = curve;
        // 1.3.132.0.33 is P-224, so its 256 is the fallback and not its own size. The two
        // Brainpool curves get theirs from the table.
        EXPECT_EQ(summary(ec).key_size, bits) << curve;
        EXPECT_EQ(summary(ec).key_algorithm, "ECDSA");
    }
    Spec ml_dsa;
    ml_dsa.key_oid = "2.16.840.1.101.3.4.3.18";
    ml_dsa.curve.reset();
    EXPECT_EQ(summary(ml_dsa).key_algorithm, "2.16.840.1.101.3.4.3.18");
    EXPECT_EQ(summary(ml_dsa).key_size, 0u);

    // Two seconds of validity that cross midnight count as one day.
    Spec two_seconds;  // 2025-01-01T23:59:59Z to 2025-01-02T00:00:01Z
    two_seconds.not_before = UtcTime::from_unix(1735775999);
    two_seconds.not_after = UtcTime::from_unix(1735776001);
    const auto short_lived = summary(two_seconds, UtcTime::from_unix(1735776000));
    EXPECT_EQ(short_lived.not_before, "2025-01-01T23:59:59Z");
    EXPECT_EQ(short_lived.not_after, "2025-01-02T00:00:01Z");
    EXPECT_EQ(short_lived.validity_days, 1);
    EXPECT_EQ(short_lived.days_remaining, 0);  // expires later today
    // The dates lie 743 days apart the other way; the count is held at 0 and does not go negative.
    EXPECT_EQ(summary(two_seconds, UtcTime::from_unix(1800000000)).days_remaining, 0);  // long expired

    Spec far;
    far.not_after = UtcTime::from_unix(2556144000);  // 2051-01-01, a GeneralizedTime
    // 2050 is not a leap year, hence 365. X.509 writes dates from 2050 on as GeneralizedTime, so
    // decoding that form is covered too.
    const auto m = summary(far, UtcTime::from_unix(2524608000));  // 2050-01-01
    EXPECT_EQ(m.not_after, "2051-01-01T00:00:00Z");
    EXPECT_EQ(m.days_remaining, 365);
    EXPECT_EQ(m.issued_at, UtcTime::from_unix(2524608000));

    // A year below 1000 is written as it is, not padded to four digits.
    Spec ancient;
    // Year 950 takes the fmt branch of time_text, and 9999 below is the last year that takes the
    // digit-by-digit one.
    ancient.not_before = base::from_civil({.year = 950, .month = 3, .day = 4, .hour = 5, .minute = 6, .second = 7}).value();
    ancient.not_after =
        base::from_civil({.year = 9999, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59}).value();
    const auto old = summary(ancient);
    EXPECT_EQ(old.not_before, "950-03-04T05:06:07Z");
    EXPECT_EQ(old.not_after, "9999-12-31T23:59:59Z");
}

TEST(CertificateMetadata, TextThatHoldsNoReadableCertificateGivesNothing) {
    const std::string pem = pem_of(Spec{});
    std::string spaced = pem;
    // Puts a blank after the fourth character of the first Base64 line.
    spaced.insert(spaced.find('\n') + 5, " ");
    base::Bytes trailing = build(Spec{});
    trailing.push_back(0);
    const std::string footer_first = "-----END CERTIFICATE-----\n" + pem;
    // The first text has no header, so its own bytes are tried as DER and fail. The trailing zero
    // octet breaks the rule of exactly one certificate, 30 00 is good Base64 but an empty
    // SEQUENCE, and the last text has no footer.
    const std::string cases[] = {
        "no certificate here",
        spaced,
        footer_first,
        der::pem_encode("CERTIFICATE", trailing),
        der::pem_encode("CERTIFICATE", base::Bytes{0x30, 0x00}),
        "-----BEGIN CERTIFICATE-----\nAAAA\n",
    };
    for (const std::string& text : cases) EXPECT_FALSE(extract_certificate_metadata(text)) << text;

    // A chain gives the first certificate; DER is read as it is.
    Spec second;
    second.serial = {0x02};
    // The serials tell which certificate was read: the chain must stop at the first footer, and
    // the raw DER must pass through unchanged as text without a header.
    EXPECT_EQ(extract_certificate_metadata(pem + pem_of(second))->serial, "01");
    EXPECT_EQ(extract_certificate_metadata(base::as_text(build(second)))->serial, "02");
}

TEST(CertificateMetadata, JsonFormRoundTripsWithFixedMembers) {
    Spec spec;
    spec.extensions = {{"2.5.29.17", hex("3003820161")}};
    // The 125 milliseconds show that issued_at keeps its fraction through JSON; without it the
    // equality below could not notice a loss.
    CertificateMetadata m = summary(spec, UtcTime::from_unix(1750000000, 125'000'000));
    const std::string text = to_json(m).dump(2);
    // Compares the raw text up to "serial", which fixes the order of the members and not just
    // their values.
    EXPECT_EQ(text.substr(0, text.find("\"serial\"")), "{\n  \"subject_cn\": \"leaf\",\n  \"issuer_cn\": \"Issuer CA\",\n"
                                                      "  \"subject\": \"CN=leaf\",\n  \"issuer\": \"CN=Issuer CA\",\n  ");
    EXPECT_NE(text.find("\"issued_at\": \"2025-06-15T15:06:40.125Z\"\n}"), std::string::npos) << text;
    auto back = json::read_document<CertificateMetadata>(text, read_certificate_metadata);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);

    // An absent common name is written as null and must read back as absent, not as an empty
    // string or an error.
    m.subject_cn.reset();
    auto without_cn = json::read_document<CertificateMetadata>(to_json(m).dump(), read_certificate_metadata);
    ASSERT_TRUE(without_cn);
    EXPECT_FALSE(without_cn->subject_cn);

    nlohmann::ordered_json missing = to_json(m);
    missing.erase("days_remaining");
    EXPECT_THAT(json::read_document<CertificateMetadata>(missing.dump(), read_certificate_metadata).error(),
                ::testing::HasSubstr("missing field `days_remaining`"));
    nlohmann::ordered_json wrong = to_json(m);
    wrong["is_ca"] = "yes";
    EXPECT_THAT(json::read_document<CertificateMetadata>(wrong.dump(), read_certificate_metadata).error(),
                ::testing::HasSubstr("invalid type: string \"yes\", expected a boolean"));
}

TEST(TimeTextToDate, Rfc3339FirstThenTheLeadingDate) {
    // 23:30 at two hours behind UTC is 01:30 on the next day, hence 2 January. The hour 99 makes
    // the full parse fail, and the leading ten characters then decide. "2025/02/03" fails on its
    // fifth character and "25-02-03" on its length.
    const std::pair<std::string, std::optional<base::CivilDate>> cases[] = {
        {"2025-01-01T23:30:00-02:00", base::CivilDate{2025, 1, 2}},
        {"2016-12-31T23:59:60Z", base::CivilDate{2016, 12, 31}},
        {"2025-03-04 05:06:07.5z", base::CivilDate{2025, 3, 4}},
        {"2025-03-04T99:00:00Z", base::CivilDate{2025, 3, 4}},  // not RFC 3339; its date still reads
        {"2025-02-03", base::CivilDate{2025, 2, 3}},
        {"2025-02-30", std::nullopt},
        {"2025/02/03", std::nullopt},
        {"25-02-03", std::nullopt},
    };
    for (const auto& [text, date] : cases) EXPECT_EQ(time_text_to_date(text), date) << text;
}

TEST(CurveSizeFromOid, NistCurvesOnly) {
    const auto contents = [](const char* dotted) {
        const der::Oid oid = der::Oid::from_text(dotted).value();
        // Copied, because contents() refers to oid, which ends with the lambda.
        return base::Bytes(oid.contents().begin(), oid.contents().end());
    };
    EXPECT_EQ(curve_size_from_oid(contents("1.2.840.10045.3.1.7")), 256u);
    EXPECT_EQ(curve_size_from_oid(contents("1.3.132.0.34")), 384u);
    EXPECT_EQ(curve_size_from_oid(contents("1.3.132.0.35")), 521u);
    // 1.3.132.0.10 is secp256k1. A certificate with such a key still reports 256 bits, but here,
    // where the question is which curves can be signed on, it gives nothing.
    EXPECT_EQ(curve_size_from_oid(contents("1.3.132.0.10")), std::nullopt);
    EXPECT_EQ(curve_size_from_oid(base::Bytes{0x80}), std::nullopt);
}

}  // namespace
}  // namespace drelm::acme::state
