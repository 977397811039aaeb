// Decoding certificate requests: strict DER with the fault and its offset, DER order of SET OF,
// and the names a request asks for.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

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
    // Contents are not looked at, so malformed values can be wrapped too. 130 bytes under tag 0x82
    // become 82 81 82 and the contents; 4 bytes under 0x0c become 0c 04 and the contents.
    base::Bytes out{tag};
    der::append_length(out, contents.size());
    base::append(out, contents);
    return out;
}
// Joins elements without a header of its own. Order and duplicates stay as given, which lets the
// tests write sets that no correct encoder would.
base::Bytes cat(std::initializer_list<base::Bytes> parts) {
    base::Bytes out;
    for (const auto& p : parts) base::append(out, p);
    return out;
}

// Hand-made requests around one Ed25519 key, so each fault can be placed exactly. The
// signature does not matter for decoding.
struct Parts {
    // INTEGER 0, three bytes. The member sizes matter to the tests that count offsets: version 3,
    // subject 17, key 44 and attributes 2 bytes.
    base::Bytes version = hex("020100");
    base::Bytes subject = hex("300f310d300b06035504030c0474657374");  // CN=test (UTF8String)
    // Twelve bytes of headers and algorithm, then a 32-byte key. The BIT STRING length 0x21 is 33:
    // one octet for the count of unused bits and the key itself.
    base::Bytes spki = cat({hex("302a300506032b6570032100"), base::Bytes(32, 0x11)});
    base::Bytes attributes = hex("a000");
    // False drops the whole [0] element, which is not the same as the empty a0 00 above: the first
    // is a fault, the second a request without attributes.
    bool with_attributes = true;
    base::Bytes algorithm = hex("300506032b6570");
    // The length 0x41 is 65: the octet for unused bits and 64 signature bytes that sign nothing.
    base::Bytes signature = cat({hex("034100"), base::Bytes(64, 0x22)});

    // With the default members the contents are 3 + 17 + 44 + 2 = 66 bytes, so the header is the
    // two bytes 30 42. A test that makes a member much longer can push this to a long-form header
    // and move the offsets after it.
    base::Bytes info() const {
        return tlv(0x30, cat({version, subject, spki, with_attributes ? attributes : base::Bytes{}}));
    }
    // By default 68 bytes of info, 7 of algorithm and 67 of signature make 142, written as 30 81
    // 8e. That long form is why the outer header takes three bytes and the whole request 145.
    base::Bytes der() const { return tlv(0x30, cat({info(), algorithm, signature})); }
};

// Expects the request to be refused as InvalidCsr and returns the full error text. If it decodes,
// the test is marked as failed and an empty string comes back. Callers that drop the result
// therefore still check the refusal and its kind.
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
    // The content bytes 2b 65 70 read as 1.3 (43 = 40 + 3), 101 and 112.
    EXPECT_EQ(r->signature_algorithm_oid(), "1.3.101.112");
    // Parameters that are absent must stay distinct from a NULL: the algorithm SEQUENCE here holds
    // the identifier and nothing else.
    EXPECT_FALSE(r->signature_algorithm.parameters.has_value());
    // The octet that counts unused bits is not part of the key bytes, so 32 bytes come out of a
    // BIT STRING of 33.
    EXPECT_EQ(r->info.public_key_info.subject_public_key.bytes, base::Bytes(32, 0x11));
    EXPECT_TRUE(r->info.attributes.empty());
    EXPECT_EQ(subject_common_name(r->info.subject), "test");
    EXPECT_EQ(r->der, p.der());
    // Encoding the decoded fields again must give back the very bytes that came in, as a signature
    // covers those bytes.
    EXPECT_EQ(r->encode_info().value(), p.info());
}

