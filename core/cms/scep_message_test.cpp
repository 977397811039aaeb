/*
 * Checks the SCEP attribute helpers, the error texts, the PKIOperation reader, the signer check
 * and the CertRep builder. Requests start as a TestPkiMessage, usually the valid one from
 * signed_by with a field changed, and are encoded by build_test_pki_message before being read.
 * Replies from build_cert_rep are read by OpenSSL and, on success, by the strict reader as well.
 * The parties are function-local statics, created on first use and shared by the tests through
 * const references.
 */
#include "core/cms/scep_message.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/cms.h>
#include <openssl/x509.h>

#include "core/algo/key_pair.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/csr.hpp"
#include "core/cms/certs_only_pkcs7.hpp"
#include "core/cms/scep_cert_rep.hpp"
#include "core/cms/scep_signer_check.hpp"
#include "core/cms/testing/scep_test_message.hpp"
#include "core/der/reader.hpp"
#include "base/encoding.hpp"
#include <cstring>
#include <map>

namespace drelm::core::cms {
namespace {

using algo::AlgorithmId;
using algo::KeyPair;
using testing::build_test_pki_message;
using testing::TestPkiMessage;

// One identity: a key pair, a certificate signed with that same key, and a request for it.
// Messages built by signed_by point at the key and the certificate, so a Party must outlive them.
struct Party {
    std::unique_ptr<KeyPair> key;
    cert::Certificate certificate;
    base::Bytes csr;
};

Party make_party(AlgorithmId algorithm, const std::string& name) {
    Party p;
    p.key = KeyPair::generate(algorithm).value();
    cert::SubjectName subject;
    subject.common_name = name;
    cert::CertificateBuilder builder(subject, p.key->public_key_der().value(), algorithm);
    p.certificate = builder.sign_with_key(*p.key).value();
    cert::CsrParams params{subject};
    // A dot marks the name as a host name: "device.example.com" gets a DNS name in its request,
    // "DRELM SCEP RA" gets none.
    if (name.find(".") != std::string::npos) params.dns_names = {name};
    params.challenge_password = "pw";
    p.csr = cert::build_csr_der(params, *p.key).value();
    return p;
}

// The static lives until the program ends, which keeps the pointers taken by signed_by valid.
const Party& device() {
    static const Party p = make_party(AlgorithmId::EcdsaP256, "device.example.com");
    return p;
}
// Serves in two roles: the wrong signer in the signer check, and the CA certificate beside the
// issued one in the CertRep tests.
const Party& stranger() {
    static const Party p = make_party(AlgorithmId::EcdsaP256, "stranger.example.com");
    return p;
}
// Used by the CertRep tests alone, so a run filtered to other tests never generates the RSA-4096
// key.
const Party& ra() {
    static const Party p = make_party(AlgorithmId::Rsa4096, "DRELM SCEP RA");
    return p;
}

// The texts must fit the PrintableString alphabet, because value() is taken without a check. Use
// attribute_with_values for others, such as "job_17".
std::vector<base::Bytes> scep_fields(std::string_view tid, base::ByteView nonce, std::string_view type = "19") {
    return {printable_string_attribute(scep_oid::transaction_id, tid).value(),
            octet_string_attribute(scep_oid::sender_nonce, nonce).value(),
            printable_string_attribute(scep_oid::message_type, type).value()};
}

// The baseline that other cases alter. Signer and content are separate arguments so that a message
// can carry a request for a key other than the signer's.
TestPkiMessage signed_by(const Party& signer, const base::Bytes& content) {
    TestPkiMessage m;
    m.content = content;
    m.scep_attributes = scep_fields("T-1", base::Bytes{1, 2, 3, 4});
    m.signer_certificate = &signer.certificate;
    m.signer_key = signer.key.get();
    return m;
}

// Writes an attribute with the given tags and number of values, without the alphabet check of
// printable_string_attribute. It can therefore form input which that writer refuses.
base::Bytes attribute_with_values(const der::Oid& type, const std::vector<std::pair<der::Tag, std::string>>& values) {
    der::Writer w;
    w.sequence([&](der::Writer& w) {
        w.oid(type);
        w.set_of([&](der::Writer& w) {
            for (const auto& [tag, text] : values) w.primitive(tag, base::as_bytes(text));
        });
    });
    return std::move(w).finish().value();
}

// ---- attributes ----

TEST(ScepAttributes, MessageTypesAreExactTexts) {
    // "019", "19 " and " 19" show that the text is neither converted to a number nor trimmed. The
    // last entry is U+FFFD in UTF-8, the character the lenient reader puts in place of an invalid
    // byte.
    const std::pair<std::string_view, std::optional<ScepMessageType>> cases[] = {
        {"3", ScepMessageType::CertRep}, {"19", ScepMessageType::PKCSReq}, {"21", ScepMessageType::GetCert},
        {"22", ScepMessageType::GetCRL}, {"17", std::nullopt}, {"20", std::nullopt}, {"019", std::nullopt},
        {"19 ", std::nullopt}, {" 19", std::nullopt}, {"", std::nullopt}, {"\xEF\xBF\xBD", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_message_type(text), expected) << text;
}

TEST(ScepAttributes, PrintableStringIsWrittenWithOneValueAndItsAlphabetEnforced) {
    const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?";
    // 26 capitals, 26 small letters, 10 digits and 12 others, counting the space, make 74. The
    // check guards the literal against a lost character.
    ASSERT_EQ(all.size(), 74u);
    for (std::string_view ok : {std::string_view("0"), std::string_view("2"), std::string_view(""), std::string_view(all)}) {
        auto attr = printable_string_attribute(scep_oid::transaction_id, ok);
        ASSERT_TRUE(attr) << ok;
        der::Reader r(*attr);
        der::Reader seq = r.read_sequence().value();
        EXPECT_EQ(seq.read_oid().value(), scep_oid::transaction_id);
        auto values = seq.read_set_of(der::SetOrder::Strict).value();
        // The empty text must also give one value, of zero length, and not an empty set.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].tag, der::tag::printable_string);
        EXPECT_EQ(base::as_text(values[0].contents()), ok);
    }
    // Each text is spoilt by a single character outside the alphabet; in the last it is a letter
    // of two UTF-8 bytes.
    for (std::string_view bad : {"job_17", "a*b", "x&y", "hi!", "tab\t", "caf\xC3\xA9"}) {
        auto attr = printable_string_attribute(scep_oid::transaction_id, bad);
        ASSERT_FALSE(attr) << bad;
        EXPECT_EQ(attr.error().kind(), ScepError::Kind::InvalidCms);
        EXPECT_TRUE(attr.error().to_string().starts_with("invalid CMS message: invalid PrintableString: "))
            << attr.error().to_string();
    }
    auto empty = octet_string_attribute(scep_oid::sender_nonce, {}).value();
    // The last 8 hex digits are 4 bytes: 31 02 opens a SET of two bytes, and 04 00 is an empty
    // OCTET STRING. An empty nonce is thus written as a value that is present.
    EXPECT_EQ(base::hex_encode(empty).substr(base::hex_encode(empty).size() - 8), "31020400");
}

TEST(ScepAttributes, ReadersTakeTheFirstValueOfTheFirstAttributeThatHasOneWhateverItsTag) {
    AttributeList list = {
        {scep_oid::transaction_id, {}},
        {scep_oid::transaction_id, {{der::tag::utf8_string, base::Bytes{'T', '1'}}, {der::tag::utf8_string, base::Bytes{'B'}}}},
        {scep_oid::message_type, {{der::tag::ia5_string, base::Bytes{0xFF, '9'}}}},
        {scep_oid::sender_nonce, {{der::tag::utf8_string, base::Bytes{}}}},
    };
    // The first transactionID has no value and is passed over; the second gives its first value,
    // "T1", and "B" is ignored.
    EXPECT_EQ(get_string_attribute(list, scep_oid::transaction_id), "T1");
    // The byte FF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD. The literal is split
    // because "\xBD9" would be read as one longer hex escape.
    EXPECT_EQ(get_string_attribute(list, scep_oid::message_type), "\xEF\xBF\xBD" "9");
    EXPECT_EQ(get_string_attribute(list, scep_oid::pki_status), std::nullopt);
    // A nonce that is present but empty differs from an absent one here; read_pki_message then
    // turns both into empty bytes.
    EXPECT_EQ(get_sender_nonce(list), base::Bytes{});
    EXPECT_EQ(get_sender_nonce({}), std::nullopt);
}

TEST(ScepError, TextsAndTheDerConversion) {
    EXPECT_EQ(ScepError::http("x").to_string(), "HTTP error: x");
    EXPECT_EQ(ScepError::server_failure("badRequest").to_string(), "SCEP server returned failure: badRequest");
    EXPECT_EQ(ScepError::pending("T").to_string(), "certificate not yet issued (pending)");
    EXPECT_EQ(ScepError::configuration("c").to_string(), "configuration error: c");
    EXPECT_EQ(ScepError::crypto("k").to_string(), "crypto error: k");
    // The pair covers both forms of the conversion: an offset of 1 adds " at DER byte 1", and no
    // offset adds nothing.
    const der::DerError located(der::DerError::Kind::IndefiniteLength, 1, "indefinite length disallowed");
    EXPECT_EQ(ScepError::from_der_error(located).to_string(), "invalid CMS message: indefinite length disallowed at DER byte 1");
    const der::DerError unlocated(der::DerError::Kind::IntegerOverflow, std::nullopt, "integer overflow");
    EXPECT_EQ(ScepError::from_der_error(unlocated).to_string(), "invalid CMS message: integer overflow");
}

// ---- the PKIOperation reader ----

TEST(ScepPkiMessageReader, ReadsTheRequestAndTheFieldsOfTheFirstSigner) {
    TestPkiMessage m = signed_by(device(), device().csr);
    // 32 bytes, twice what the client sends, so the reader is seen to impose no length of 16.
    base::Bytes nonce(32, 0x5A);
    // "21" is chosen over "19" because PKCSReq is also the default: only another type proves that
    // the attribute was read.
    m.scep_attributes = scep_fields("abc-123", nonce, "21");
    auto message = read_pki_message(build_test_pki_message(m));
    ASSERT_TRUE(message) << message.error().to_string();
    EXPECT_EQ(message->content, device().csr);
    EXPECT_EQ(message->transaction_id, "abc-123");
    EXPECT_EQ(message->sender_nonce, nonce);
    EXPECT_EQ(message->message_type, ScepMessageType::GetCert);
    ASSERT_EQ(message->certificates.size(), 1u);
    EXPECT_EQ(message->certificates[0], device().certificate.der);
}

TEST(ScepPkiMessageReader, AbsentFieldsReadAsAnEmptyPkcsReq) {
    TestPkiMessage m = signed_by(device(), device().csr);
    // The underscore is outside the PrintableString alphabet, but the reader takes a UTF8String as
    // well and returns the ID unchanged. The nonce is left out, and "17" is a type that
    // parse_message_type does not know.
    m.scep_attributes = {attribute_with_values(scep_oid::transaction_id, {{der::tag::utf8_string, "job_17"}}),
                         attribute_with_values(scep_oid::message_type, {{der::tag::printable_string, "17"}})};
    auto message = read_pki_message(build_test_pki_message(m)).value();
    EXPECT_EQ(message.transaction_id, "job_17");
    EXPECT_EQ(message.message_type, ScepMessageType::PKCSReq);
    EXPECT_EQ(message.message_type_text, "17");
    EXPECT_TRUE(message.sender_nonce.empty());

    // The attributes are still set in m, but without a SignerInfo there is nothing to carry them.
    // The content must still be read.
    m.with_signer_info = false;
    auto unsigned_message = read_pki_message(build_test_pki_message(m)).value();
    EXPECT_EQ(unsigned_message.transaction_id, "");
    EXPECT_EQ(unsigned_message.message_type, ScepMessageType::PKCSReq);
    EXPECT_EQ(unsigned_message.content, device().csr);
}

base::Bytes hex(std::string_view h) { return base::hex_decode(h).value(); }

TEST(ScepPkiMessageReader, RefusesWhatIsNotOneStrictSignedData) {
    const base::Bytes good = build_test_pki_message(signed_by(device(), device().csr));
    base::Bytes trailing = good;
    trailing.push_back(0);
    // The same ContentInfo with an indefinite outer length.
    base::Bytes indefinite = {0x30, 0x80};
    // Only the outer header changes: the contents are copied as they are between 30 80 and the two
    // zero bytes that end an indefinite length. The result is valid BER but not DER.
    der::Reader r(good);
    auto outer = r.read_element().value();
    base::append(indefinite, outer.contents());
    indefinite.push_back(0);
    indefinite.push_back(0);
    // SignedData without eContent: the certs-only bundle of no certificates.
    const base::Bytes no_content = build_certs_only_pkcs7({}).value();
    // 30 0F opens a SEQUENCE of 15 bytes: 11 for the OID and 4 for a [0] around an empty SEQUENCE.
    // It is well-formed DER, so the refusal rests on the content type.
    const base::Bytes enveloped = hex("300F06092A864886F70D010703A0023000");

    // The texts are looked for anywhere in the message. The last two cases ask only for the
    // InvalidCms prefix: an empty body, and a SEQUENCE holding the INTEGER 1 where an OID must
    // stand.
    const std::pair<base::Bytes, std::string> cases[] = {
        {trailing, "trailing data"},
        {indefinite, "indefinite length"},
        {no_content, "invalid CMS message: no encapsulated content in PKCSReq"},
        {enveloped, "invalid CMS message: expected SignedData, got 1.2.840.113549.1.7.3"},
        {{}, "invalid CMS message: "},
        {hex("3003020101"), "invalid CMS message: "},
    };
    for (const auto& [body, expected] : cases) {
        auto message = read_pki_message(body);
        ASSERT_FALSE(message) << expected;
        EXPECT_EQ(message.error().kind(), ScepError::Kind::InvalidCms);
        EXPECT_NE(message.error().to_string().find(expected), std::string::npos) << message.error().to_string();
    }
}

// ---- who sent it ----

TEST(ScepSignerCheck, OnlyTheHolderOfTheRequestKeySignsAcceptably) {
    struct Case {
        const char* name;
        TestPkiMessage message;
        base::Bytes request;
        std::optional<std::string> expected_error;
    };
    // Each altered message starts from the valid one and changes one thing, so the expected error
    // can have only that cause.
    TestPkiMessage bad_signature = signed_by(device(), device().csr);
    bad_signature.spoil_signature = true;
    TestPkiMessage bad_digest = signed_by(device(), device().csr);
    bad_digest.spoil_digest = true;
    TestPkiMessage no_certificate = signed_by(device(), device().csr);
    no_certificate.with_certificate = false;
    TestPkiMessage no_signer = signed_by(device(), device().csr);
    no_signer.with_signer_info = false;
    // In "another key" the signature itself is good, made with the stranger's key. It fails only
    // because the request inside is for the device's key.
    const Case cases[] = {
        {"own key", signed_by(device(), device().csr), device().csr, std::nullopt},
        {"bad signature", bad_signature, device().csr, "crypto error: signature check failed: "},
        {"bad digest", bad_digest, device().csr, "crypto error: signature check failed: "},
        {"no certificate", no_certificate, device().csr, "crypto error: signature check failed: "},
        {"no signer", no_signer, device().csr, "invalid CMS message: no SignerInfo in request"},
        {"another key", signed_by(stranger(), device().csr), device().csr, "crypto error: signer key is not the request's key"},
    };
    for (const Case& c : cases) {
        const base::Bytes body = build_test_pki_message(c.message);
        // The reader accepts every case, even the spoilt ones, because it checks form only. The
        // refusals below therefore come from the signer check.
        ASSERT_TRUE(read_pki_message(body)) << c.name;
        const auto request = cert::CertificationRequest::from_der(c.request).value();
        // The request's whole SubjectPublicKeyInfo in DER, against which the signer's key is
        // compared.
        const auto spki = request.info.public_key_info.encoding().value();
        auto checked = verify_pki_message_signer(body, spki);
        if (!c.expected_error) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked) << c.name;
            // Only the start is compared, since a reason follows "signature check failed: ".
            EXPECT_TRUE(checked.error().to_string().starts_with(*c.expected_error)) << c.name << ": " << checked.error().to_string();
        }
    }
}

// ---- the CertRep ----

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};

