#pragma once
// Reading a SCEP PKIOperation body: a CMS ContentInfo of type signedData (RFC 5652) whose
// encapsulated content is the PKCS#10 request itself, with the SCEP fields in the signed
// attributes of its first SignerInfo (RFC 8894). Nothing is decrypted: an EnvelopedData inside
// the SignedData comes out as content that is not a request.
//
// The body is read with the strict DER reader alone: exactly one DER value (definite minimal
// lengths, nothing after it), every SET OF in DER order, every nested value well-formed to the
// reader's depth bound. Only a body that passes is handed to anything else (the signature check
// of scep_signer_check.hpp, the request decoder).

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cms/scep_attributes.hpp"
#include "core/cms/scep_error.hpp"
#include "core/der/oid.hpp"

namespace drelm::core::cms {

// One SignerInfo as it stands in the message.
struct SignerInfoFields {
    std::uint64_t version = 0;
    base::Bytes sid;                 // the whole SignerIdentifier element
    der::Oid digest_algorithm;
    // The signed attributes: their [0] element as received, and decoded in message order.
    std::optional<base::Bytes> signed_attributes_der;
    AttributeList signed_attributes;
    der::Oid signature_algorithm;
    base::Bytes signature;
};

struct ScepPkiMessage {
    // The content octets of the encapsulated content: the DER of the PKCS#10 request.
    base::Bytes content;
    // From the first SignerInfo's signed attributes; empty when absent.
    std::string transaction_id;
    base::Bytes sender_nonce;
    // PKCSReq when absent or not recognised.
    ScepMessageType message_type = ScepMessageType::PKCSReq;
    // The text the messageType attribute held ("19" when absent), for logs.
    std::string message_type_text = "19";

    der::Oid content_type;                  // eContentType, not examined
    std::vector<base::Bytes> certificates;  // the certificates set's members, as received
    std::vector<SignerInfoFields> signer_infos;
};

// Reads a PKIOperation body. Every failure is InvalidCms: "expected SignedData, got {oid}",
// "no encapsulated content in PKCSReq", or the DER fault with " at DER byte " and its offset.
base::Result<ScepPkiMessage, ScepError> read_pki_message(base::ByteView body);

}  // namespace drelm::core::cms