// Each case breaks one thing in an otherwise good request and compares the full text, so both the
// wording and the offset are fixed. Offsets count from the first byte of the request. Some faults
// are reported at the tag, others at the length or at a content byte.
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
        // Well-formed DER but not the version of a PKCS#10 request, so the fault is put on the
        // whole element, at its tag.
        p.version = hex("020101");
        cases.push_back({"version 1", p.der(), "Invalid CSR: malformed ASN.1 DER value for INTEGER at DER byte 5"});
    }
    {
        Parts p;
        // Here the encoding is at fault, not the value, and the offset is that of the first
        // content byte: 5 for the tag plus 2 for the header.
        p.version = hex("02020000");
        cases.push_back({"version with a leading zero", p.der(),
                         "Invalid CSR: ASN.1 INTEGER not canonically encoded as DER at DER byte 7"});
    }
    {
        Parts p;
        p.with_attributes = false;
        // 5 + 3 + 17 + 44 = 69, the end of the info, where the tag of the attributes was due.
        const std::size_t end_of_info = 5 + p.version.size() + p.subject.size() + p.spki.size();
        cases.push_back({"no attributes element", p.der(),
                         "Invalid CSR: malformed ASN.1 DER value for CONTEXT-SPECIFIC [0] (primitive) at DER byte " +
                             std::to_string(end_of_info)});
    }
    {
        base::Bytes longer = valid;
        // The outer SEQUENCE still says 145 bytes, so the added byte belongs to no element. The
        // offset reported is the first byte after the request.
        longer.push_back(0x00);
        cases.push_back({"one byte appended", longer,
                         "Invalid CSR: trailing data at end of DER message: decoded " + std::to_string(valid.size()) +
                             " bytes, 1 bytes remaining at DER byte " + std::to_string(valid.size())});
    }
    {
        base::Bytes indefinite = valid;
        // Byte 1 is the length octet, 0x81 in the good request. DER has no indefinite form, so the
        // fault lies on that octet and not on the tag before it.
        indefinite[1] = 0x80;  // BER indefinite length of the outer SEQUENCE
        cases.push_back({"indefinite length", indefinite, "Invalid CSR: indefinite length disallowed at DER byte 1"});
    }
    {
        // The outer header promises 145 bytes and 135 are there. The fault stands at byte 0
        // because the length of the outermost element is what cannot be met.
        base::Bytes cut(valid.begin(), valid.end() - 10);
        cases.push_back({"truncated", cut,
                         "Invalid CSR: ASN.1 DER message is incomplete: expected " + std::to_string(valid.size()) +
                             ", actual " + std::to_string(cut.size()) + " at DER byte 0"});
    }
    {
        Parts p;
        // A correct INTEGER in the wrong place: the tag alone is refused, at offset 8 where the
        // subject starts.
        p.subject = hex("020100");
        cases.push_back({"integer where the subject stands", p.der(),
                         "Invalid CSR: unexpected ASN.1 DER tag: expected SEQUENCE, got INTEGER at DER byte 8"});
    }
    {
        Parts p;
        // Two equal RDN members.
        p.subject = tlv(0x30, tlv(0x31, cat({hex("300b06035504030c0474657374"), hex("300b06035504030c0474657374")})));
        // The Name starts at 8 and the SET at 10, so the first 13-byte member is at 12 and its
        // copy at 25. The second of the two is the one reported.
        cases.push_back({"duplicate SET OF member", p.der(), "Invalid CSR: SET OF contains duplicate at DER byte 25"});
    }
    {
        Parts p;
        // In the identifier 55 85 the last byte has its high bit set, which announces another byte
        // of the same arc. The offset 17 is that of the 0x85.
        p.subject = hex("300a3108300606025585" "0c00");  // the OID's last arc never ends
        cases.push_back({"malformed object identifier", p.der(), "Invalid CSR: malformed OID at DER byte 17"});
    }
    {
        // The outer length (below 256) written in two bytes with a leading zero.
        ASSERT_EQ(valid[1], 0x81);
        // The prefix 30 82 00 replaces 30 81, and the old length byte follows from valid, giving
        // 30 82 00 8e. The assertion above guards this splice: with a short-form header, the byte
        // at index 2 would not be a length.
        const base::Bytes non_minimal = cat({hex("308200"), base::Bytes(valid.begin() + 2, valid.end())});
        cases.push_back({"non-minimal length", non_minimal, "Invalid CSR: non-minimal length at DER byte 1"});
    }
    {
        Parts p;
        // The identifier takes bytes 14 to 18, which puts the tag 0x0e at 19.
        p.subject = hex("300b3109300706035504030e00");  // a value of universal tag 14
        cases.push_back({"unknown tag", p.der(), "Invalid CSR: unknown/unsupported ASN.1 DER tag: 0x0e at DER byte 19"});
    }
    {
        Parts p;
        base::Bytes oid = hex("0628");
        for (int i = 0; i < 40; ++i) oid.push_back(0x01);  // 40 content bytes: one too many
        // Every 0x01 is a complete arc, so the length is the only fault in this identifier. It is
        // reported at the tag, byte 14.
        p.subject = tlv(0x30, tlv(0x31, tlv(0x30, cat({oid, hex("0c00")}))));
        cases.push_back({"object identifier of 40 bytes", p.der(),
                         "Invalid CSR: incorrect length for OBJECT IDENTIFIER at DER byte 14"});
    }
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.der), c.text) << c.what;

    // 2^28 = 268435456 bytes. The size itself is the fault, so the text carries no byte offset,
    // unlike the cases above.
    base::Bytes huge(std::size_t{1} << 28, 0);
    EXPECT_EQ(decode_error(huge), "Invalid CSR: integer overflow");
}

// A request info holding these RDNs and attributes, signed by the P-256 test key: what a client
// would send, byte for byte.
base::Bytes signed_request(base::ByteView subject, base::ByteView attributes) {
    // Signs what it is given, even when the sets inside are out of order. A refusal then has to
    // come from the decoder and cannot be blamed on a bad signature.
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    Parts p;
    // Only the version is taken from the hand-made parts. The key's public_key_der() stands
    // directly where the SubjectPublicKeyInfo belongs, so for this key it has to be that complete
    // structure.
    const base::Bytes info = tlv(0x30, cat({p.version, base::Bytes(subject.begin(), subject.end()),
                                            key.public_key_der().value(),
                                            tlv(0xA0, base::Bytes(attributes.begin(), attributes.end()))}));
    const base::Bytes signature = key.sign(info).value();
    // The algorithm is ecdsa-with-SHA256, to match the P-256 key. The zero byte before the
    // signature says that the BIT STRING has no unused bits.
    return tlv(0x30, cat({info, hex("300a06082a8648ce3d040302"), tlv(0x03, cat({base::Bytes{0}, signature}))}));
}

base::Bytes attribute(const der::Oid& type, base::ByteView values) {
    // The values go into the SET as they come, neither sorted nor checked, so a caller can pass
    // several of them in the wrong order.
    return tlv(0x30, cat({type.encoding(), tlv(0x31, base::Bytes(values.begin(), values.end()))}));
}

// Only the bytes the client signed are taken: a SET OF out of DER order is refused, not sorted
// into bytes the client never signed.
TEST(CsrDecoding, SetsOfOutsideDerOrderAreRefused) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    // The initialiser is positional: subject, DNS names, addresses, challenge password,
    // unstructured name, unstructured address. With no names requested, just two attributes are
    // built.
    CsrParams params{SubjectName("order.example"), {}, {}, std::string("secret"), std::string("host"), std::nullopt};
    auto decoded = CertificationRequest::from_der(build_csr_der(params, key).value());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    ASSERT_EQ(decoded->info.attributes.size(), 2u);
    // Control for the cases below: the builder's own request with these attributes is in DER order
    // and its signature holds.
    EXPECT_TRUE(verify_csr_signature(decoded.value()).value());

    // Encoded elements compare byte by byte, so the length octet decides when the tags are equal.
    // This attribute starts with 30 15 and the next one with 30 13, which makes the shorter one
    // the first.
    const base::Bytes a = attribute(oids::challenge_password, tlv(0x0c, base::to_bytes("secret")));
    const base::Bytes b = attribute(oids::unstructured_name, tlv(0x16, base::to_bytes("host")));
    ASSERT_LT(b, a);  // DER order is b, a
    const base::Bytes cn = hex("300b06035504030c0474657374");
    // Starts with 30 0a against 30 0b for the common name, so organization sorts first in the RDN.
    const base::Bytes o = hex("300a060355040a0c034f7267");
    ASSERT_LT(o, cn);
    // 0c 03 sorts before 0c 04: again the length octet decides, before the text is looked at.
    const base::Bytes v1 = tlv(0x0c, base::to_bytes("one"));
    const base::Bytes v2 = tlv(0x0c, base::to_bytes("two!"));
    ASSERT_LT(v1, v2);
    const base::Bytes subject = hex("3000");
    struct Case {
        const char* what;
        base::Bytes der;
        base::Bytes late;  // the member found out of order
    } cases[] = {
        {"attributes", signed_request(subject, cat({a, b})), b},
        {"members of an RDN", signed_request(tlv(0x30, tlv(0x31, cat({cn, o}))), {}), o},
        {"values of an attribute", signed_request(subject, attribute(der::Oid::from_text("1.2.3.4").value(),
                                                                      cat({v2, v1}))),
         v1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected offset is searched for in the bytes, since the headers before the member
        // differ from case to case. The late member occurs once, after the one it should precede.
        const auto at = std::search(c.der.begin(), c.der.end(), c.late.begin(), c.late.end()) - c.der.begin();
        const std::string text = decode_error(c.der);
        // rfind with position 0 tests for a prefix. The name of the type between the prefix and
        // the rest of the text is left unchecked.
        EXPECT_EQ(text.rfind("Invalid CSR: ASN.1 ", 0), 0u) << text;
        EXPECT_NE(text.find(" not canonically encoded as DER at DER byte " + std::to_string(at)), std::string::npos)
            << text;
    }
    // The same members in DER order decode and verify.
    auto sorted = CertificationRequest::from_der(signed_request(tlv(0x30, tlv(0x31, cat({o, cn}))), cat({b, a})));
    // Shows that order was the only fault: the same attributes and RDN members, signed by the same
    // key, are accepted.
    ASSERT_TRUE(sorted.has_value()) << sorted.error().to_string();
    EXPECT_TRUE(verify_csr_signature(sorted.value()).value());
}