// The reply as OpenSSL reads it, verified with the RA certificate; the signed attributes by type.
struct ReadReply {
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms;
    std::map<std::string, base::Bytes> attributes;  // dotted type -> content octets of the one value
    int attribute_count = 0;
};

ReadReply read_reply(const base::Bytes& der) {
    ReadReply out;
    // d2i_CMS_ContentInfo moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* p = der.data();
    out.cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(out.cms);
    // A FAILURE reply has no content: it verifies as a signature over the empty content.
    ASN1_OCTET_STRING** content = CMS_get0_content(out.cms.get());
    // CMS_verify needs detached content handed to it, here as zero bytes. When the reply holds its
    // content the pointer stays null and the embedded octets are used.
    BIO* empty = (content == nullptr || *content == nullptr) ? BIO_new_mem_buf("", 0) : nullptr;
    // The signature is checked with the certificate inside the reply, but no chain is built for
    // it, as there is no trust store. CMS_BINARY keeps the content from being treated as text.
    EXPECT_EQ(CMS_verify(out.cms.get(), nullptr, nullptr, empty, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);
    BIO_free(empty);
    // A get0 pointer still belongs to out.cms, so it is not freed here. Only the first signer is
    // looked at.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(out.cms.get()), 0);
    out.attribute_count = CMS_signed_get_attr_count(si);
    for (int i = 0; i < out.attribute_count; ++i) {
        X509_ATTRIBUTE* a = CMS_signed_get_attr(si, i);
        char oid[80];
        // The final 1 asks for the dotted form even where OpenSSL has a name for the type, so the
        // keys match the dotted literals in the tests.
        OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(a), 1);
        EXPECT_EQ(X509_ATTRIBUTE_count(a), 1) << oid;
        ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(a, 0);
        base::Bytes contents;
        // The contentType value is an OBJECT IDENTIFIER, which OpenSSL keeps as an object and not
        // as a string. It is stored as dotted text, so tests compare it with the bytes of that
        // text.
        if (v->type == V_ASN1_OBJECT) {
            char text[80];
            OBJ_obj2txt(text, sizeof text, v->value.object, 1);
            contents = base::Bytes(text, text + std::strlen(text));
        } else {
            contents.assign(v->value.asn1_string->data, v->value.asn1_string->data + v->value.asn1_string->length);
        }
        out.attributes[oid] = contents;
    }
    return out;
}

