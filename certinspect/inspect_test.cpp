/*
 * Builds certificates, runs them through inspect_certificate and compares the fields of the
 * resulting record with values worked out by hand or printed by the openssl tool. Test input comes
 * from a CertSpec that make_certificate encodes, from DER written piece by piece with Writer where
 * a normal encoder would not produce the wanted shape, or from an openssl command. The inspect
 * helpers at the top unwrap the result for input that must parse, while tests that expect an error
 * or pass their own registry call inspect_certificate directly. Each test makes its own input, so
 * none depends on another having run.
 */
#include "certinspect/inspect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "certinspect/test_certificates.hpp"

namespace drelm::certinspect {
namespace {

using namespace testing;
using core::der::Writer;
using Kind = SanEntry::Kind;

// For input that must parse. A rejected certificate marks the test as failed through ADD_FAILURE,
// which does not stop it, and a default record is returned so that the caller's checks still have
// something to read. An ASSERT macro could not be used here, because those need a function
// returning void.
InspectedCertificate inspect(const base::Bytes& der) {
    auto result = inspect_certificate(der);
    if (!result) ADD_FAILURE() << result.error().to_string();
    return result ? std::move(result).value() : InspectedCertificate{};
}

InspectedCertificate inspect(const CertSpec& spec) { return inspect(make_certificate(spec)); }

// Leaves everything but the extension list at the CertSpec defaults, so a test that uses it
// differs from the plain certificate in its extensions alone.
CertSpec with_extensions(std::vector<Extension> extensions) {
    CertSpec spec;
    spec.extensions = std::move(extensions);
    return spec;
}

TEST(Inspect, InputTheParserRejectsIsAnError) {
    const base::Bytes good = make_certificate(CertSpec{});
    // The cases fail at different depths. The lone tag has no length; the next one announces
    // 0x7fffffff content bytes in a four-byte length but supplies one; the last is well-formed
    // DER, a SEQUENCE holding the INTEGER 1, that lacks the structure of a certificate.
    const std::vector<std::pair<const char*, base::Bytes>> cases = {
        {"empty", {}},
        {"PEM text", base::to_bytes("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIBATAKBggqhkjOPQQDAjAZ\n"
                                    "-----END CERTIFICATE-----\n")},
        {"truncated", base::Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"a lone tag", {0x30}},
        {"a length past the end", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x00}},
        {"not a certificate", der_of([](Writer& w) { w.sequence([&] { w.integer(1); }); })},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        auto result = inspect_certificate(input);
        // Has to be an ASSERT, since error() below may be read only when there is no value. A case
        // that unexpectedly parses therefore ends the test, and the later cases do not run.
        ASSERT_FALSE(result.has_value());
        const std::string text = result.error().to_string();
        EXPECT_TRUE(text.starts_with("Failed to parse certificate: ")) << text;
        // A text longer than the prefix shows that the parser's own description was appended and
        // is not empty.
        EXPECT_GT(text.size(), std::string("Failed to parse certificate: ").size());
    }
}

TEST(Inspect, CertificateWithoutExtensionsKeepsEveryDefault) {
    CertSpec spec;
    spec.version.reset();  // version 1 carries no extensions
    const auto cert = inspect(spec);
    EXPECT_EQ(cert.version, 1u);
    EXPECT_TRUE(cert.key_usage.empty() && cert.extended_key_usage.empty() && cert.subject_alt_names.empty());
    EXPECT_TRUE(cert.ocsp_urls.empty() && cert.ca_issuer_urls.empty() && cert.crl_urls.empty());
    EXPECT_TRUE(cert.policies.empty() && cert.scts.empty());
    EXPECT_FALSE(cert.subject_key_id || cert.authority_key_id);
    // -1 stands for "no path length given". It must stay distinct from 0, which is a real
    // constraint, as the basic constraints test checks.
    EXPECT_EQ(cert.path_len, -1);
    EXPECT_FALSE(cert.is_ca || cert.basic_constraints_critical || cert.key_usage_critical || cert.must_staple);
    EXPECT_EQ(cert.subject, "CN=inspector test");
    // With no issuer set in the spec, the certificate names its subject as its issuer.
    EXPECT_EQ(cert.issuer, cert.subject);
    EXPECT_EQ(cert.not_before, base::UtcTime::from_unix(1'700'000'000));
    // The default validity spans 31,536,000 seconds, which is 365 days of 86,400 seconds.
    EXPECT_EQ(cert.not_after, base::UtcTime::from_unix(1'731'536'000));
    EXPECT_EQ(cert.signature_algorithm_oid, "1.2.840.10045.4.3.2");
    EXPECT_EQ(cert.signature_algorithm, "ecdsa-with-SHA256");
}

// X.509 encodes a version as one less than its usual name, and an absent field means version 1. So
// both nullopt and 0 give 1, and 2 gives 3. The encoded 16 gives 17: a number that names no
// existing version is still reported, neither refused nor clamped.
TEST(Inspect, VersionAsPeopleWriteIt) {
    const std::vector<std::pair<std::optional<long>, std::uint32_t>> cases = {
        {std::nullopt, 1}, {0, 1}, {1, 2}, {2, 3}, {16, 17}};
    for (const auto& [encoded, shown] : cases) {
        CertSpec spec;
        spec.version = encoded;
        EXPECT_EQ(inspect(spec).version, shown) << "encoded " << encoded.value_or(-1);
    }
}

// The text is the hex of the INTEGER's content bytes with leading zeros removed, down to single
// digits: 01 02 becomes "102", while zero keeps its one "0". Negative serials show their two's
// complement bytes without a sign, so 128 and -128 both read "80" and the text alone cannot tell
// them apart. The 21-byte serial shows that long values are not cut.
TEST(Inspect, SerialIsUnsignedHexWithoutLeadingZeros) {
    struct Case {
        const char* magnitude;
        bool negative;
        const char* text;
    };
    const Case cases[] = {
        {"0", false, "0"},
        {"1A2B", false, "1a2b"},
        {"80", false, "80"},          // encoded 00 80: the sign byte is not shown
        {"00000102", false, "102"},
        {"7F112233445566778899AABBCCDDEEFF0011223344", false, "7f112233445566778899aabbccddeeff0011223344"},
        {"1", true, "ff"},            // -1 is the one byte ff
        {"80", true, "80"},           // -128 is the one byte 80
    };
    for (const auto& c : cases) {
        CertSpec spec;
        spec.serial_hex = c.magnitude;
        spec.negative_serial = c.negative;
        // The failure message puts the sign back, because the magnitude 80 occurs both as a
        // positive and as a negative case.
        EXPECT_EQ(inspect(spec).serial, c.text) << (c.negative ? "-" : "") << c.magnitude;
    }
}

TEST(Inspect, PublicKeysByAlgorithm) {
    // These owners must live until the end of the test: the cases below hold only the plain
    // pointers from get().
    auto p256 = generate_key("EC", "P-256");
    auto p521 = generate_key("EC", "P-521");
    auto k256 = generate_key("EC", "secp256k1");
    auto ed25519 = generate_key("ED25519");
    auto ed448 = generate_key("ED448");
    auto rsa2048 = generate_key("RSA", "2048");
    auto rsa2047 = generate_key("RSA", "2047");
    auto brainpool = generate_key("EC", "brainpoolP256r1");
    // A 4096-bit key without generating one: only the encoding matters here.
    const auto rsa4096 = der_of([](Writer& w) {
        w.sequence([&] {
            // 512 bytes with the top bit of the first one set (0xc1 is 1100 0001) make a modulus
            // of exactly 512 * 8 = 4096 bits.
            w.integer_unsigned(base::Bytes(512, 0xc1));
            w.integer(std::uint64_t{65537});
        });
    });

    // A case supplies either a real key in key or, with key null, a raw one made of algorithm OID,
    // parameter OID and key bytes. An empty curve means that the algorithm has none, and 0 bits
    // means that no size could be determined.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        std::optional<RawKey> raw;
        const char* algorithm;
        const char* oid;
        std::optional<std::string> curve;
        std::uint32_t bits;
    };
    // An uncompressed point is the byte 0x04 followed by two coordinates, so its length hints at
    // the curve: 1 + 2 * 48 = 97 for P-384 and 1 + 2 * 66 = 133 for P-521. A length of 50 fits no
    // curve and must give "Unknown". The repeated 0x04 bytes are filler, as the length alone
    // decides here.
    const base::Bytes point97(97, 0x04), point50(50, 0x04), point133(133, 0x04);
    // Sizes are exact bit counts, not rounded ones: 2047 stays 2047, and 521 is not 66 * 8 = 528.
    // Keys whose algorithm is recognised but whose content cannot be read keep their name and get
    // size 0, and an unrecognised algorithm is named by its OID.
    const Case cases[] = {
        {"P-256", p256.get(), {}, "EC", "1.2.840.10045.2.1", "P-256", 256},
        {"P-521", p521.get(), {}, "EC", "1.2.840.10045.2.1", "P-521", 521},
        {"secp256k1", k256.get(), {}, "EC", "1.2.840.10045.2.1", "secp256k1", 256},
        {"EC without parameters, 97-byte point", nullptr, RawKey{"1.2.840.10045.2.1", {}, point97}, "EC",
         "1.2.840.10045.2.1", "P-384", 384},
        {"EC without parameters, 133-byte point", nullptr, RawKey{"1.2.840.10045.2.1", {}, point133}, "EC",
         "1.2.840.10045.2.1", "P-521", 521},
        {"EC without parameters, 50-byte point", nullptr, RawKey{"1.2.840.10045.2.1", {}, point50}, "EC",
         "1.2.840.10045.2.1", "Unknown", 0},
        {"EC without parameters, empty point", nullptr, RawKey{"1.2.840.10045.2.1", {}, {}}, "EC",
         "1.2.840.10045.2.1", "Unknown", 0},
        // A named curve is never taken for another because its points are as long.
        {"EC naming a curve outside the table, 65-byte point", nullptr,
         RawKey{"1.2.840.10045.2.1", "1.3.132.0.33", base::Bytes(65, 0x04)}, "EC", "1.2.840.10045.2.1",
         "Unknown (1.3.132.0.33)", 0},
        {"brainpoolP256r1", brainpool.get(), {}, "EC", "1.2.840.10045.2.1", "brainpoolP256r1", 256},
        {"Ed25519", ed25519.get(), {}, "Ed25519", "1.3.101.112", {}, 256},
        {"Ed448", ed448.get(), {}, "Ed448", "1.3.101.113", {}, 456},
        {"ML-DSA-65", nullptr, RawKey{"2.16.840.1.101.3.4.3.18", {}, base::Bytes(1952, 0x5a)}, "ML-DSA-65",
         "2.16.840.1.101.3.4.3.18", {}, 0},
        {"RSASSA-PSS key", nullptr, RawKey{"1.2.840.113549.1.1.10", {}, rsa4096}, "RSA-PSS", "1.2.840.113549.1.1.10",
         {}, 4096},
        {"RSASSA-PSS key that does not read", nullptr, RawKey{"1.2.840.113549.1.1.10", {}, base::Bytes(270, 0x30)},
         "RSA-PSS", "1.2.840.113549.1.1.10", {}, 0},
        {"unknown key type", nullptr, RawKey{"1.2.3.4.5", {}, base::Bytes(8, 1)}, "1.2.3.4.5", "1.2.3.4.5", {}, 0},
        {"RSA-2048", rsa2048.get(), {}, "RSA", "1.2.840.113549.1.1.1", {}, 2048},
        {"RSA of 2047 bits", rsa2047.get(), {}, "RSA", "1.2.840.113549.1.1.1", {}, 2047},
        {"RSA-4096", nullptr, RawKey{"1.2.840.113549.1.1.1", {}, rsa4096}, "RSA", "1.2.840.113549.1.1.1", {}, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec spec;
        spec.key = c.key;
        spec.raw_key = c.raw;
        const auto cert = inspect(spec);
        EXPECT_EQ(cert.public_key_algorithm, c.algorithm);
        EXPECT_EQ(cert.public_key_algorithm_oid, c.oid);
        EXPECT_EQ(cert.curve, c.curve);
        EXPECT_EQ(cert.key_size, c.bits);
        // Modulus and exponent are filled for plain RSA only. The RSASSA-PSS case carries the very
        // same rsa4096 bytes, yet it reports just the size.
        if (cert.public_key_algorithm == "RSA") {
            // Stops the test before the dereference on the following check if the modulus is
            // missing.
            ASSERT_TRUE(cert.modulus_hex);
            EXPECT_EQ(cert.modulus_hex->size(), 128u);  // the first 64 bytes, whatever the size
            EXPECT_EQ(cert.exponent, 65537u);
        } else {
            EXPECT_FALSE(cert.modulus_hex || cert.exponent);
        }
    }
}

TEST(Inspect, RsaKeysThatDoNotReadAsUsual) {
    // The modulus is written as an unsigned number but the exponent as raw two's complement bytes,
    // which is what lets a case encode a negative exponent: the single byte 0xff is -1.
    auto rsa_key = [](base::ByteView modulus, base::ByteView exponent) {
        return der_of([&](Writer& w) {
            w.sequence([&] {
                w.integer_unsigned(modulus);
                w.integer_twos_complement(exponent);
            });
        });
    };
    // 100 bytes starting with 0xc3 give 800 bits. Their hex is 200 digits long, so the expected
    // text is cut to the first 128.
    const base::Bytes modulus(100, 0xc3);
    const base::Bytes e3 = {0x03};
    struct Case {
        const char* name;
        base::Bytes key;
        std::uint32_t bits;
        std::optional<std::string> modulus_hex;
        std::optional<std::uint32_t> exponent;
    };
    // Size, modulus and exponent can be missing independently. The bytes 01 00 00 00 01 are 2^32 +
    // 1, one of the exponents that does not fit 32 bits, so only the exponent is dropped. The
    // ten-byte key still yields its 16-bit size but neither number. A key that is no RSAPublicKey,
    // or has one byte after it, counts as unread as a whole and has size 0.
    const Case cases[] = {
        {"short modulus", rsa_key(modulus, e3), 800, base::hex_encode(modulus).substr(0, 128), 3},
        {"exponent beyond 32 bits", rsa_key(modulus, base::Bytes{0x01, 0x00, 0x00, 0x00, 0x01}), 800,
         base::hex_encode(modulus).substr(0, 128), std::nullopt},
        {"negative exponent", rsa_key(modulus, base::Bytes{0xff}), 800, base::hex_encode(modulus).substr(0, 128),
         std::nullopt},
        {"key of ten bytes", rsa_key(base::Bytes{0xc5, 0x01}, e3), 16, std::nullopt, std::nullopt},
        {"not an RSAPublicKey", base::Bytes(40, 0x55), 0, std::nullopt, std::nullopt},
        {"trailing bytes", [&] { auto k = rsa_key(modulus, e3); k.push_back(0); return k; }(), 0, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec spec;
        spec.raw_key = RawKey{"1.2.840.113549.1.1.1", {}, c.key};
        const auto cert = inspect(spec);
        // The algorithm name follows from the OID, so it stays "RSA" even for key bytes that
        // cannot be decoded.
        EXPECT_EQ(cert.public_key_algorithm, "RSA");
        EXPECT_EQ(cert.key_size, c.bits);
        EXPECT_EQ(cert.modulus_hex, c.modulus_hex);
        EXPECT_EQ(cert.exponent, c.exponent);
    }
}

// A repeated purpose is listed once, at its first position: the second serverAuth leaves no trace.
// A purpose with a known name reads "name (OID)", and one without a name is the bare OID, which
// here includes anyExtendedKeyUsage. These texts also depend on the process-wide registry holding
// no other names for the OIDs.
TEST(Inspect, ExtendedKeyUsageTextsInFirstAppearanceOrder) {
    const auto cert = inspect(with_extensions({conf("extendedKeyUsage",
                                                    "serverAuth,clientAuth,serverAuth,1.2.3.4,msSmartcardLogin,"
                                                    "anyExtendedKeyUsage")}));
    EXPECT_EQ(cert.extended_key_usage, (std::vector<std::string>{
                                           "Server Authentication (1.3.6.1.5.5.7.3.1)",
                                           "Client Authentication (1.3.6.1.5.5.7.3.2)",
                                           "1.2.3.4",
                                           "Smart Card Logon (1.3.6.1.4.1.311.20.2.2)",
                                           "2.5.29.37.0",
                                       }));
}

TEST(Inspect, RegistryNamesComeBeforeBuiltInPurposeNames) {
    ScratchDir dir;
    // The OIDs are quoted because TOML would read an unquoted dotted key as nested tables.
    write_text(dir / "oids.toml", "[eku]\n\"1.3.6.1.5.5.7.3.1\" = \"Web Server\"\n\"1.2.3.4\" = \"Lab Purpose\"\n"
                                  "[signature]\n\"1.2.840.10045.4.3.2\" = \"Not Used\"\n");
    OidNameRegistry names;
    names.set_path(dir / "oids.toml");
    // Passing a local registry keeps these names out of the process-wide one that the other tests
    // go through. clientAuth is left out of the file on purpose to exercise the fallback to the
    // built-in name.
    auto cert = inspect_certificate(make_certificate(with_extensions({conf("extendedKeyUsage", "serverAuth,clientAuth,1.2.3.4")})), names);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->extended_key_usage,
              (std::vector<std::string>{"Web Server (1.3.6.1.5.5.7.3.1)", "Client Authentication (1.3.6.1.5.5.7.3.2)",
                                        "Lab Purpose (1.2.3.4)"}));
    // Signature names come only from the built-in table.
    EXPECT_EQ(cert->signature_algorithm, "ecdsa-with-SHA256");
}

// Two copies of one of these extensions are dropped even when they are identical, instead of the
// first or last one winning. The certificate itself still parses, and the critical flags go back
// to false together with the content.
TEST(Inspect, DuplicatedOrUndecodableExtensionsCountAsAbsent) {
    const auto bc_ca = der_of([](Writer& w) { w.sequence([&] { w.boolean(true); }); });
    // One used bit in the byte 0x80, the other 7 being unused: digitalSignature alone. The
    // extension is valid by itself, so the empty result comes from the duplication.
    const auto ku = der_of([](Writer& w) { w.bit_string(base::Bytes{0x80}, 7); });
    struct Case {
        const char* name;
        std::vector<Extension> extensions;
    };
    const std::vector<Case> cases = {
        {"two keyUsage", {raw("2.5.29.15", ku, true), raw("2.5.29.15", ku, true)}},
        {"two basicConstraints", {raw("2.5.29.19", bc_ca, true), raw("2.5.29.19", bc_ca, true)}},
        {"keyUsage not a bit string", {raw("2.5.29.15", base::Bytes{0x05, 0x00}, true)}},
        {"basicConstraints of garbage", {raw("2.5.29.19", base::Bytes{0xff, 0x01}, true)}},
        {"subjectAltName of garbage", {raw("2.5.29.17", base::Bytes{0x30, 0x05, 0x82, 0x09, 0x61})}},
        {"two subjectAltName", {conf("subjectAltName", "DNS:a.example"), conf("subjectAltName", "DNS:b.example")}},
        {"two authorityInfoAccess",
         {conf("authorityInfoAccess", "OCSP;URI:http://a.example"), conf("authorityInfoAccess", "OCSP;URI:http://b.example")}},
        {"two extendedKeyUsage", {conf("extendedKeyUsage", "serverAuth"), conf("extendedKeyUsage", "clientAuth")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cert = inspect(with_extensions(c.extensions));
        // All cases share one set of checks. Each affects a single extension, and the remaining
        // fields must be at their defaults anyway because nothing else was added.
        EXPECT_TRUE(cert.key_usage.empty());
        EXPECT_FALSE(cert.key_usage_critical);
        EXPECT_FALSE(cert.is_ca || cert.basic_constraints_critical);
        EXPECT_EQ(cert.path_len, -1);
        EXPECT_TRUE(cert.subject_alt_names.empty() && cert.ocsp_urls.empty() && cert.extended_key_usage.empty());
    }
}

// A path length of 0 has to come out as 0 and an absent one as -1, for a CA as well as for
// CA:FALSE. The critical flag is reported separately from the content.
TEST(Inspect, BasicConstraintsAndKeyUsage) {
    struct Case {
        const char* config;
        bool is_ca;
        std::int32_t path_len;
        bool critical;
    };
    const Case cases[] = {
        {"critical,CA:TRUE", true, -1, true},
        {"CA:TRUE,pathlen:0", true, 0, false},
        {"critical,CA:TRUE,pathlen:7", true, 7, true},
        {"CA:FALSE", false, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const auto cert = inspect(with_extensions({conf("basicConstraints", c.config)}));
        EXPECT_EQ(cert.is_ca, c.is_ca);
        EXPECT_EQ(cert.path_len, c.path_len);
        EXPECT_EQ(cert.basic_constraints_critical, c.critical);
    }

    const auto cert = inspect(with_extensions({conf(
        "keyUsage", "critical,decipherOnly,digitalSignature,keyCertSign,cRLSign,nonRepudiation,keyAgreement,"
                    "keyEncipherment,dataEncipherment,encipherOnly")}));
    // The names follow the bit numbers of the extension, from digitalSignature (0) to decipherOnly
    // (8), not the order in the configuration text, which starts with decipherOnly. Bit 8 lies in
    // the second byte of the bit string, so reading just the first byte would lose it.
    EXPECT_EQ(cert.key_usage, (std::vector<std::string>{"Digital Signature", "Non Repudiation", "Key Encipherment",
                                                        "Data Encipherment", "Key Agreement", "Certificate Sign",
                                                        "CRL Sign", "Encipher Only", "Decipher Only"}));
    EXPECT_TRUE(cert.key_usage_critical);
}

TEST(Inspect, AlternativeNamesInExtensionOrder) {
    // Written by hand to get an address of an invalid length. The context numbers are the
    // GeneralName choices: 1 is an email address, 2 a DNS name, 4 a directory name and 7 an IP
    // address.
    const auto odd_ip = der_of([](Writer& w) {
        w.sequence([&] {
            w.implicit(2, base::as_bytes("first.example"));
            w.implicit(7, base::Bytes{10, 0, 0, 1, 24});  // five bytes: neither IPv4 nor IPv6
            w.constructed(core::der::Tag::context(4, true), [&] { w.sequence([] {}); });  // directoryName
            w.implicit(1, base::as_bytes("ops@example.com"));
        });
    });
    const auto cert = inspect(with_extensions({raw("2.5.29.17", odd_ip)}));
    EXPECT_EQ(cert.subject_alt_names, (std::vector<SanEntry>{{Kind::Dns, "first.example"},
                                                             {Kind::Ip, "0a00000118"},
                                                             {Kind::Email, "ops@example.com"}}));

    const auto mixed = inspect(with_extensions({conf(
        "subjectAltName", "DNS:a.example,IP:192.0.2.1,RID:1.2.3.4,DNS:*.b.example,IP:2001:db8::1,"
                          "otherName:1.2.3.4;UTF8:other,email:x@example.com,URI:https://example.com/x")}));
    // The registered ID and the otherName are left out, while the others keep their relative
    // order. IPv6 addresses are written in full, eight groups of four digits, without the "::"
    // shortening.
    EXPECT_EQ(mixed.subject_alt_names, (std::vector<SanEntry>{{Kind::Dns, "a.example"},
                                                              {Kind::Ip, "192.0.2.1"},
                                                              {Kind::Dns, "*.b.example"},
                                                              {Kind::Ip, "2001:0db8:0000:0000:0000:0000:0000:0001"},
                                                              {Kind::Email, "x@example.com"},
                                                              {Kind::Uri, "https://example.com/x"}}));
}

TEST(Inspect, AccessLocationsAndDistributionPoints) {
    const std::string uri = "http://crl.example/relative.crl";
    const auto directory_name = [](Writer& w) { w.constructed(core::der::Tag::context(4, true), [&] { w.sequence([] {}); }); };
    // The access method OID ending in 48.1 is OCSP and 48.2 is the CA issuers entry. The one
    // ending in 48.5 is neither, so its URI must not turn up in any list. The first OCSP entry has
    // no URI and must add nothing, not an empty string.
    const auto aia = der_of([&](Writer& w) {
        w.sequence([&] {
            w.sequence([&] { w.oid("1.3.6.1.5.5.7.48.1"); directory_name(w); });  // OCSP not at a URI
            w.sequence([&] { w.oid("1.3.6.1.5.5.7.48.2"); w.implicit(6, base::as_bytes("http://ca.example/ca.crt")); });
            w.sequence([&] { w.oid("1.3.6.1.5.5.7.48.5"); w.implicit(6, base::as_bytes("http://repo.example/")); });
            w.sequence([&] { w.oid("1.3.6.1.5.5.7.48.1"); w.implicit(6, base::as_bytes("http://ocsp.example")); });
        });
    });
    const auto crldp = der_of([&](Writer& w) {
        w.sequence([&] {
            // nameRelativeToCRLIssuer: skipped
            w.sequence([&] {
                // A distribution point name is a choice inside an explicit [0]: [0] within it is a
                // full name and [1] a name relative to the issuer.
                w.explicit_tag(0, [&] {
                    w.set_of(core::der::Tag::context(1, true), [&] {
                        w.sequence([&] { w.oid("2.5.4.3"); w.utf8_string("x"); });
                    });
                });
            });
            // fullName with a DNS name and two URIs, reasons and cRLIssuer ignored
            w.sequence([&] {
                w.explicit_tag(0, [&] {
                    w.constructed(core::der::Tag::context(0, true), [&] {
                        w.implicit(2, base::as_bytes("crl.example"));
                        w.implicit(6, base::as_bytes("http://crl.example/a.crl"));
                        w.implicit(6, base::as_bytes("ldap://crl.example/b"));
                    });
                });
                // The content of a bit string written by hand: 6 unused bits, then 0x40, which
                // sets bit 1 of the two that remain.
                w.implicit(1, base::Bytes{0x06, 0x40});
            });
            // cRLIssuer alone: skipped
            w.sequence([&] { w.constructed(core::der::Tag::context(2, true), [&] { w.implicit(6, base::as_bytes(uri)); }); });
        });
    });
    const auto cert = inspect(with_extensions({raw("1.3.6.1.5.5.7.1.1", aia), raw("2.5.29.31", crldp)}));
    EXPECT_EQ(cert.ocsp_urls, std::vector<std::string>{"http://ocsp.example"});
    EXPECT_EQ(cert.ca_issuer_urls, std::vector<std::string>{"http://ca.example/ca.crt"});
    // One distribution point can give several URLs, kept in order and whatever their scheme, so
    // the ldap one stays. The address in relative.crl occurs only as a cRLIssuer and must be
    // missing here.
    EXPECT_EQ(cert.crl_urls, (std::vector<std::string>{"http://crl.example/a.crl", "ldap://crl.example/b"}));
}

TEST(Inspect, KeyIdentifiersPoliciesTimestampsAndStapling) {
    const auto aki_without_keyid = der_of([](Writer& w) {
        w.sequence([&] { w.implicit(2, base::Bytes{0x05}); });  // authorityCertSerialNumber only
    });
    const auto policies = der_of([](Writer& w) {
        w.sequence([&] {
            w.sequence([&] {
                w.oid("2.23.140.1.2.1");
                // A policy qualifier with a practice statement address. Only the policy OID before
                // it reaches the record.
                w.sequence([&] { w.sequence([&] { w.oid("1.3.6.1.5.5.7.2.1"); w.ia5_string("https://cps.example/"); }); });
            });
            w.sequence([&] { w.oid("1.3.6.1.4.1.32473.1.1.0"); });
        });
    });
    // The extension content is an OCTET STRING around a list whose two-byte length is 0, so it
    // holds no timestamp at all. It is added twice below and still gives two records: there is one
    // for each extension, and here, unlike for the other extensions, a duplicate does not cancel
    // the first.
    const auto sct_list = der_of([](Writer& w) { w.octet_string(base::Bytes{0x00, 0x00}); });
    auto cert = inspect(with_extensions({
        conf("subjectKeyIdentifier", "00:A1:b2:C3"),
        raw("2.5.29.35", aki_without_keyid),
        raw("2.5.29.32", policies),
        raw("1.3.6.1.4.1.11129.2.4.2", sct_list),
        raw("1.3.6.1.4.1.11129.2.4.2", sct_list),
        raw("1.3.6.1.5.5.7.1.24", base::Bytes{0xde, 0xad}),  // content is not read
    }));
    // The identifier is lower-case hex without separators, whatever the spelling in the
    // configuration.
    EXPECT_EQ(cert.subject_key_id, "00a1b2c3");
    EXPECT_FALSE(cert.authority_key_id);
    EXPECT_EQ(cert.policies, (std::vector<std::string>{"2.23.140.1.2.1", "1.3.6.1.4.1.32473.1.1.0"}));
    ASSERT_EQ(cert.scts.size(), 2u);
    EXPECT_EQ(cert.scts[0].source, "embedded");
    // seen_at is the clock time of the inspection, as the empty list has no time to offer. The
    // minute of tolerance leaves room for a slow machine.
    EXPECT_LE(base::seconds_between(cert.scts[0].seen_at, base::UtcTime::now()), 60);
    EXPECT_TRUE(cert.must_staple);

    const auto aki = der_of([](Writer& w) { w.sequence([&] { w.implicit(0, base::Bytes{0x01, 0x02}); }); });
    cert = inspect(with_extensions({raw("2.5.29.35", aki)}));
    EXPECT_EQ(cert.authority_key_id, "0102");
}

TEST(Inspect, DistinguishedNamesInOneLineForm) {
    CertSpec spec;
    // The escape \x1b ends at the bracket because that is not a hex digit. This control character
    // must come out as a backslash and its two hex digits, \1B, so that a name cannot send
    // terminal sequences to whoever prints it.
    spec.subject = {{"C", "US"}, {"O", "Example, Inc."}, {"2.5.4.97", "VAT-1"}, {"CN", "web\x1b[31m01"}};
    spec.issuer = std::vector<std::pair<std::string, std::string>>{{"CN", "Ré Issuer"}, {"emailAddress", "ca@example.com"}};
    const auto cert = inspect(spec);
    // Values stand as they are, commas included; only control characters are escaped.
    EXPECT_EQ(cert.subject, "C=US, O=Example, Inc., organizationIdentifier=VAT-1, CN=web\\1B[31m01");
    // The bytes of the accented letter are above the control range and pass through unescaped.
    EXPECT_EQ(cert.issuer, "CN=Ré Issuer, emailAddress=ca@example.com");

    // Several attributes in one RDN are joined by " + ".
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
    // The last argument, -1, puts this attribute into the RDN of the previous entry; 0, as in the
    // other calls, starts a new RDN.
    X509_NAME_add_entry_by_txt(name.get(), "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Unit"), -1, -1, -1);
    X509_NAME_add_entry_by_txt(name.get(), "1.2.3.4", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), -1, -1, 0);
    auto der = make_certificate(CertSpec{});
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy and not the
    // buffer's own pointer.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    X509_set_subject_name(x.get(), name.get());
    // The old signature covered the old subject. Signing again also encodes the changed body anew,
    // which i2d_X509 then writes out.
    X509_sign(x.get(), signing_key(), EVP_sha256());
    // With a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into
    // resigned before OPENSSL_free releases it.
    unsigned char* out = nullptr;
    int length = i2d_X509(x.get(), &out);
    base::Bytes resigned(out, out + length);
    OPENSSL_free(out);
    EXPECT_EQ(inspect(resigned).subject, "O=Org + OU=Unit, 1.2.3.4=x");
}

TEST(Inspect, DigestsAgreeWithOpensslAndCoverTrailingBytes) {
    ScratchDir dir;
    // Needs the openssl program, and the pin below also a shell with base64. The key is new on
    // each run, so the expected digests are computed rather than written down.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir / "key.pem").string() + "' -subj /CN=digests -days 30 "
        "-outform DER -out '" + (dir / "cert.der").string() + "'");
    const base::Bytes der = read_bytes(dir / "cert.der");
    const auto cert = inspect(der);

    // openssl prints a label, an equals sign and upper-case pairs joined by colons. Keeping only
    // the hex digits after the equals sign, in lower case, gives the record's form.
    auto fingerprint = [&](const char* digest) {
        std::string out = run("openssl x509 -inform DER -in '" + (dir / "cert.der").string() + "' -noout -fingerprint -" + digest);
        std::string hex;
        for (char c : out.substr(out.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return hex;
    };
    EXPECT_EQ(cert.fingerprint_sha256, fingerprint("sha256"));
    EXPECT_EQ(cert.fingerprint_sha1, fingerprint("sha1"));
    // Repeats the pin calculation outside the program: the public key as DER, its SHA-256, then
    // base64. The 32 digest bytes make 44 characters with padding, and the line end that base64
    // adds is cut off before comparing.
    const std::string pin = run("openssl x509 -inform DER -in '" + (dir / "cert.der").string() +
                                "' -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64");
    EXPECT_EQ(cert.spki_sha256, pin.substr(0, pin.find('\n')));
    EXPECT_EQ(cert.spki_sha256.size(), 44u);
    EXPECT_EQ(cert.der, der);

    // Bytes after the certificate would enter its fingerprints: such an input is refused.
    base::Bytes longer = der;
    // d2i_X509 stops at the end of the certificate and does not object to what follows, so the
    // refusal needs a check of its own. The message gives both counts, here the original size and
    // 4.
    longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef});
    const auto with_trailer = inspect_certificate(longer);
    ASSERT_FALSE(with_trailer.has_value());
    EXPECT_EQ(with_trailer.error().to_string(), "Failed to parse certificate: trailing data after the certificate: decoded " +
                                                    std::to_string(der.size()) + " bytes, 4 bytes remaining");
}

// The key facts of certificates that openssl makes and reads itself.
TEST(Inspect, KeyAlgorithmsCurvesAndSizesAgreeWithOpenssl) {
    struct Case {
        const char* newkey;
        const char* algorithm;
        std::optional<std::string> curve;
    };
    // prime192v1 is a curve that openssl can generate but the curve table does not hold, so it is
    // reported as unknown with its OID.
    const Case cases[] = {
        {"ec -pkeyopt ec_paramgen_curve:brainpoolP256r1", "EC", "brainpoolP256r1"},
        {"ec -pkeyopt ec_paramgen_curve:brainpoolP384r1", "EC", "brainpoolP384r1"},
        {"ec -pkeyopt ec_paramgen_curve:secp256k1", "EC", "secp256k1"},
        {"ec -pkeyopt ec_paramgen_curve:P-256", "EC", "P-256"},
        {"ec -pkeyopt ec_paramgen_curve:prime192v1", "EC", "Unknown (1.2.840.10045.3.1.1)"},
        {"rsa:2047", "RSA", std::nullopt},
        {"rsa-pss -pkeyopt rsa_keygen_bits:2048", "RSA-PSS", std::nullopt},
    };
    ScratchDir dir;
    const std::string der = (dir / "cert.der").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newkey);
        // Each pass overwrites the key and certificate of the previous one in the same directory,
        // so the certificate has to be read before the next pass.
        run(std::string("openssl req -x509 -newkey ") + c.newkey + " -nodes -keyout '" + (dir / "key.pem").string() +
            "' -subj /CN=keys -days 1 -outform DER -out '" + der + "'");
        const auto cert = inspect(read_bytes(dir / "cert.der"));
        const std::string text = run("openssl x509 -inform DER -in '" + der + "' -noout -text");
        EXPECT_EQ(cert.public_key_algorithm, c.algorithm);
        EXPECT_EQ(cert.curve, c.curve);
        const auto bits_at = text.find("Public-Key: (");
        ASSERT_NE(bits_at, std::string::npos) << text;
        // 13 is the length of the search text up to and including the bracket. stoul then reads
        // digits until the first other character, so "256 bit" gives 256.
        const std::uint32_t openssl_bits = static_cast<std::uint32_t>(std::stoul(text.substr(bits_at + 13)));
        // A curve outside the table has no size here; every other size is openssl's.
        EXPECT_EQ(cert.key_size, c.curve && c.curve->starts_with("Unknown") ? 0 : openssl_bits);
        // P- names are left out because openssl's "ASN1 OID" line uses another name for that
        // curve, prime256v1 for P-256.
        if (c.curve && !c.curve->starts_with("Unknown") && !c.curve->starts_with("P-")) {
            EXPECT_NE(text.find("ASN1 OID: " + *c.curve), std::string::npos) << text;
        }
    }
}

TEST(Inspect, SameCertificateTwiceGivesTheSameRecordButForTheTimestamps) {
    const auto der = make_certificate(with_extensions({raw("1.3.6.1.4.1.11129.2.4.2", base::Bytes{0x04, 0x00}),
                                                       conf("subjectAltName", "DNS:a.example")}));
    auto first = inspect(der);
    auto second = inspect(der);
    // seen_at comes from the clock and may differ between the two calls, so it is reset in both
    // records before they are compared as a whole.
    for (auto* cert : {&first, &second})
        for (auto& sct : cert->scts) sct.seen_at = {};
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace drelm::certinspect