// Values of the universal types the reader knows are checked wherever they stand in a request,
// as they are in the request's own fields.
TEST(CsrDecoding, ValuesOfKnownTypesAreCheckedWhereverTheyStand) {
    const der::Oid private_type = der::Oid::from_text("1.3.6.1.4.1.32473.7").value();
    // Puts the value into an attribute whose type has no meaning to the reader, so a fault can be
    // found only by walking through the value itself.
    auto in_attribute = [&](base::Bytes value) {
        Parts p;
        p.attributes = tlv(0xA0, attribute(private_type, value));
        return p.der();
    };
    auto in_extension = [&](const der::Oid& type, base::Bytes value) {
        Parts p;
        // The value sits inside the extnValue OCTET STRING, so the reader has to open that string
        // and parse its contents to find a fault there.
        const base::Bytes extension = tlv(0x30, cat({type.encoding(), tlv(0x04, value)}));
        p.attributes = tlv(0xA0, attribute(oids::extension_request, tlv(0x30, extension)));
        return p.der();
    };
    auto with_signature_algorithm = [](base::Bytes algorithm) {
        Parts p;
        // The signature stays as it was and no longer fits the algorithm, which does not matter as
        // decoding does not verify it.
        p.algorithm = algorithm;
        return p.der();
    };
    // RSASSA-PSS parameters { [2] saltLength }, around the given INTEGER.
    auto pss = [](base::Bytes salt) {
        // [2] is an explicit tag, so the INTEGER keeps its own header inside: a2 03 02 01 20 for a
        // salt of 32 bytes.
        return tlv(0x30, cat({hex("06092a864886f70d01010a"), tlv(0x30, tlv(0xA2, salt))}));
    };
    Parts null_params;
    // The algorithm grows by a NULL that wrongly has one content byte, 05 01 ff. The lengths
    // around it are adjusted to match (0x2d and 0x08), so this NULL is the only fault.
    null_params.spki = cat({hex("302d300806032b65700501ff032100"), base::Bytes(32, 0x11)});
    Parts at_sign;
    // A surname, which the system does not read: any type may stand there, but well-formed.
    at_sign.subject = tlv(0x30, tlv(0x31, tlv(0x30, cat({hex("0603550404"), tlv(0x13, base::to_bytes("a@b."))}))));
    struct Case {
        const char* what;
        base::Bytes der;
        // The bytes also show which offset each kind of fault uses: a padded INTEGER starts at its
        // first content byte (00 01), a NULL with content at its tag (05 01), and a bad character
        // at the character itself (40 is the at sign).
        base::Bytes fault;        // bytes that start where the fault is reported
        std::string description;
    } cases[] = {
        {"padded INTEGER in an attribute", in_attribute(tlv(0x30, hex("02020001"))), hex("0001"),
         "ASN.1 INTEGER not canonically encoded as DER"},
        {"NULL with content in an attribute", in_attribute(hex("050100")), hex("050100"), "incorrect length for NULL"},
        {"bad OID in an attribute", in_attribute(tlv(0x31, hex("06022a80"))), hex("80"), "malformed OID"},
        {"eight unused bits in an attribute", in_attribute(hex("03020800")), hex("0800"),
         "malformed ASN.1 DER value for BIT STRING"},
        {"padded saltLength in the PSS parameters", with_signature_algorithm(pss(hex("02020020"))), hex("0020"),
         "ASN.1 INTEGER not canonically encoded as DER"},
        {"NULL with content as key parameters", null_params.der(), hex("0501ff"), "incorrect length for NULL"},
        {"PrintableString outside its set in the subject", at_sign.der(), hex("4062"),
         "malformed ASN.1 DER value for PrintableString"},
        {"eight unused bits in a requested keyUsage", in_extension(oids::key_usage, hex("03020800")), hex("0800"),
         "malformed ASN.1 DER value for BIT STRING"},
        {"two values in one extnValue", in_extension(der::Oid::from_text("1.2.3.4").value(), hex("05000500")),
         hex("0500"), "trailing data at end of DER message: decoded 2 bytes, 2 bytes remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last occurrence: the fault lies after the bytes that decode.
        const auto at = std::find_end(c.der.begin(), c.der.end(), c.fault.begin(), c.fault.end()) - c.der.begin();
        // The last occurrence matters for the two values in one extnValue, 05 00 05 00: the first
        // NULL decodes and the second is the trailing data, two bytes further on. A search from
        // the front would find the first.
        EXPECT_EQ(decode_error(c.der), "Invalid CSR: " + c.description + " at DER byte " + std::to_string(at));
    }
    // Well-formed values of any type stand in an attribute of a type the system does not know.
    EXPECT_TRUE(CertificationRequest::from_der(in_attribute(tlv(0x30, hex("0201ff050006032a0304030200ff")))).has_value());
    // The same salt length of 32 as in the refused case, now in its shortest form, 02 01 20
    // instead of 02 02 00 20.
    EXPECT_TRUE(CertificationRequest::from_der(with_signature_algorithm(pss(hex("020120")))).has_value());
}

TEST(CsrNames, CommonNameIsTheFirstOneDecodedAsText) {
    // Calls decode_name directly rather than decoding a request, so the stricter checks on a
    // request's subject do not apply to these names.
    auto name_of = [](std::initializer_list<base::Bytes> rdns) {
        base::Bytes seq;
        for (const auto& r : rdns) base::append(seq, r);
        return decode_name(tlv(0x30, seq)).value();
    };
    // An RDN with one attribute. The tag is a parameter so that the same text can be given as
    // different string types.
    auto rdn = [](const der::Oid& type, std::uint8_t tag, base::Bytes value) {
        return tlv(0x31, tlv(0x30, cat({type.encoding(), tlv(tag, value)})));
    };
    auto cn = [&](std::uint8_t tag, std::string_view text) { return rdn(oids::common_name, tag, base::to_bytes(text)); };
    const base::Bytes org = rdn(oids::organization, 0x0c, base::to_bytes("Org"));
    // The expected text is UTF-8 whatever the source type. BMPString takes two bytes for a
    // character, so 0061 002e 0062 is "a.b"; UniversalString takes four, so 0001f600 becomes f0 9f
    // 98 80. The TeletexString byte e9 is read as Latin-1 and becomes c3 a9.
    struct Case {
        const char* what;
        DistinguishedName name;
        std::string expected;
    } cases[] = {
        {"UTF8String", name_of({org, cn(0x0c, "caf\xc3\xa9.example")}), "caf\xc3\xa9.example"},
        {"two common names", name_of({cn(0x13, "first.example"), cn(0x13, "second.example")}), "first.example"},
        {"no common name", name_of({org}), ""},
        {"BMPString", name_of({rdn(oids::common_name, 0x1e, hex("0061002e0062"))}), "a.b"},
        {"UniversalString", name_of({rdn(oids::common_name, 0x1c, hex("00000061" "0000002e" "0001f600"))}),
         "a.\xf0\x9f\x98\x80"},
        // In a name read as it is (a certificate's), values outside their string type's set keep
        // their bytes: a check sees what a lenient peer would read. Requests refuse them.
        {"PrintableString with an at sign", name_of({cn(0x13, "a@b.example")}), "a@b.example"},
        {"PrintableString with an underscore", name_of({cn(0x13, "a_b.example")}), "a_b.example"},
        {"IA5String", name_of({cn(0x16, "ia5.example")}), "ia5.example"},
        {"TeletexString", name_of({rdn(oids::common_name, 0x14, hex("e9"))}), "\xc3\xa9"},
        {"OCTET STRING", name_of({rdn(oids::common_name, 0x04, base::to_bytes("evil.example"))}), "evil.example"},
    };
    // A name without a common name gives an empty string here, not an error. The organization
    // before the common name in the first case shows that the attribute is found by type and not
    // by position.
    for (const auto& c : cases) EXPECT_EQ(subject_common_name(c.name), c.expected) << c.what;
}

// A request holding the given GeneralNames (contents of the SEQUENCE) in its subjectAltName.
base::Bytes request_with_san(base::ByteView general_names, bool critical = false) {
    // The critical flag is written only when true, as 01 01 ff. It defaults to FALSE, and DER does
    // not allow a default value to be spelled out.
    base::Bytes extension = tlv(0x30, cat({oids::subject_alt_name.encoding(), critical ? hex("0101ff") : base::Bytes{},
                                           tlv(0x04, tlv(0x30, general_names))}));
    // Two wrappers stand around the extension: the inner SEQUENCE is the list of extensions, the
    // SET holds the attribute's values.
    base::Bytes attribute = tlv(0x30, cat({oids::extension_request.encoding(), tlv(0x31, tlv(0x30, extension))}));
    Parts p;
    p.attributes = tlv(0xA0, attribute);
    return p.der();
}

// Names come back in request order with repeats kept, and other kinds of name are passed over. The
// list is empty both for a request without DNS names and for bytes that are no request, so it
// cannot tell these two apart.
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
    // 55 1d 11 is the content of the identifier 2.5.29.17. Three bytes plus 29 of filler keep the
    // key at 32, so the lengths stay right. The key stands before the attributes, so a plain byte
    // search for the identifier would stop here first.
    p.spki = cat({hex("302a300506032b6570032100"), hex("551d11"), base::Bytes(29, 0x30)});
    base::Bytes extension = tlv(0x30, cat({oids::subject_alt_name.encoding(), tlv(0x04, tlv(0x30, tlv(0x82, base::to_bytes("k.example"))))}));
    p.attributes = tlv(0xA0, tlv(0x30, cat({oids::extension_request.encoding(), tlv(0x31, tlv(0x30, extension))})));
    // Found by structure: the name comes from the extension and nothing from the key bytes.
    EXPECT_EQ(csr_san_dns_names(p.der()), (std::vector<std::string>{"k.example"}));
}

