// Decoding certificate requests: strict DER with the fault and its offset, DER order of SET OF,
// and the names a request asks for.

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/cert/csr.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

base::Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }

// A DER element from a tag byte and contents (short or long form length).
base::Bytes tlv(std::uint8_t tag, base::ByteView contents) {
    base::Bytes out{tag};
    der::append_length(out, contents.size());
    base::append(out, contents);
    return out;
}
base::Bytes cat(std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) base::append(out, p);
    return out;
}

// Hand-made requests around one Ed25519 key, so each fault can be placed exactly. The
// signature does not matter for decoding.
struct Parts {
    base::Bytes version = hex("020100");
    base::Bytes subject = hex("300f310d300b06035504030c0474657374");  // CN=test (UTF8String)
    base::Bytes spki = cat({hex("302a300506032b6570032100"), base::Bytes(32, 0x11)});
    base::Bytes attributes = hex("a000");
    bool with_attributes = true;
    base::Bytes algorithm = hex("300506032b6570");
    base::Bytes signature = cat({hex("034100"), base::Bytes(64, 0x22)});

    base::Bytes info() const {
        return tlv(0x30, cat({version, subject, spki, with_attributes ? attributes : base::Bytes{}}));
    }
    base::Bytes der() const { return tlv(0x30, cat({info(), algorithm, signature})); }
};

std::string decode_error(base::ByteView der) {
    auto r = CertificationRequest::from_der(der);
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidCsr);
    return r.error().to_string();
}

TEST(CsrDecoding, HandMadeRequestDecodesIntoItsParts) {
    Parts p;
    auto r = CertificationRequest::from_der(p.der());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->signature_algorithm_oid(), "1.3.101.112");
    EXPECT_FALSE(r->signature_algorithm.parameters.has_value());
    EXPECT_EQ(r->info.public_key_info.subject_public_key.bytes, base::Bytes(32, 0x11));
    EXPECT_TRUE(r->info.attributes.empty());
    EXPECT_EQ(subject_common_name(r->info.subject), "test");
    EXPECT_EQ(r->der, p.der());
    EXPECT_EQ(r->encode_info().value(), p.info());
}

