// The small values of the certificate layer: validity windows, subject names and their limits,
// serial numbers, X.509 times and the extension criticality rules.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/serial.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using std::chrono::seconds;
using testing::run_command;
using testing::ScratchDir;

// The texts parsed here are literals of the tests, so the result is unwrapped without looking for
// an error.
base::UtcTime at(std::string_view rfc3339) { return base::parse_rfc3339(rfc3339).value(); }

// Uses the `_from` forms, whose reading is passed in, so both bounds can be compared exactly
// instead of within a tolerance.
TEST(ValidityWindow, BoundsAroundTheClockReading) {
    // The quarter second makes rounding visible: 300 s before 07:08:09.250 is 07:03:09.250, and a
    // bound cut to whole seconds would fail the nanos checks below.
    const base::UtcTime now = at("2024-05-06T07:08:09.250Z");
    // A count of zero still gives a window, from the backdate up to the reading itself. The
    // largest minute count comes to 4,294,967,295 x 60 = 257,698,037,700 s, which does not fit in
    // 32 bits, so that row fails if the product is formed before widening.
    struct Case {
        const char* what;
        Validity window;
        std::int64_t back, ahead;  // seconds before and after the reading
    } cases[] = {
        {"0 days", Validity::for_days_from(now, 0), 300, 0},
        {"90 days", Validity::for_days_from(now, 90), 300, 90 * 86'400},
        {"one day", Validity::for_one_day_from(now), 300, 86'400},
        {"0 minutes", Validity::for_minutes_from(now, 0), 60, 0},
        {"5 minutes", Validity::for_minutes_from(now, 5), 60, 300},
        {"largest minute count", Validity::for_minutes_from(now, UINT32_MAX), 60, std::int64_t{UINT32_MAX} * 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.window.not_before, now - seconds(c.back)) << c.what;
        EXPECT_EQ(c.window.not_after, now + seconds(c.ahead)) << c.what;
        // The fraction of the reading is kept in both bounds.
        EXPECT_EQ(c.window.not_before.nanos(), 250'000'000u) << c.what;
        EXPECT_EQ(c.window.not_after.nanos(), 250'000'000u) << c.what;
    }
    // Days are exact seconds, also across the end of a year.
    EXPECT_EQ(Validity::for_days_from(at("2023-12-31T23:00:00Z"), 1).not_after, at("2024-01-01T23:00:00Z"));
}

TEST(ValidityWindow, CalendarYears) {
    // Counting 365 days a year would miss the five leap days from 2028 to 2044 and end on 25
    // February 2044.
    EXPECT_EQ(Validity::for_years_from(at("2024-03-01T12:00:00Z"), 20).not_after, at("2044-03-01T12:00:00Z"));
    // 2025 has no 29 February; the date moves back to the 28th and not on to 1 March.
    EXPECT_EQ(Validity::for_years_from(at("2024-02-29T12:00:00Z"), 1).not_after, at("2025-02-28T12:00:00Z"));
    // 2028 is a leap year, so the 29th stays.
    EXPECT_EQ(Validity::for_years_from(at("2024-02-29T12:00:00Z"), 4).not_after, at("2028-02-29T12:00:00Z"));
    // The start is not subject to calendar arithmetic: it is 12:00:00 less 300 s, whatever the
    // number of years.
    EXPECT_EQ(Validity::for_years_from(at("2024-02-29T12:00:00Z"), 1).not_before, at("2024-02-29T11:55:00Z"));
}

// The readings inside the constructors are unknown, but they fall between `before` and `after`, so
// the bounds are checked as inequalities and the lengths of single-reading windows as equalities.
// This presumes that the clock is not set back while the test runs.
TEST(ValidityWindow, ClockConstructorsReadTheClock) {
    const base::UtcTime before = base::UtcTime::now();
    const Validity days = Validity::for_days(90);
    const Validity day = Validity::for_one_day();
    const Validity minutes = Validity::for_minutes(5);
    const base::UtcTime after = base::UtcTime::now();
    EXPECT_GE(days.not_before, before - seconds(300));
    EXPECT_LE(days.not_after, after + seconds(90 * 86'400));
    // for_days reads the clock a second time for the end, so the window may be slightly longer
    // than 7,776,000 + 300 s but not shorter; an equality here would fail from time to time.
    EXPECT_GE(base::seconds_between(days.not_before, days.not_after), 90 * 86'400 + 300);
    // One reading serves both bounds, so the length is exact: 300 + 86,400 = 86,700 s.
    EXPECT_EQ(day.not_after, day.not_before + seconds(86'700));
    // Likewise exact, with the shorter backdate for minutes: 60 + 5 x 60 = 360 s.
    EXPECT_EQ(minutes.not_after, minutes.not_before + seconds(360));
}

TEST(SubjectNameLimits, ValidateTable) {
    // Starts from a name that passes and changes it in one place, so a refusal can be put down to
    // the changed field.
    auto with = [](auto change) {
        SubjectName n("ok.example");
        change(n);
        return n;
    };
    // The length limits are tested on both sides, 64 and 65 for the CN, 128 and 129 for the
    // organization. An empty CN passes validate, although from_x509_name refuses a subject that
    // has none.
    struct Case {
        const char* what;
        SubjectName name;
        bool valid;
    } cases[] = {
        {"plain", SubjectName("ok.example"), true},
        {"64-character CN", SubjectName(std::string(64, 'c')), true},
        {"65-character CN", SubjectName(std::string(65, 'c')), false},
        {"64 characters of two bytes each", SubjectName([] {
             // Each round adds one two-byte character, giving 64 characters in 128 bytes. The row
             // passes because the limit counts characters; a count of bytes would refuse it.
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
             return s;
         }()),
         true},
        {"CN not UTF-8", SubjectName("\xff"), false},
        {"empty CN", SubjectName(""), true},
        {"country DE", with([](SubjectName& n) { n.country = "DE"; }), true},
        {"country lower case", with([](SubjectName& n) { n.country = "de"; }), false},
        {"country of three letters", with([](SubjectName& n) { n.country = "DEU"; }), false},
        {"country with a digit", with([](SubjectName& n) { n.country = "D1"; }), false},
        {"128-character organization", with([](SubjectName& n) { n.organization = std::string(128, 'o'); }), true},
        {"129-character organization", with([](SubjectName& n) { n.organization = std::string(129, 'o'); }), false},
        {"129-character locality", with([](SubjectName& n) { n.locality = std::string(129, 'l'); }), false},
        {"129-character OU entry", with([](SubjectName& n) { n.organizational_units = {"a", std::string(129, 'u')}; }), false},
        {"129-character DC entry", with([](SubjectName& n) { n.domain_components = {std::string(129, 'd')}; }), false},
        {"e-mail", with([](SubjectName& n) { n.email = "pki@example.com"; }), true},
        {"e-mail without at sign", with([](SubjectName& n) { n.email = "pki.example.com"; }), false},
        {"e-mail with two at signs", with([](SubjectName& n) { n.email = "a@b@example.com"; }), false},
        {"e-mail with a blank", with([](SubjectName& n) { n.email = "a b@example.com"; }), false},
        {"e-mail without domain", with([](SubjectName& n) { n.email = "pki@"; }), false},
    };
    for (const auto& c : cases) {
        auto r = c.name.validate();
        // The message is also built when a name was wrongly accepted, and then there is no error
        // to print, hence the condition around error().
        EXPECT_EQ(r.has_value(), c.valid) << c.what << (r.has_value() ? "" : ": " + r.error().to_string());
        if (!r.has_value()) {
            EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidName) << c.what;
        }
    }
}

// Checks the encoding from two sides: OpenSSL must print the expected attributes in the expected
// order, and from_x509_name must rebuild an equal record from the same bytes. A mistake made alike
// in writing and reading would pass the second check but not the first.
TEST(SubjectNameEncoding, OpensslReadsTheNameAndItComesBack) {
    SubjectName name = SubjectName("www.example.test")
                           .with_organization("Exämple GmbH")
                           .add_organizational_unit("PKI")
                           .add_organizational_unit("Ops")
                           .add_domain_component("example")
                           .add_domain_component("test");
    name.country = "DE";
    name.state = "Bayern";
    name.locality = "München";
    name.serial_number = "42";
    name.email = "pki@example.test";
    name.user_id = "u-17";
    const base::Bytes der = encode_name(name).value();

    // Wrap the Name in a certificate so the openssl CLI prints it in RFC 2253 order.
    const auto& key = testing::shared_key(AlgorithmId::EcdsaP256);
    CertificateBuilder b(name, key.public_key_der().value(), AlgorithmId::EcdsaP256);
    ScratchDir dir;
    // With -esc_msb OpenSSL leaves bytes above 127 unescaped, so the umlauts can be compared as
    // they are written in this source.
    auto printed = run_command("openssl x509 -noout -subject -nameopt RFC2253,-esc_msb -in " +
                               dir.write("c.pem", certificate_to_pem(b.sign_with_key(key).value()).value()));
    // RFC 2253 prints the last RDN first, so the encoded order is this line read from right to
    // left: DC=example, DC=test, C, ST, L, O, OU=PKI, OU=Ops, CN, serialNumber, emailAddress, UID.
    // Repeated attributes keep the order in which they were added.
    EXPECT_EQ(printed.output,
              "subject=UID=u-17,emailAddress=pki@example.test,serialNumber=42,CN=www.example.test,OU=Ops,OU=PKI,"
              "O=Exämple GmbH,L=München,ST=Bayern,C=DE,DC=test,DC=example\n");

    auto back = SubjectName::from_x509_name(der);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back.value(), name);
    // Fields that are not set write no RDN at all, so an empty record becomes an empty SEQUENCE:
    // tag 30, length 00.
    EXPECT_EQ(encode_name(SubjectName{}).value(), (base::Bytes{0x30, 0x00}));

    // An empty CN is left out of the encoding instead of being written as an empty string, so
    // reading this name back finds the organization and no CN.
    auto no_cn = SubjectName::from_x509_name(encode_name(SubjectName("").with_organization("O")).value());
    ASSERT_FALSE(no_cn.has_value());
    EXPECT_EQ(no_cn.error().to_string(), "Invalid name: No CN in subject");

    SubjectName bad_country("x");
    bad_country.country = "D*";  // outside PrintableString
    // encode_name reports the bad character as an Encoding error, whereas validate reports its
    // refusals as InvalidName. Callers that tell the kinds apart depend on which of the two ran.
    EXPECT_EQ(encode_name(bad_country).error().kind(), CoreError::Kind::Encoding);
}

// Enough draws that a first byte of zero (one draw in 128 if it were allowed) would show: such a
// serial encodes in 19 octets and its text would not match the certificate's.
TEST(SerialNumbers, GeneratedSerialsArePositiveAndEncodeInExactlyTwentyOctets) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const base::Bytes s = generate_serial_number();
        ASSERT_EQ(s.size(), 20u);
        // A set top bit would make the INTEGER negative or call for a leading zero octet, giving
        // 21 content octets where RFC 5280 allows 20.
        ASSERT_EQ(s[0] & 0x80, 0);
        ASSERT_NE(s[0], 0) << "draw " << i;
        const auto der = encode_serial(s).value();
        ASSERT_EQ(der.size(), 22u);  // tag, length, 20 content octets
        seen.insert(base::hex_encode(s));
    }
    // A set keeps equal serials once, so a single repeat among the draws would leave it smaller
    // than 5000.
    EXPECT_EQ(seen.size(), 5000u);
}

TEST(SerialNumbers, EncodingTable) {
    // DER wants the shortest positive INTEGER: 00 0a 0b 0c loses its leading zero, 80 gains one
    // because its top bit would read as a minus sign, and a lone 00 stays since one octet is the
    // minimum. The text form ignores that sign octet and is padded with zeros to 16 digits, so 80
    // gives fourteen zeros and then 80.
    struct Case {
        base::Bytes serial;
        std::string der_hex;
        std::string text;
    } cases[] = {
        {{0x01}, "020101", "0000000000000001"},
        {{0x00, 0x0a, 0x0b, 0x0c}, "02030a0b0c", "00000000000a0b0c"},
        {{0x80}, "02020080", "0000000000000080"},
        {{0x00, 0x00, 0x7f}, "02017f", "000000000000007f"},
        {{0x00}, "020100", "0000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::hex_encode(encode_serial(c.serial).value()), c.der_hex);
        EXPECT_EQ(serial_to_hex(c.serial), c.text);
    }
    // An INTEGER needs at least one content octet. No bytes at all is therefore an error and is
    // not taken as zero, which is the single byte 00 in the table.
    auto empty = encode_serial({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(), "Encoding error: invalid Uint");
}

TEST(X509Times, UtcTimeBefore2050GeneralizedTimeFrom2050) {
    // Tag 17 with length 0d is a UTCTime of 13 characters, such as 491231235959Z; tag 18 with
    // length 0f is a GeneralizedTime of 15, such as 20500101000000Z. The .999 in the first row is
    // cut off: rounding it up would carry the time into 2050 and change the type. In the 1999 row
    // the two-digit year 99 stands for 1999, as RFC 5280 reads 50 to 99.
    struct Case {
        const char* time;
        const char* der_hex;
    } cases[] = {
        {"2049-12-31T23:59:59.999Z", "170d3439313233313233353935395a"},
        {"2050-01-01T00:00:00Z", "180f32303530303130313030303030305a"},
        {"1999-06-01T12:00:00Z", "170d3939303630313132303030305a"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::hex_encode(x509_time(at(c.time)).value()), c.der_hex) << c.time;
}

TEST(Extensions, CriticalityRules) {
    const auto& key = testing::shared_key(AlgorithmId::EcdsaP256);
    // The rows compare the OID and the critical flag but no value bytes, so this filler does not
    // show in the results.
    const base::Bytes bits(65, 0x04);
    // Encodes a builder on which `set` has switched on one extension, and returns that extension's
    // OID and critical flag.
    auto only = [&](auto set) {
        CertificateBuilder b(SubjectName("x"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
        // Both key identifiers are switched off so that the extension under test is alone in the
        // list and can be taken from index 0.
        b.include_subject_key_id = false;
        b.include_authority_key_id = false;
        set(b);
        auto extensions = encode_extensions(b, bits).value();
        EXPECT_EQ(extensions.size(), 1u);
        // EXPECT_EQ does not leave the lambda when it fails, so an empty list can get this far,
        // and indexing it would be undefined. The empty pair returned instead matches no row, and
        // the row fails by name.
        return extensions.empty() ? std::pair<std::string, bool>{} : std::pair{extensions[0].oid.to_string(), extensions[0].critical};
    };
    using B = CertificateBuilder;
    // `got` is computed while the table is being initialised. A failed size check inside `only` is
    // therefore reported before the loop starts and without the name of its row.
    struct Case {
        const char* what;
        std::pair<std::string, bool> got;
        std::pair<std::string, bool> expected;
    } cases[] = {
        {"cA TRUE", only([](B& b) { b.basic_constraints = BasicConstraints{true, 0}; }), {"2.5.29.19", true}},
        {"cA FALSE", only([](B& b) { b.basic_constraints = BasicConstraints{false, std::nullopt}; }), {"2.5.29.19", false}},
        {"keyUsage", only([](B& b) { b.key_usage = KeyUsage::of({KeyUsageBit::DigitalSignature}); }), {"2.5.29.15", true}},
        {"extKeyUsage", only([](B& b) { b.extended_key_usage = server_auth_eku(); }), {"2.5.29.37", false}},
        {"SAN with subject", only([](B& b) { b.subject_alt_names = SubjectAltNames{}.add_dns_name("a"); }), {"2.5.29.17", false}},
        {"SAN without subject", only([](B& b) {
             // With an empty subject the alternative names are all that identifies the holder, and
             // RFC 5280 then requires the extension to be critical.
             b.subject = SubjectName("");
             b.subject_alt_names = SubjectAltNames{}.add_dns_name("a");
         }),
         {"2.5.29.17", true}},
        {"SAN with empty pre-encoded subject", only([](B& b) {
             // The builder still holds the subject CN x here. The flag has to follow the
             // pre-encoded bytes, in which 30 00 is a SEQUENCE without any RDN.
             b.subject_der = base::Bytes{0x30, 0x00};
             b.subject_alt_names = SubjectAltNames{}.add_dns_name("a");
         }),
         {"2.5.29.17", true}},
        {"issuerAltName", only([](B& b) { b.issuer_alt_names = SubjectAltNames{}.add_dns_name("ca"); }), {"2.5.29.18", false}},
        {"CRL distribution points", only([](B& b) { b.crl_distribution_urls = {"http://c"}; }), {"2.5.29.31", false}},
        {"freshest CRL", only([](B& b) { b.freshest_crl_urls = {"http://d"}; }), {"2.5.29.46", false}},
        {"AIA", only([](B& b) { b.authority_info_access = AuthorityInfoAccess{{"http://o"}, {}}; }), {"1.3.6.1.5.5.7.1.1", false}},
        {"SIA", only([](B& b) { b.subject_info_access = {{oids::ad_ca_issuers, "http://s"}}; }), {"1.3.6.1.5.5.7.1.11", false}},
        {"policies", only([](B& b) { b.certificate_policies = CertificatePolicies::default_policy(); }), {"2.5.29.32", false}},
        {"issuer metadata", only([](B& b) { b.issuer_metadata = IssuerMetadata::create("id"); }), {"1.3.6.1.4.1.32473.1.2.4", false}},
        {"policy mappings", only([](B& b) { b.policy_mappings = {{oids::default_policy, oids::default_policy}}; }), {"2.5.29.33", true}},
        {"name constraints", only([](B& b) { b.name_constraints = NameConstraints{{"example.com"}, {}}; }), {"2.5.29.30", true}},
        {"policy constraints", only([](B& b) { b.policy_constraints = PolicyConstraints{0, std::nullopt}; }), {"2.5.29.36", true}},
        {"inhibit anyPolicy", only([](B& b) { b.inhibit_any_policy = 0; }), {"2.5.29.54", true}},
        {"no revocation available", only([](B& b) { b.no_rev_avail = true; }), {"2.5.29.56", true}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The rarer extensions, read back by OpenSSL.
TEST(Extensions, OpensslReadsEveryExtension) {
    const auto& key = testing::shared_key(AlgorithmId::EcdsaP256);
    CertificateBuilder b(SubjectName("Constrained CA"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
    b.basic_constraints = BasicConstraints{true, 2};
    // DecipherOnly is bit 8 and falls into the second byte of the BIT STRING, so this value also
    // shows that OpenSSL reads a two-byte key usage.
    b.key_usage = KeyUsage::of({KeyUsageBit::KeyCertSign, KeyUsageBit::CrlSign, KeyUsageBit::DecipherOnly});
    b.issuer_alt_names = SubjectAltNames{}.add_dns_name("ca.example");
    b.freshest_crl_urls = {"http://pki.example/delta.crl"};
    b.subject_info_access = {{oids::ad_ca_issuers, "http://pki.example/sia"}};
    b.policy_mappings = {{oids::default_policy, der::Oid::from_text("1.3.6.1.4.1.32473.1.1.1").value()}};
    // The first list holds the permitted names and the second the excluded ones; the output must
    // show bad.example.com as well as the Excluded heading.
    b.name_constraints = NameConstraints{{"example.com"}, {"bad.example.com"}};
    // 300 is above 255 and takes two content octets (01 2c), while 1 takes one, so both lengths of
    // INTEGER are covered.
    b.policy_constraints = PolicyConstraints{1, 300};
    // Zero is a value in its own right here: the extension must be written, unlike when the field
    // is left unset.
    b.inhibit_any_policy = 0;
    b.certificate_policies = CertificatePolicies::default_policy();
    ScratchDir dir;
    auto text = run_command("openssl x509 -noout -text -in " +
                            dir.write("c.pem", certificate_to_pem(b.sign_with_key(key).value()).value()));
    // Stops here if OpenSSL cannot be run or rejects the certificate; otherwise every text below
    // would be reported as missing.
    ASSERT_EQ(text.status, 0) << text.output;
    for (const char* expected :
         {"CA:TRUE, pathlen:2", "Certificate Sign, CRL Sign, Decipher Only", "X509v3 Issuer Alternative Name",
          "DNS:ca.example", "X509v3 Freshest CRL", "URI:http://pki.example/delta.crl", "Subject Information Access",
          "CA Issuers - URI:http://pki.example/sia", "X509v3 Policy Mappings: critical",
          "1.3.6.1.4.1.32473.1.1.0:1.3.6.1.4.1.32473.1.1.1", "X509v3 Name Constraints: critical", "DNS:example.com",
          "Excluded:", "DNS:bad.example.com", "X509v3 Policy Constraints: critical", "Require Explicit Policy:1",
          "Inhibit Policy Mapping:300", "X509v3 Inhibit Any Policy: critical"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
}

TEST(Extensions, KeyUsageBitStringsUseTheShortestForm) {
    // Bit 0 is the top bit of the first byte, and the octet after the length counts the unused
    // bits at the end. DigitalSignature (80) with KeyEncipherment (20) gives a0 with 5 unused
    // bits; with KeyCertSign (04) and CrlSign (02) it gives 86 with 1 unused. DecipherOnly alone
    // needs a second byte, 00 80, with 7 unused.
    struct Case {
        KeyUsage usage;
        const char* der_hex;
    } cases[] = {
        {KeyUsage::of({KeyUsageBit::DigitalSignature}), "03020780"},
        {KeyUsage::of({KeyUsageBit::DigitalSignature, KeyUsageBit::KeyEncipherment}), "030205a0"},
        {KeyUsage::of({KeyUsageBit::DigitalSignature, KeyUsageBit::KeyCertSign, KeyUsageBit::CrlSign}), "03020186"},
        {KeyUsage::of({KeyUsageBit::DecipherOnly}), "0303070080"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::hex_encode(key_usage_value(c.usage).value()), c.der_hex);
}

// The issuer-metadata JSON is written by hand; a JSON library writes the same text for any value,
// and text that is not UTF-8 is an encoding error of the certificate (not an exception).
TEST(Extensions, IssuerMetadataJsonIsWhatAJsonLibraryWrites) {
    // The NUL is appended as a character, because a literal converted to std::string ends at its
    // first NUL and the text after it would be lost.
    const std::string texts[] = {
        "",
        "plain 0123456789abcdef",
        "2025-03-04T05:06:07.123456789Z",
        "quote\" backslash\\ slash/",
        std::string("controls \b\f\n\r\t \x01\x1f \x7f end") + '\0' + "after NUL",
        "M\xc3\xbcnchen \xe2\x82\xac \xf0\x9f\x98\x80",
    };
    for (const auto& text : texts) {
        // The text goes into four of the five fields: alone, doubled and behind a prefix. Escapes
        // are thus tried at the start, in the middle and at the end of a value.
        IssuerMetadata m{text, "0.5.2", text + text, text, "ca-" + text};
        // The ordered type keeps the keys as they are inserted below. A plain nlohmann::json would
        // sort them, put "build" first and never equal the handwritten text.
        nlohmann::ordered_json expected;
        expected["software"] = m.software;
        expected["version"] = m.version;
        expected["build"] = m.build;
        expected["issued_at"] = m.issued_at;
        expected["ca_id"] = m.ca_id;
        EXPECT_EQ(m.to_json(), expected.dump()) << text;
    }

    const auto& key = testing::shared_key(AlgorithmId::EcdsaP256);
    CertificateBuilder b(SubjectName("x"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
    // C3 opens a two-byte UTF-8 sequence whose second byte is missing. The refusal is expected
    // from encoding the certificate body, before any signature is made.
    b.issuer_metadata = IssuerMetadata::create("\xc3");
    auto refused = b.tbs_certificate_der(AlgorithmId::EcdsaP256);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Encoding) << refused.error().to_string();
}

TEST(Extensions, UrlsOutsideAsciiAreRefused) {
    const auto& key = testing::shared_key(AlgorithmId::EcdsaP256);
    CertificateBuilder b(SubjectName("x"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
    // URLs are carried as IA5String, which ends at 7f; the accented letter here is the two bytes
    // c3 a9.
    b.crl_distribution_urls = {"http://pki.example/cr\xc3\xa9.crl"};
    auto refused = b.sign_with_key(key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Encoding);
}

// Covers the three outcomes in turn: a complete SPKI comes back byte for byte, a raw key is
// wrapped under its algorithm's OID, and raw bytes for an algorithm that expects an SPKI are
// refused.
TEST(PublicKeyInfo, BuildSpkiKeepsWrapsOrRefuses) {
    const auto& ec = testing::shared_key(AlgorithmId::EcdsaP256);
    const base::Bytes spki = ec.public_key_der().value();
    EXPECT_EQ(build_spki(spki, AlgorithmId::EcdsaP256).value(), spki);
    const base::Bytes raw(32, 0x07);
    auto wrapped = decode_spki(build_spki(raw, AlgorithmId::SlhDsaSha2_128s).value()).value();
    EXPECT_EQ(wrapped.algorithm.oid.to_string(), "2.16.840.1.101.3.4.3.20");
    EXPECT_EQ(wrapped.subject_public_key.bytes, raw);
    // 32 bytes is also the length of a raw Ed25519 key, yet it is not wrapped: for this algorithm
    // the input is decoded as an SPKI, and these bytes are not one.
    auto refused = build_spki(raw, AlgorithmId::Ed25519);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Decoding);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix.
    EXPECT_EQ(refused.error().detail().rfind("SPKI decode: ", 0), 0u);
}

TEST(PublicKeyInfo, KeySizeComesFromTheKeyItself) {
    // The sizes that are no multiple of 8 matter most: 2047 must not become 2048, nor 521 become
    // 528, as a count of whole bytes would give.
    struct Case {
        std::string genpkey;
        std::optional<std::uint32_t> bits;
    } cases[] = {
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 2048},
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:3072", 3072},
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2047", 2047},
        {"-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048", 2048},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 256},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-521", 521},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP384r1", 384},
        {"-algorithm ED25519", 256},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        // The && passes on the failure of either command, so the status check below covers making
        // the key as well as exporting its public half.
        auto made = run_command("(openssl genpkey " + c.genpkey + " -out " + dir.path("k.pem") + " && openssl pkey -in " +
                                dir.path("k.pem") + " -pubout -outform DER -out " + dir.path("p.der") + ")");
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(public_key_bits(decode_spki(dir.read("p.der")).value()), c.bits) << c.genpkey;
    }
    // An ML-DSA key is named by its parameter set and has no customary size in bits, so the answer
    // is no value, not a number worked out from the length of the key.
    const auto& ml = testing::shared_key(AlgorithmId::MlDsa44);
    EXPECT_EQ(public_key_bits(decode_spki(build_spki(ml.public_key_der().value(), AlgorithmId::MlDsa44).value()).value()),
              std::nullopt);
}

}  // namespace
}  // namespace drelm::core::cert