// Requested names that cannot be read make the whole request fail instead of being dropped, so a
// request is never handled as if it had asked for fewer names.
TEST(CsrNames, RequestedNamesThatCannotBeReadRefuseTheRequest) {
    struct Case {
        const char* what;
        // In turn: c3 a9 is a UTF-8 letter outside ASCII; an address of 5 octets is neither IPv4
        // (4) nor IPv6 (16); 82 05 61 announces five bytes and has one; 04 is the universal tag of
        // an OCTET STRING, where GeneralName uses context tags.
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
        // The error may be read only if there is one, and the expectation above does not stop the
        // test when decoding succeeds.
        if (!r.has_value()) {
            EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidCsr) << c.what;
        }
        // The helper that returns the names must agree with the decoder: nothing may come out of a
        // request that is refused.
        EXPECT_TRUE(csr_san_dns_names(c.der).empty()) << c.what;
    }
}

// Requests made by python-cryptography (testdata/peer_requests.py), by name; empty when the
// peer cannot run.
const std::map<std::string, base::Bytes>& peer_requests() {
    // Filled on first use and kept for the rest of the process, so the Python script runs once
    // however many tests ask for its requests. The map is allocated and never deleted, which
    // avoids any question of destruction order at exit.
    static const auto* requests = [] {
        auto* out = new std::map<std::string, base::Bytes>;
        // Standard error is passed through, not captured, so a Python failure shows in the test
        // log and cannot mix with the JSON.
        const auto made = base::testing::run_command(
            "/usr/bin/python3 " + std::string(DRELM_SOURCE_DIR) + "/core/cert/testdata/peer_requests.py",
            base::testing::Stderr::Inherited);
        // The last argument turns exceptions off. Output that is no JSON gives a discarded value,
        // for which is_object() is false, so the map stays empty.
        const auto json = nlohmann::json::parse(made.output, nullptr, false);
        if (made.ok() && json.is_object())
            for (const auto& [name, der] : json.items()) (*out)[name] = hex(der.get<std::string>());
        return out;
    }();
    return *requests;
}