TEST(CsrDecoding, FaultsAreNamedWithTheirOffset) {
    Parts good;
    const base::Bytes valid = good.der();
    // Offsets inside `valid`: outer header 3 (81 xx), info header 2 -> version at 5, subject at 8.
    struct Case {
        const char* what;
        base::Bytes der;
        std::string text;
    };
    std::vector<Case> cases;
    {
        Parts p;
        p.version = hex("020101");
        cases.push_back({"version 1", p.der(), "Invalid CSR: malformed ASN.1 DER value for INTEGER at DER byte 5"});
    }
    {
        Parts p;
        p.version = hex("02020000");
        cases.push_back({"version with a leading zero", p.der(),
                         "Invalid CSR: ASN.1 INTEGER not canonically encoded as DER at DER byte 7"});
    }
    {
        Parts p;
        p.with_attributes = false;
        const std::size_t end_of_info = 5 + p.version.size() + p.subject.size() + p.spki.size();
        cases.push_back({"no attributes element", p.der(),
                         "Invalid CSR: malformed ASN.1 DER value for CONTEXT-SPECIFIC [0] (primitive) at DER byte " +
                             std::to_string(end_of_info)});
    }
    {
        base::Bytes longer = valid;
        longer.push_back(0x00);
        cases.push_back({"one byte appended", longer,
                         "Invalid CSR: trailing data at end of DER message: decoded " + std::to_string(valid.size()) +
                             " bytes, 1 bytes remaining at DER byte " + std::to_string(valid.size())});
    }
    {
        base::Bytes indefinite = valid;
        indefinite[1] = 0x80;  // BER indefinite length of the outer SEQUENCE
        cases.push_back({"indefinite length", indefinite, "Invalid CSR: indefinite length disallowed at DER byte 1"});
    }
    {
        base::Bytes cut(valid.begin(), valid.end() - 10);
        cases.push_back({"truncated", cut,
                         "Invalid CSR: ASN.1 DER message is incomplete: expected " + std::to_string(valid.size()) +
                             ", actual " + std::to_string(cut.size()) + " at DER byte 0"});
    }
    {
        Parts p;
        p.subject = hex("020100");
        cases.push_back({"integer where the subject stands", p.der(),
                         "Invalid CSR: unexpected ASN.1 DER tag: expected SEQUENCE, got INTEGER at DER byte 8"});
    }
    {
        Parts p;
        // Two equal RDN members.
        p.subject = tlv(0x30, tlv(0x31, cat({hex("300b06035504030c0474657374"), hex("300b06035504030c0474657374")})));
        cases.push_back({"duplicate SET OF member", p.der(), "Invalid CSR: SET OF contains duplicate at DER byte 25"});
    }
    {
        Parts p;
        p.subject = hex("300a3108300606025585" "0c00");  // the OID's last arc never ends
        cases.push_back({"malformed object identifier", p.der(), "Invalid CSR: malformed OID at DER byte 17"});
    }
    {
        // The outer length (below 256) written in two bytes with a leading zero.
        ASSERT_EQ(valid[1], 0x81);
        const base::Bytes non_minimal = cat({hex("308200"), base::Bytes(valid.begin() + 2, valid.end())});
        cases.push_back({"non-minimal length", non_minimal, "Invalid CSR: non-minimal length at DER byte 1"});
    }
    {
        Parts p;
        p.subject = hex("300b3109300706035504030e00");  // a value of universal tag 14
        cases.push_back({"unknown tag", p.der(), "Invalid CSR: unknown/unsupported ASN.1 DER tag: 0x0e at DER byte 19"});
    }
    {
        Parts p;
        base::Bytes oid = hex("0628");
        for (int i = 0; i < 40; ++i) oid.push_back(0x01);  // 40 content bytes: one too many
        p.subject = tlv(0x30, tlv(0x31, tlv(0x30, cat({oid, hex("0c00")}))));
        cases.push_back({"object identifier of 40 bytes", p.der(),
                         "Invalid CSR: incorrect length for OBJECT IDENTIFIER at DER byte 14"});
    }
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.der), c.text) << c.what;

    base::Bytes huge(std::size_t{1} << 28, 0);
    EXPECT_EQ(decode_error(huge), "Invalid CSR: integer overflow");
}

TEST(CsrDecoding, AttributesArriveInDerOrderAndTheSignatureThenFails) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    CsrParams params{SubjectName("order.example"), {}, {}, std::string("secret"), std::string("host"), std::nullopt};
    auto der = build_csr_der(params, key).value();
    auto decoded = CertificationRequest::from_der(der).value();
    ASSERT_EQ(decoded.info.attributes.size(), 2u);
    EXPECT_TRUE(verify_csr_signature(decoded).value());

    // Re-sign the same request info with its two attributes written in descending order.
    Parts p;
    auto attribute = [](const der::Oid& type, base::Bytes value) {
        return tlv(0x30, cat({type.encoding(), tlv(0x31, value)}));
    };
    base::Bytes a = attribute(oids::challenge_password, tlv(0x0c, base::to_bytes("secret")));
    base::Bytes b = attribute(oids::unstructured_name, tlv(0x16, base::to_bytes("host")));
    ASSERT_LT(b, a);  // DER order is b, a
    base::Bytes spki = key.public_key_der().value();
    base::Bytes info = tlv(0x30, cat({p.version, hex("3000"), spki, tlv(0xA0, cat({a, b}))}));
    base::Bytes signature = key.sign(info).value();
    base::Bytes unsorted = tlv(0x30, cat({info, hex("300a06082a8648ce3d040302"),
                                          tlv(0x03, cat({base::Bytes{0}, signature}))}));
    auto sorted = CertificationRequest::from_der(unsorted);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().to_string();
    ASSERT_EQ(sorted->info.attributes.size(), 2u);
    EXPECT_EQ(sorted->info.attributes[0].type, oids::unstructured_name);
    EXPECT_EQ(sorted->info.attributes[1].type, oids::challenge_password);
    EXPECT_FALSE(verify_csr_signature(sorted.value()).value());
}

