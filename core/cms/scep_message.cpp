/*
 * Decodes a PKIOperation body from the outer ContentInfo down to its SignerInfos into fields that
 * own their bytes. read_pki_message validates the whole tree, then opens a Reader for each
 * structure it steps into and ends it with expect_end, so that leftover elements are refused. The
 * first failure leaves through DRELM_TRY, already turned into InvalidCms by der_step. The SCEP
 * fields are filled last, from the first SignerInfo. No signature is checked here.
 */
#include "core/cms/scep_message.hpp"

#include "core/der/reader.hpp"

namespace drelm::core::cms {
namespace {

using der::Element;
using der::Reader;
using der::SetOrder;
using der::Tag;

// Nesting deeper than any certificate or request the system reads is refused up front.
constexpr std::size_t kMaxDepth = 64;

// The DER steps of one read, each failure turned into the layer's error.
template <typename T>
base::Result<T, ScepError> der_step(base::Result<T, der::DerError> r) {
    if (!r) return base::Err(ScepError::from_der_error(r.error()));
    return std::move(r).value();
}
inline base::Result<void, ScepError> der_step(base::Result<void, der::DerError> r) {
    if (!r) return base::Err(ScepError::from_der_error(r.error()));
    return {};
}

// AlgorithmIdentifier: the OID, parameters (if any) not interpreted.
base::Result<der::Oid, ScepError> read_algorithm(Reader& r) {
    Reader alg = DRELM_TRY(der_step(r.read_sequence()));
    der::Oid oid = DRELM_TRY(der_step(alg.read_oid()));
    // At most one parameters element may follow the OID. It is read and dropped; a second one
    // fails at expect_end.
    if (!alg.empty()) (void)DRELM_TRY(der_step(alg.read_element()));
    DRELM_TRY_VOID(der_step(alg.expect_end()));
    return oid;
}

base::Result<CmsAttribute, ScepError> read_attribute(const Element& e) {
    if (e.tag != der::tag::sequence)
        return base::Err(ScepError::invalid_cms("attribute is not a SEQUENCE at DER byte " + std::to_string(e.offset)));
    Reader r = e.reader();
    CmsAttribute attribute;
    attribute.type = DRELM_TRY(der_step(r.read_oid()));
    // Strict order holds for the values too, so an attribute whose values are out of DER order
    // fails the whole message.
    std::vector<Element> values = DRELM_TRY(der_step(r.read_set_of(der::tag::set, SetOrder::Strict)));
    DRELM_TRY_VOID(der_step(r.expect_end()));
    for (const Element& v : values) {
        base::ByteView contents = v.contents();
        attribute.values.push_back({v.tag, base::Bytes(contents.begin(), contents.end())});
    }
    return attribute;
}

base::Result<SignerInfoFields, ScepError> read_signer_info(const Element& e) {
    if (e.tag != der::tag::sequence)
        return base::Err(ScepError::invalid_cms("SignerInfo is not a SEQUENCE at DER byte " + std::to_string(e.offset)));
    Reader r = e.reader();
    SignerInfoFields info;
    info.version = DRELM_TRY(der_step(r.read_u64()));
    const Element sid = DRELM_TRY(der_step(r.read_element()));
    // The signer identifier is a CHOICE in CMS, so the element is kept whole, tag included,
    // without deciding which form it has.
    info.sid.assign(sid.encoding.begin(), sid.encoding.end());
    info.digest_algorithm = DRELM_TRY(read_algorithm(r));
    constexpr Tag signed_attrs_tag = Tag::context(0, true);
    // When the attributes are absent, signed_attributes_der stays unset, and read_pki_message then
    // leaves the SCEP fields at their defaults.
    if (r.peek_is(signed_attrs_tag)) {
        const Element attrs = DRELM_TRY(der_step(r.read(signed_attrs_tag)));
        info.signed_attributes_der = base::Bytes(attrs.encoding.begin(), attrs.encoding.end());
        // A second reader over the same element, because read_set_of consumes the [0] tag itself.
        // Passing the element's offset keeps error positions counted from the start of the body.
        Reader set_reader(attrs.encoding, attrs.offset);
        std::vector<Element> members = DRELM_TRY(der_step(set_reader.read_set_of(signed_attrs_tag, SetOrder::Strict)));
        for (const Element& m : members) info.signed_attributes.push_back(DRELM_TRY(read_attribute(m)));
    }
    info.signature_algorithm = DRELM_TRY(read_algorithm(r));
    base::ByteView signature = DRELM_TRY(der_step(r.read_octet_string()));
    info.signature.assign(signature.begin(), signature.end());
    (void)DRELM_TRY(der_step(r.read_optional(Tag::context(1, true))));  // unsignedAttrs
    DRELM_TRY_VOID(der_step(r.expect_end()));
    return info;
}

}  // namespace

base::Result<ScepPkiMessage, ScepError> read_pki_message(base::ByteView body) {
    // Comes first so that a malformed value is refused even inside parts that are later kept or
    // skipped undecoded, such as certificates and unsigned attributes.
    DRELM_TRY_VOID(der_step(der::validate_tree(body, kMaxDepth)));
    Reader top = DRELM_TRY(der_step(Reader::open(body)));
    Reader content_info = DRELM_TRY(der_step(top.read_sequence()));
    DRELM_TRY_VOID(der_step(top.expect_end()));
    const der::Oid content_type = DRELM_TRY(der_step(content_info.read_oid()));
    if (content_type != scep_oid::id_signed_data)
        return base::Err(ScepError::invalid_cms("expected SignedData, got " + content_type.to_string()));
    Reader explicit_content = DRELM_TRY(der_step(content_info.read_explicit(0)));
    DRELM_TRY_VOID(der_step(content_info.expect_end()));
    Reader signed_data = DRELM_TRY(der_step(explicit_content.read_sequence()));
    DRELM_TRY_VOID(der_step(explicit_content.expect_end()));

    ScepPkiMessage message;
    (void)DRELM_TRY(der_step(signed_data.read_u64()));  // version
    // The algorithms are decoded only to check their form; the OIDs are dropped.
    std::vector<Element> digest_algorithms = DRELM_TRY(der_step(signed_data.read_set_of(SetOrder::Strict)));
    for (const Element& alg : digest_algorithms) {
        Reader one(alg.encoding, alg.offset);
        (void)DRELM_TRY(read_algorithm(one));
    }

    Reader encap = DRELM_TRY(der_step(signed_data.read_sequence()));
    message.content_type = DRELM_TRY(der_step(encap.read_oid()));
    std::optional<Reader> econtent = DRELM_TRY(der_step(encap.read_optional_explicit(0)));
    DRELM_TRY_VOID(der_step(encap.expect_end()));
    // A certs-only bundle ends here, since it is a SignedData without eContent.
    if (!econtent) return base::Err(ScepError::invalid_cms("no encapsulated content in PKCSReq"));
    // The octets of the OCTET STRING; any other value there gives its contents.
    const Element inner = DRELM_TRY(der_step(econtent->read_element()));
    DRELM_TRY_VOID(der_step(econtent->expect_end()));
    base::ByteView content = inner.contents();
    message.content.assign(content.begin(), content.end());

    // The optional parts must be tried in their fixed order, certificates [0] and then crls [1],
    // before the signerInfos set, because the reader only moves forward.
    if (signed_data.peek_is(Tag::context(0, true))) {
        std::vector<Element> certificates =
            DRELM_TRY(der_step(signed_data.read_set_of(Tag::context(0, true), SetOrder::Strict)));
        for (const Element& c : certificates) message.certificates.emplace_back(c.encoding.begin(), c.encoding.end());
    }
    (void)DRELM_TRY(der_step(signed_data.read_optional(Tag::context(1, true))));  // crls
    std::vector<Element> signer_infos = DRELM_TRY(der_step(signed_data.read_set_of(SetOrder::Strict)));
    DRELM_TRY_VOID(der_step(signed_data.expect_end()));
    // A fault in a later SignerInfo fails the message too, although the SCEP fields come from the
    // first. An empty set is accepted and leaves those fields at their defaults.
    for (const Element& e : signer_infos) message.signer_infos.push_back(DRELM_TRY(read_signer_info(e)));

    if (!message.signer_infos.empty() && message.signer_infos.front().signed_attributes_der) {
        const AttributeList& attributes = message.signer_infos.front().signed_attributes;
        message.transaction_id = get_string_attribute(attributes, scep_oid::transaction_id).value_or("");
        message.sender_nonce = get_sender_nonce(attributes).value_or(base::Bytes{});
        message.message_type_text = get_string_attribute(attributes, scep_oid::message_type).value_or("19");
        // Derived from the text just stored, so that line must run first. For "17" the text stays
        // "17" while the type becomes PKCSReq; with no attribute the text is "19", which parses to
        // PKCSReq.
        message.message_type = parse_message_type(message.message_type_text).value_or(ScepMessageType::PKCSReq);
    }
    return message;
}

}  // namespace drelm::core::cms