base::Bytes peer_request(const std::string& name) {
    const auto& all = peer_requests();
    const auto it = all.find(name);
    // This check is what reveals a peer that did not run. The empty bytes returned for a missing
    // name are refused like any malformed request, so a test expecting a refusal would otherwise
    // pass without having tested it.
    EXPECT_NE(it, all.end()) << "python-cryptography made no request " << name;
    return it == all.end() ? base::Bytes{} : it->second;
}

// The subject attributes that become text must be well-formed strings, else their raw bytes
// would become the common name a policy checks and a certificate carries.
TEST(CsrNames, NamingAttributesMustBeWellFormedStrings) {
    auto with_subject = [](const der::Oid& type, std::uint8_t tag, base::Bytes value) {
        Parts p;
        // The lengths follow the value, but the headers stay at two bytes for the short values
        // used here, which the offsets below rely on.
        p.subject = tlv(0x30, tlv(0x31, tlv(0x30, cat({type.encoding(), tlv(tag, value)}))));
        return p.der();
    };
    // The value sits at offset 19 of these requests (14 plus the OID's 5 bytes): outer 3, info 2,
    // version 3, Name 2, SET 2 and SEQUENCE 2 bytes before the OID.
    struct Refused {
        const char* what;
        base::Bytes der;
        // Empty where only the refusal counts, as for the peer's request, which has a key and
        // offsets of its own. Where the tag or the length is wrong, the fault is at 19. A bad
        // character is reported where it stands: in 61 c3 28 the content starts at 21 and the
        // broken sequence at 22. The domainComponent identifier takes 12 bytes, so its content
        // starts at 28.
        std::string text;
    } refused[] = {
        {"CN as OCTET STRING", with_subject(oids::common_name, 0x04, base::to_bytes("evil.example")),
         "naming attribute 2.5.4.3 holds OCTET STRING, not a string at DER byte 19"},
        {"CN as INTEGER", with_subject(oids::common_name, 0x02, hex("01")),
         "naming attribute 2.5.4.3 holds INTEGER, not a string at DER byte 19"},
        {"CN as NULL", with_subject(oids::common_name, 0x05, {}),
         "naming attribute 2.5.4.3 holds NULL, not a string at DER byte 19"},
        {"O as a SEQUENCE", with_subject(oids::organization, 0x30, {}),
         "naming attribute 2.5.4.10 holds SEQUENCE, not a string at DER byte 19"},
        {"CN of invalid UTF-8", with_subject(oids::common_name, 0x0c, hex("61c328")),
         "malformed ASN.1 DER value for UTF8String at DER byte 22"},
        {"CN as an odd-length BMPString", with_subject(oids::common_name, 0x1e, hex("006100")),
         "incorrect length for BMPString at DER byte 19"},
        {"CN as a UniversalString of a surrogate", with_subject(oids::common_name, 0x1c, hex("0000d800")),
         "malformed ASN.1 DER value for UniversalString at DER byte 21"},
        {"DC as an IA5String above 0x7F", with_subject(oids::domain_component, 0x16, hex("e9")),
         "malformed ASN.1 DER value for IA5String at DER byte 28"},
        {"CN from python-cryptography as OCTET STRING", peer_request("cn_octet_string"), ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Even without a text to compare, this call checks that the request is refused as
        // InvalidCsr.
        const std::string text = decode_error(c.der);
        if (!c.text.empty()) {
            EXPECT_EQ(text, "Invalid CSR: " + c.text);
        }
    }

    // Well-formed strings of every string type are read, UniversalString as UCS-4.
    struct Accepted {
        const char* what;
        base::Bytes der;
        std::string common_name;
    } accepted[] = {
        {"UniversalString", with_subject(oids::common_name, 0x1c, hex("00000061" "0001f600")), "a\xf0\x9f\x98\x80"},
        {"VisibleString", with_subject(oids::common_name, 0x1a, base::to_bytes("v.example")), "v.example"},
        {"NumericString", with_subject(oids::common_name, 0x12, base::to_bytes("12 34")), "12 34"},
        {"python UniversalString", peer_request("cn_universal_string"), "caf\xc3\xa9.\xf0\x9f\x98\x80.example"},
        {"python BMPString", peer_request("cn_bmp_string"), "caf\xc3\xa9.example"},
        {"python TeletexString", peer_request("cn_teletex_string"), "peer.example"},
        {"python VisibleString", peer_request("cn_visible_string"), "peer.example"},
        {"python IA5String", peer_request("cn_ia5_string"), "peer.example"},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.what);
        auto r = CertificationRequest::from_der(c.der);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        // Reads the name from the decoded request, so the text compared is what a user of the
        // decoder gets, not a second reading of the bytes.
        EXPECT_EQ(subject_common_name(r->info.subject), c.common_name);
    }
    // An attribute the system does not read may hold any well-formed value.
    EXPECT_TRUE(CertificationRequest::from_der(with_subject(der::Oid::from_text("2.5.4.45").value(), 0x03, hex("0080")))
                    .has_value());
}