TEST(CsrNames, CommonNameIsTheFirstOneDecodedAsText) {
    auto name_of = [](std::initializer_list<base::Bytes> rdns) {
        base::Bytes seq;
        for (const auto& r : rdns) base::append(seq, r);
        return decode_name(tlv(0x30, seq)).value();
    };
    auto rdn = [](const der::Oid& type, std::uint8_t tag, base::Bytes value) {
        return tlv(0x31, tlv(0x30, cat({type.encoding(), tlv(tag, value)})));
    };
    auto cn = [&](std::uint8_t tag, std::string_view text) { return rdn(oids::common_name, tag, base::to_bytes(text)); };
    const base::Bytes org = rdn(oids::organization, 0x0c, base::to_bytes("Org"));
    struct Case {
        const char* what;
        DistinguishedName name;
        std::string expected;
    } cases[] = {
        {"UTF8String", name_of({org, cn(0x0c, "caf\xc3\xa9.example")}), "caf\xc3\xa9.example"},
        {"two common names", name_of({cn(0x13, "first.example"), cn(0x13, "second.example")}), "first.example"},
        {"no common name", name_of({org}), ""},
        {"BMPString", name_of({rdn(oids::common_name, 0x1e, hex("0061002e0062"))}), "a.b"},
        // Names outside their string type's set keep their bytes: a policy check sees what a
        // lenient peer would read.
        {"PrintableString with an at sign", name_of({cn(0x13, "a@b.example")}), "a@b.example"},
        {"PrintableString with an underscore", name_of({cn(0x13, "a_b.example")}), "a_b.example"},
        {"IA5String", name_of({cn(0x16, "ia5.example")}), "ia5.example"},
        {"TeletexString", name_of({rdn(oids::common_name, 0x14, hex("e9"))}), "\xc3\xa9"},
        {"OCTET STRING", name_of({rdn(oids::common_name, 0x04, base::to_bytes("evil.example"))}), "evil.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(subject_common_name(c.name), c.expected) << c.what;
}

// A request holding the given GeneralNames (contents of the SEQUENCE) in its subjectAltName.
base::Bytes request_with_san(base::ByteView general_names, bool critical = false) {
    base::Bytes extension = tlv(0x30, cat({oids::subject_alt_name.encoding(), critical ? hex("0101ff") : base::Bytes{},
                                           tlv(0x04, tlv(0x30, general_names))}));
    base::Bytes attribute = tlv(0x30, cat({oids::extension_request.encoding(), tlv(0x31, tlv(0x30, extension))}));
    Parts p;
    p.attributes = tlv(0xA0, attribute);
    return p.der();
}

TEST(CsrNames, EveryDnsNameOfTheSubjectAltNameIsReturned) {
    const std::string long_name = std::string(126, 'a') + ".com";  // 130 bytes: long-form length
    struct Case {
        const char* what;
        base::Bytes der;
        std::vector<std::string> expected;
    } cases[] = {
        {"ip then two names", request_with_san(cat({hex("8704c0000201"), tlv(0x82, base::to_bytes("a.example")),
                                                     tlv(0x82, base::to_bytes("b.example"))})),
         {"a.example", "b.example"}},
        {"repeated name", request_with_san(cat({tlv(0x82, base::to_bytes("a.example")), tlv(0x82, base::to_bytes("a.example"))})),
         {"a.example", "a.example"}},
        {"critical extension", request_with_san(tlv(0x82, base::to_bytes("c.example")), true), {"c.example"}},
        {"name in long-form length", request_with_san(tlv(0x82, base::to_bytes(long_name))), {long_name}},
        {"other kinds only", request_with_san(cat({tlv(0x81, base::to_bytes("m@example")), tlv(0x86, base::to_bytes("https://x"))})),
         {}},
        {"no extensions", Parts().der(), {}},
        {"three bytes", hex("300100"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(csr_san_dns_names(c.der), c.expected) << c.what;

    // A public key whose bits happen to hold the subjectAltName identifier does not disturb it.
    Parts p;
    p.spki = cat({hex("302a300506032b6570032100"), hex("551d11"), base::Bytes(29, 0x30)});
    base::Bytes extension = tlv(0x30, cat({oids::subject_alt_name.encoding(), tlv(0x04, tlv(0x30, tlv(0x82, base::to_bytes("k.example"))))}));
    p.attributes = tlv(0xA0, tlv(0x30, cat({oids::extension_request.encoding(), tlv(0x31, tlv(0x30, extension))})));
    EXPECT_EQ(csr_san_dns_names(p.der()), (std::vector<std::string>{"k.example"}));
}

TEST(CsrNames, RequestedNamesThatCannotBeReadRefuseTheRequest) {
    struct Case {
        const char* what;
        base::Bytes der;
    } cases[] = {
        {"dNSName outside ASCII", request_with_san(tlv(0x82, hex("c3a92e6578616d706c65")))},
        {"iPAddress of 5 octets", request_with_san(hex("8705c000020101"))},
        {"GeneralNames truncated", request_with_san(hex("820561"))},
        {"not a GeneralName", request_with_san(hex("0401ff"))},
    };
    for (const auto& c : cases) {
        auto r = CertificationRequest::from_der(c.der);
        EXPECT_FALSE(r.has_value()) << c.what;
        if (!r.has_value()) {
            EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidCsr) << c.what;
        }
        EXPECT_TRUE(csr_san_dns_names(c.der).empty()) << c.what;
    }
}

// Requests made by the openssl CLI decode, verify and give back their names.
TEST(CsrPeers, OpensslRequestsDecodeAndVerify) {
    struct Case {
        const char* what;
        std::string key_options;
        std::string sign_options;
    } cases[] = {
        {"RSA-2048", "-newkey rsa:2048", ""},
        {"RSA-2048 PSS padding", "-newkey rsa:2048", "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
        {"RSA-PSS key", "-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048", "-sigopt rsa_pss_saltlen:32"},
        {"P-256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", ""},
        {"P-384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384 -sha384", ""},
        {"Ed25519", "-newkey ed25519", ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto made = run_command("openssl req -new -nodes " + c.key_options + " " + c.sign_options + " -keyout " +
                                dir.path("k.pem") + " -subj '/O=Peer/CN=peer.example' "
                                "-addext 'subjectAltName=DNS:peer.example,IP:192.0.2.7,DNS:www.peer.example' "
                                "-outform DER -out " + dir.path("r.der"));
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        const base::Bytes der = dir.read("r.der");
        auto r = CertificationRequest::from_der(der);
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
        auto ok = verify_csr_signature(r.value());
        ASSERT_TRUE(ok.has_value()) << c.what << ": " << ok.error().to_string();
        EXPECT_TRUE(ok.value()) << c.what;
        EXPECT_EQ(subject_common_name(r->info.subject), "peer.example") << c.what;
        EXPECT_EQ(csr_san_dns_names(der), (std::vector<std::string>{"peer.example", "www.peer.example"})) << c.what;
        EXPECT_EQ(r->requested_subject_alt_names().ip_addresses, std::vector<IpAddress>{*IpAddress::parse("192.0.2.7")});

        // Every proper prefix is refused, never read as a shorter request.
        for (std::size_t n = 0; n < der.size(); ++n) {
            auto prefix = CertificationRequest::from_der(base::ByteView(der).first(n));
            ASSERT_FALSE(prefix.has_value()) << c.what << ": prefix of " << n << " bytes";
            ASSERT_EQ(prefix.error().kind(), CoreError::Kind::InvalidCsr);
        }

        // Any changed byte of the request info breaks the signature (or the decoding).
        base::Bytes tampered = der;
        const auto at = std::search(tampered.begin(), tampered.end(), std::begin("peer.example"),
                                    std::begin("peer.example") + 12);
        ASSERT_NE(at, tampered.end());
        *at = 'b';
        auto t = CertificationRequest::from_der(tampered);
        ASSERT_TRUE(t.has_value());
        EXPECT_FALSE(verify_csr_signature(t.value()).value()) << c.what;
    }
}

}  // namespace
}  // namespace drelm::core::cert