std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ScepCertRep, FailureCarriesSevenAttributesWithFailInfoEightAndOnlyTheRaCertificate) {
    const base::Bytes nonce = {9, 8, 7};
    const CertRepSigner signer{ra().certificate, *ra().key};
    auto rep = build_cert_rep({"T-1", nonce, PkiStatus::Failure, FailInfo::BadRequest, std::nullopt, std::nullopt}, signer);
    ASSERT_TRUE(rep) << rep.error().to_string();
    ReadReply reply = read_reply(*rep);
    // The seven are contentType, messageDigest, messageType, pkiStatus, transactionID, senderNonce
    // and recipientNonce; failInfo makes eight.
    EXPECT_EQ(reply.attribute_count, 8);
    EXPECT_EQ(reply.attributes["1.2.840.113549.1.9.3"], base::to_bytes("1.2.840.113549.1.7.1"));
    // SHA-256 of zero bytes, because a FAILURE reply has no content to digest.
    EXPECT_EQ(base::hex_encode(reply.attributes["1.2.840.113549.1.9.4"]),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(text_of(reply.attributes["2.16.840.1.113733.1.9.2"]), "3");
    EXPECT_EQ(text_of(reply.attributes["2.16.840.1.113733.1.9.3"]), "2");
    EXPECT_EQ(text_of(reply.attributes["2.16.840.1.113733.1.9.4"]), "2");
    EXPECT_EQ(text_of(reply.attributes["2.16.840.1.113733.1.9.7"]), "T-1");
    // The nonce passed in returns as recipientNonce, while the reply's own senderNonce, checked
    // next, is 16 bytes of its own.
    EXPECT_EQ(reply.attributes["2.16.840.1.113733.1.9.6"], nonce);
    EXPECT_EQ(reply.attributes["2.16.840.1.113733.1.9.5"].size(), 16u);
    EXPECT_EQ(reply.attributes.count("1.2.840.113549.1.9.5"), 0u);  // no signingTime
    // A get1 call gives the caller its own references, so the stack and its certificates must be
    // freed.
    STACK_OF(X509)* certs = CMS_get1_certs(reply.cms.get());
    EXPECT_EQ(sk_X509_num(certs), 1);
    sk_X509_pop_free(certs, X509_free);

    // Without failInfo the count falls from 8 to 7. The empty transaction ID and nonce are still
    // written as attributes, else it would be lower.
    auto without_fail_info = build_cert_rep({"", {}, PkiStatus::Failure, std::nullopt, std::nullopt, std::nullopt}, signer);
    EXPECT_EQ(read_reply(*without_fail_info).attribute_count, 7);
}

TEST(ScepCertRep, SuccessCarriesTheIssuedCertificateInsideAndBesideAndEverySetInDerOrder) {
    const CertRepSigner signer{ra().certificate, *ra().key};
    const base::Bytes issued = device().certificate.der;
    // This certificate did not issue the device's, so the test also shows that the builder does
    // not require the two to be related.
    const base::Bytes ca = stranger().certificate.der;
    auto rep = build_cert_rep({"T-2", base::Bytes(16, 1), PkiStatus::Success, std::nullopt, base::ByteView(issued), base::ByteView(ca)}, signer);
    ASSERT_TRUE(rep) << rep.error().to_string();
    ReadReply reply = read_reply(*rep);
    EXPECT_EQ(reply.attribute_count, 7);
    EXPECT_EQ(text_of(reply.attributes["2.16.840.1.113733.1.9.3"]), "0");
    EXPECT_EQ(reply.attributes["1.2.840.113549.1.9.3"], base::to_bytes("1.2.840.113549.1.7.2"));
    STACK_OF(X509)* certs = CMS_get1_certs(reply.cms.get());
    // The RA's, the issued and the CA certificate.
    EXPECT_EQ(sk_X509_num(certs), 3);
    sk_X509_pop_free(certs, X509_free);

    // Our strict reader, which refuses any SET OF out of DER order, reads the reply whole; the
    // content is the certs-only SignedData of the issued certificate.
    auto strict = read_pki_message(*rep);
    ASSERT_TRUE(strict) << strict.error().to_string();
    EXPECT_EQ(strict->transaction_id, "T-2");
    EXPECT_EQ(strict->content, build_certs_only_pkcs7({issued}).value());
    EXPECT_EQ(strict->certificates.size(), 3u);
    // The digest covers the content octets without the tag and length of their OCTET STRING, which
    // is just what the strict reader returns.
    EXPECT_EQ(reply.attributes["1.2.840.113549.1.9.4"], cert::sha256(strict->content));

    // Two replies from the same inputs differ in their senderNonce.
    auto again = build_cert_rep({"T-2", base::Bytes(16, 1), PkiStatus::Success, std::nullopt, base::ByteView(issued), base::ByteView(ca)}, signer);
    EXPECT_NE(read_reply(*again).attributes["2.16.840.1.113733.1.9.5"], reply.attributes["2.16.840.1.113733.1.9.5"]);

    // The CA certificate equal to the RA's, or empty, is not repeated.
    auto same = build_cert_rep({"", {}, PkiStatus::Success, std::nullopt, base::ByteView(issued), base::ByteView(ra().certificate.der)}, signer);
    // Two remain: the RA's, which also stands for the CA, and the issued one.
    EXPECT_EQ(read_pki_message(*same)->certificates.size(), 2u);
    // An empty view is a present optional, unlike nullopt, so the builder has to test for
    // emptiness as well.
    auto empty_ca = build_cert_rep({"", {}, PkiStatus::Success, std::nullopt, base::ByteView(issued), base::ByteView()}, signer);
    EXPECT_EQ(read_pki_message(*empty_ca)->certificates.size(), 2u);
}

TEST(ScepCertRep, RefusesWhatItCannotWrite) {
    const CertRepSigner signer{ra().certificate, *ra().key};
    const base::Bytes issued = device().certificate.der;
    auto missing = build_cert_rep({"T", {}, PkiStatus::Success, std::nullopt, std::nullopt, std::nullopt}, signer);
    EXPECT_EQ(missing.error().to_string(), "crypto error: missing issued cert");
    // The transaction ID goes into the reply whatever its status, so the underscore must stop both
    // kinds. The builder reports an error and does not alter the ID.
    for (PkiStatus status : {PkiStatus::Success, PkiStatus::Failure}) {
        auto underscore = build_cert_rep({"job_17", {}, status, std::nullopt, base::ByteView(issued), std::nullopt}, signer);
        ASSERT_FALSE(underscore);
        EXPECT_TRUE(underscore.error().to_string().starts_with("invalid CMS message: invalid PrintableString: "));
    }
    const base::Bytes not_a_certificate = {0x30, 0x00};
    // 30 00 is well-formed DER but no certificate. Issued bytes that cannot be used give
    // InvalidCms, whereas the absent certificate above gives a Crypto error.
    auto bad = build_cert_rep({"T", {}, PkiStatus::Success, std::nullopt, base::ByteView(not_a_certificate), std::nullopt}, signer);
    EXPECT_EQ(bad.error().kind(), ScepError::Kind::InvalidCms);
}

}  // namespace
}  // namespace drelm::core::cms