// No dNSName that cannot name a host reaches a certificate: requests holding one are refused,
// and certificates are never written with one.
TEST(CsrNames, DnsNamesThatCannotNameAHostAreRefused) {
    struct Case {
        const char* what;
        // A std::string and not a C string, because the first name holds a NUL: the explicit
        // length 11 keeps all of "a\0b.example", where a plain literal would stop after the "a".
        // The DEL case splits its literal since the "b" would otherwise be taken as a further hex
        // digit.
        std::string name;
        std::string fault;
        const char* peer;  // the same name in a request made by python-cryptography
    } cases[] = {
        {"NUL", std::string("a\0b.example", 11), "dNSName with a blank or a control character", "dns_nul"},
        {"blank", "a b.example", "dNSName with a blank or a control character", "dns_blank"},
        {"tab", "a\tb.example", "dNSName with a blank or a control character", nullptr},
        {"DEL", "a\x7f" "b.example", "dNSName with a blank or a control character", nullptr},
        {"empty label", "a..b.example", "dNSName with an empty label", "dns_empty_label"},
        {"leading dot", ".a.example", "dNSName with an empty label", "dns_leading_dot"},
        {"trailing dot", "a.example.", "dNSName with an empty label", "dns_trailing_dot"},
        {"a dot alone", ".", "dNSName with an empty label", nullptr},
        {"empty", "", "empty dNSName", "dns_empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "ok.example" first: a good name beside a bad one does not let the request through.
        const base::Bytes ok = tlv(0x82, base::to_bytes("ok.example"));
        const base::Bytes der = request_with_san(cat({ok, tlv(0x82, base::to_bytes(c.name))}));
        // The good name takes 12 bytes, a two-byte header and ten characters. The bad one starts
        // right after it, and its tag is where the fault is reported.
        const auto at = std::search(der.begin(), der.end(), ok.begin(), ok.end()) - der.begin() + ok.size();
        EXPECT_EQ(decode_error(der), "Invalid CSR: " + c.fault + " at DER byte " + std::to_string(at));
        EXPECT_TRUE(csr_san_dns_names(der).empty());
        if (c.peer != nullptr) {
            const base::Bytes peer = peer_request(c.peer);
            // The peer's request has a different layout, so only the fault's wording is looked for
            // and not an offset.
            EXPECT_NE(decode_error(peer).find(c.fault), std::string::npos);
            EXPECT_TRUE(csr_san_dns_names(peer).empty());
        }
        // The same rule is checked in three places with one wording: this function on its own, the
        // decoder above and the encoder below. A change to the rule has to keep all three in step.
        EXPECT_EQ(dns_name_fault(c.name), std::optional<std::string_view>(c.fault));
        // The writing side refuses the whole list as well: a good name before the bad one does not
        // lead to partial output.
        auto written = encode_general_names(SubjectAltNames{}.add_dns_name("ok.example").add_dns_name(c.name));
        ASSERT_FALSE(written.has_value());
        // With no input bytes there is no offset to report, so the error names the choice instead;
        // [2] is the tag of dNSName, seen as 0x82 in the encoded form.
        EXPECT_EQ(written.error().description(), c.fault + " in GeneralName [2]");
    }
    // Names a policy may still refuse, but that hosts can be called, pass the floor.
    for (const char* name : {"a", "*.example", "xn--caf-dma.example", "_acme-challenge.example", "-.example"}) {
        SCOPED_TRACE(name);
        // No value means no fault. The wildcard, the underscore and the label that is just a
        // hyphen pass because this check looks only for blanks, control characters, empty labels
        // and empty names.
        EXPECT_EQ(dns_name_fault(name), std::nullopt);
        // A name that passes the check also has to survive decoding unchanged.
        EXPECT_EQ(csr_san_dns_names(request_with_san(tlv(0x82, base::to_bytes(name)))), std::vector<std::string>{name});
    }
}

// Every GeneralName form is decoded in full, or the request is refused: a name hidden in a
// form one reader skips could reach a CA that reads it.
TEST(CsrNames, EveryGeneralNameFormIsDecodedInFull) {
    const base::Bytes ok = tlv(0x82, base::to_bytes("ok.example"));
    // The identifier 1.3.6.1.4.1.311.20.2.3, where 82 37 is the arc 311 (2 * 128 + 55). It is the
    // type that an otherName must start with.
    const base::Bytes upn = hex("060a2b0601040182371402" "03");
    // Sixteen bytes in all, the number that the case with two Names reports both as decoded and as
    // remaining. A Name is a CHOICE, so [4] wraps the complete SEQUENCE and does not replace its
    // tag.
    const base::Bytes cn_dir = tlv(0x30, tlv(0x31, tlv(0x30, cat({hex("0603550403"), tlv(0x0c, base::to_bytes("dir"))}))));
    // The party name, tag [1], wraps a complete string with its own tag, because that string too
    // is a CHOICE of types.
    const base::Bytes party = tlv(0xA1, tlv(0x0c, base::to_bytes("party")));
    // ORAddress with every built-in standard attribute, a domain-defined attribute and an
    // extension attribute.
    const base::Bytes standard = tlv(0x30, cat({
        tlv(0x61, tlv(0x13, base::to_bytes("DE"))), tlv(0x62, tlv(0x13, base::to_bytes(" "))),
        tlv(0x80, base::to_bytes("123")), tlv(0x81, base::to_bytes("T1")), tlv(0xA2, tlv(0x12, base::to_bytes("7"))),
        tlv(0x83, base::to_bytes("Org")), tlv(0x84, base::to_bytes("42")),
        tlv(0xA5, cat({tlv(0x80, base::to_bytes("Doe")), tlv(0x81, base::to_bytes("Jo"))})),
        tlv(0xA6, tlv(0x13, base::to_bytes("Unit")))}));
    // The tag [3] takes the place of the address's own SEQUENCE tag, so the standard attributes
    // come first inside it. That is why a3 02 30 00 is an address with no attributes, while a3 00
    // lacks a required part and is refused.
    const base::Bytes full_x400 = tlv(0xA3, cat({standard,
        tlv(0x30, tlv(0x30, cat({tlv(0x13, base::to_bytes("t")), tlv(0x13, base::to_bytes("v"))}))),
        tlv(0x31, tlv(0x30, cat({hex("800101"), tlv(0xA1, tlv(0x13, base::to_bytes("x")))})))}));
    // One sample for each form other than dNSName, which is added to every request below, with a
    // second sample where a form has optional parts.
    struct Accepted {
        const char* what;
        base::Bytes name;
    } accepted[] = {
        {"otherName", tlv(0xA0, cat({upn, tlv(0xA0, tlv(0x0c, base::to_bytes("u@x")))}))},
        {"rfc822Name", tlv(0x81, base::to_bytes("u@x.example"))},
        {"x400Address of no attributes", hex("a3023000")},
        {"x400Address of every part", full_x400},
        {"directoryName", tlv(0xA4, cn_dir)},
        {"ediPartyName", tlv(0xA5, party)},
        {"ediPartyName with a name assigner", tlv(0xA5, cat({tlv(0xA0, tlv(0x13, base::to_bytes("as"))), party}))},
        {"URI", tlv(0x86, base::to_bytes("https://x.example/"))},
        {"iPAddress of 16 octets", cat({hex("8710"), base::Bytes(16, 0x20)})},
        {"registeredID", hex("88032a0304")},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.what);
        // The other form stands first, so the dNSName after it is found only if the reader takes
        // exactly the bytes of that form.
        const base::Bytes der = request_with_san(cat({c.name, ok}));
        auto r = CertificationRequest::from_der(der);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(csr_san_dns_names(der), std::vector<std::string>{"ok.example"});
    }

    struct Refused {
        const char* what;
        base::Bytes name;
        // The text without its offset. "Expected 1, actual 0" means that the contents ended where
        // one more element had to start. Cases that differ only in 0x80 against 0xa0 show that the
        // constructed bit of the tag is checked as well as its number.
        std::string description;
    } refused[] = {
        {"otherName in primitive form", hex("8000"), "malformed ASN.1 DER value for CONTEXT-SPECIFIC [0] (primitive)"},
        {"otherName without a value", tlv(0xA0, upn), "ASN.1 DER message is incomplete: expected 1, actual 0"},
        {"otherName with an empty value", tlv(0xA0, cat({upn, hex("a000")})),
         "malformed ASN.1 DER value for CONTEXT-SPECIFIC [0] (constructed)"},
        {"otherName with two values", tlv(0xA0, cat({upn, tlv(0xA0, hex("0c01610c0162"))})),
         "trailing data at end of DER message: decoded 3 bytes, 3 bytes remaining"},
        {"otherName with an IMPLICIT value", tlv(0xA0, cat({upn, hex("800161")})),
         "unexpected ASN.1 DER tag: expected CONTEXT-SPECIFIC [0] (constructed), got CONTEXT-SPECIFIC [0] (primitive)"},
        {"otherName of a padded INTEGER", tlv(0xA0, cat({upn, tlv(0xA0, hex("02020001"))})),
         "ASN.1 INTEGER not canonically encoded as DER"},
        {"otherName without its type", tlv(0xA0, tlv(0xA0, hex("0500"))),
         "unexpected ASN.1 DER tag: expected OBJECT IDENTIFIER, got CONTEXT-SPECIFIC [0] (constructed)"},
        {"empty x400Address", hex("a300"), "malformed ASN.1 DER value for CONTEXT-SPECIFIC [3] (constructed)"},
        {"x400Address with an IA5String country", tlv(0xA3, tlv(0x30, tlv(0x61, tlv(0x16, base::to_bytes("DE"))))),
         "unexpected ASN.1 DER tag: got IA5String"},
        {"x400Address with an element after it", tlv(0xA3, cat({hex("3000"), hex("020100")})),
         "trailing data at end of DER message: decoded 2 bytes, 3 bytes remaining"},
        {"empty directoryName", hex("a400"), "malformed ASN.1 DER value for CONTEXT-SPECIFIC [4] (constructed)"},
        {"directoryName of an empty Name", hex("a4023000"),
         "malformed ASN.1 DER value for CONTEXT-SPECIFIC [4] (constructed)"},
        {"directoryName in primitive form", hex("8400"), "malformed ASN.1 DER value for CONTEXT-SPECIFIC [4] (primitive)"},
        {"directoryName with an OCTET STRING common name",
         tlv(0xA4, tlv(0x30, tlv(0x31, tlv(0x30, cat({hex("0603550403"), tlv(0x04, base::to_bytes("dir"))}))))),
         "naming attribute 2.5.4.3 holds OCTET STRING, not a string"},
        {"directoryName with two Names", tlv(0xA4, cat({cn_dir, cn_dir})),
         "trailing data at end of DER message: decoded 16 bytes, 16 bytes remaining"},
        {"empty ediPartyName", hex("a500"), "malformed ASN.1 DER value for CONTEXT-SPECIFIC [5] (constructed)"},
        {"ediPartyName without its party", tlv(0xA5, tlv(0xA0, tlv(0x13, base::to_bytes("as")))),
         "ASN.1 DER message is incomplete: expected 1, actual 0"},
        {"ediPartyName of an IA5String", tlv(0xA5, tlv(0xA1, tlv(0x16, base::to_bytes("p")))),
         "unexpected ASN.1 DER tag: got IA5String"},
        {"registeredID of a malformed OID", hex("88022a80"), "malformed OID"},
        {"empty registeredID", hex("8800"), "incorrect length for OBJECT IDENTIFIER"},
        {"dNSName in constructed form", hex("a200"), "malformed ASN.1 DER value for CONTEXT-SPECIFIC [2] (constructed)"},
        {"tag [9]", hex("8900"), "unexpected ASN.1 DER tag: got CONTEXT-SPECIFIC [9] (primitive)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // The good dNSName first: it does not come out of a request that is refused.
        const base::Bytes der = request_with_san(cat({ok, c.name}));
        const std::string text = decode_error(der);
        // Compares the start of the text up to the offset. The number after it is not checked, as
        // it differs with the place of the fault inside each form.
        EXPECT_EQ(text.rfind("Invalid CSR: " + c.description + " at DER byte ", 0), 0u) << text;
        EXPECT_TRUE(csr_san_dns_names(der).empty());
    }

    // A request made by python-cryptography with every form it writes decodes and verifies;
    // the same peer's malformed otherName values and empty directoryName are refused.
    const base::Bytes every_form = peer_request("every_form");
    auto r = CertificationRequest::from_der(every_form);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The peer signed this request itself, so a valid signature shows that its info bytes came
    // through decoding unchanged.
    EXPECT_TRUE(verify_csr_signature(r.value()).value());
    EXPECT_EQ(csr_san_dns_names(every_form), (std::vector<std::string>{"peer.example", "*.peer.example"}));
    // The kinds of name that csr_san_dns_names leaves out are read here, each in its own list.
    const SubjectAltNames names = r->requested_subject_alt_names();
    EXPECT_EQ(names.email_addresses, std::vector<std::string>{"user@peer.example"});
    EXPECT_EQ(names.uris, std::vector<std::string>{"https://peer.example/"});
    EXPECT_EQ(names.ip_addresses, (std::vector<IpAddress>{*IpAddress::parse("192.0.2.1"), *IpAddress::parse("2001:db8::1")}));
    for (const char* name : {"other_name_padded_integer", "other_name_null_with_content", "directory_name_empty"}) {
        SCOPED_TRACE(name);
        const base::Bytes der = peer_request(name);
        // The result is dropped on purpose: the call itself checks that the request is refused,
        // and the peer's exact offsets are of no interest.
        decode_error(der);
        EXPECT_TRUE(csr_san_dns_names(der).empty());
    }
}

// A request with these two or fewer attributes (members of the [0] SET OF), put into DER order.
base::Bytes request_with_attributes(std::vector<base::Bytes> attributes) {
    // Without the swap, a case could be refused for its order and hide the fault it was written
    // for. Only a pair is sorted, so a longer list would keep the order it was given.
    if (attributes.size() == 2 && attributes[1] < attributes[0]) std::swap(attributes[0], attributes[1]);
    Parts p;
    base::Bytes all;
    for (const auto& a : attributes) base::append(all, a);
    p.attributes = tlv(0xA0, all);
    return p.der();
}

// Extensions holding a subjectAltName of these dNSNames.
base::Bytes san_extensions(std::initializer_list<std::string_view> dns_names) {
    base::Bytes names;
    for (auto n : dns_names) base::append(names, tlv(0x82, base::to_bytes(n)));
    // The inner SEQUENCE is the single extension and the outer one the list around it. The result
    // can be used as the value of either extension request attribute.
    return tlv(0x30, tlv(0x30, cat({oids::subject_alt_name.encoding(), tlv(0x04, tlv(0x30, names))})));
}

// Windows clients ask for extensions with Microsoft's attribute, which AD CS honours and OpenSSL
// lists: its names are the request's names, and it cannot say something else than
// extensionRequest.
TEST(CsrNames, MicrosoftExtensionRequestIsReadLikeExtensionRequest) {
    // The two helpers differ only in the attribute type, so a pair made from the same extensions
    // carries the same value bytes.
    auto pkcs9 = [](base::Bytes extensions) { return attribute(oids::extension_request, extensions); };
    auto microsoft = [](base::Bytes extensions) { return attribute(oids::ms_extension_request, extensions); };
    struct Case {
        const char* what;
        base::Bytes der;
        // Two attributes are accepted only when they agree. An empty list of extensions beside a
        // real one counts as a difference, and so does a repeated Microsoft attribute with another
        // name.
        std::vector<std::string> names;  // empty: refused
    } cases[] = {
        {"Microsoft attribute alone", request_with_attributes({microsoft(san_extensions({"ms.example"}))}),
         {"ms.example"}},
        {"both, the same", request_with_attributes({pkcs9(san_extensions({"same.example"})),
                                                    microsoft(san_extensions({"same.example"}))}),
         {"same.example"}},
        {"both, different", request_with_attributes({pkcs9(san_extensions({"a.example"})),
                                                     microsoft(san_extensions({"b.example"}))}),
         {}},
        {"both, one without names", request_with_attributes({pkcs9(san_extensions({"a.example"})),
                                                             microsoft(hex("3000"))}),
         {}},
        {"Microsoft attribute twice", request_with_attributes({microsoft(san_extensions({"a.example"})),
                                                              microsoft(san_extensions({"b.example"}))}),
         {}},
        {"Microsoft attribute with a name below the floor", request_with_attributes({microsoft(san_extensions({"a..b"}))}),
         {}},
        {"Microsoft attribute that is no Extensions", request_with_attributes({microsoft(hex("0500"))}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(csr_san_dns_names(c.der), c.names);
        if (c.names.empty()) {
            // An empty name list alone could also mean a request without names, so this call makes
            // sure that the request was refused.
            decode_error(c.der);
            continue;
        }
        auto r = CertificationRequest::from_der(c.der);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        // When both attributes say the same, the extension counts once and not twice.
        ASSERT_EQ(r->requested_extensions().size(), 1u);
        // OpenSSL reads the same names out of the same request.
        ScratchDir dir;
        // OpenSSL reads a file, so the request goes through a scratch directory made anew for each
        // case.
        dir.write("r.der", c.der);
        auto text = run_command("openssl req -inform DER -in " + dir.path("r.der") + " -noout -text");
        // Looking for the first name is enough here, as the accepted cases ask for one name each.
        EXPECT_NE(text.output.find("DNS:" + c.names.front()), std::string::npos) << text.output;
    }
    // Taken by position: index 2 is the case "both, different". A case inserted before it would
    // shift the index and test another request.
    const auto& differ = cases[2].der;
    const std::string text = decode_error(differ);
    EXPECT_EQ(text.rfind("Invalid CSR: extensionRequest and the Microsoft extension request (1.3.6.1.4.1.311.2.1.14) "
                         "ask for different extensions at DER byte ", 0), 0u) << text;
}

// Requests made by the openssl CLI decode, verify and give back their names.
TEST(CsrPeers, OpensslRequestsDecodeAndVerify) {
    // Key and signature options are kept apart because they vary independently: the first two
    // cases use the same kind of RSA key with different signature padding, while the third has a
    // key that is itself of type RSA-PSS.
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
        // -nodes leaves the private key unencrypted, so openssl does not stop to ask for a
        // passphrase. The address is placed between the two DNS names to show that it does not end
        // or reorder the list of names.
        auto made = run_command("openssl req -new -nodes " + c.key_options + " " + c.sign_options + " -keyout " +
                                dir.path("k.pem") + " -subj '/O=Peer/CN=peer.example' "
                                "-addext 'subjectAltName=DNS:peer.example,IP:192.0.2.7,DNS:www.peer.example' "
                                "-outform DER -out " + dir.path("r.der"));
        // Stops here if openssl failed, and prints its output, since there would be no request
        // file to read below.
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        const base::Bytes der = dir.read("r.der");
        auto r = CertificationRequest::from_der(der);
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
        auto ok = verify_csr_signature(r.value());
        // Verification has two layers: an error means that the check could not be carried out,
        // while a value of false means that the signature does not match. Both are tested, in that
        // order.
        ASSERT_TRUE(ok.has_value()) << c.what << ": " << ok.error().to_string();
        EXPECT_TRUE(ok.value()) << c.what;
        EXPECT_EQ(subject_common_name(r->info.subject), "peer.example") << c.what;
        EXPECT_EQ(csr_san_dns_names(der), (std::vector<std::string>{"peer.example", "www.peer.example"})) << c.what;
        EXPECT_EQ(r->requested_subject_alt_names().ip_addresses, std::vector<IpAddress>{*IpAddress::parse("192.0.2.7")});

        // Every proper prefix is refused, never read as a shorter request.
        for (std::size_t n = 0; n < der.size(); ++n) {
            // Starts at n = 0, so empty input is covered too. The first prefix that is accepted
            // ends the test, with its length in the message.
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
        // The first "peer.example" in the request is the common name, as the subject comes before
        // the attributes. It becomes "beer.example", still a well-formed string of the same
        // length, so decoding succeeds and the signature is left to catch the change.
        ASSERT_TRUE(t.has_value());
        // The result must be false and not an error: the key and the signature are still readable,
        // but the signed bytes have changed.
        EXPECT_FALSE(verify_csr_signature(t.value()).value()) << c.what;
    }
}

}  // namespace
}  // namespace drelm::core::cert
