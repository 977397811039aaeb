// Walks arbitrary bodies through the SCEP PKIOperation reader (ContentInfo, SignedData, signer
// infos, signed attributes) and, for those it accepts, through the attribute readers and the
// signer check. What the reader accepts must hold together: the fields it reports come from the
// first signer's attributes, and a transactionID it reads is either refused by the PrintableString
// writer or written back and read again unchanged.

#include <cstddef>
#include <cstdint>

#include "core/cms/scep_attributes.hpp"
#include "core/cms/scep_message.hpp"
#include "core/cms/scep_signer_check.hpp"
#include "core/der/reader.hpp"

namespace cms = drelm::core::cms;
namespace der = drelm::core::der;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const drelm::base::ByteView body(data, size);
    auto message = cms::read_pki_message(body);
    if (!message) {
        require(message.error().kind() == cms::ScepError::Kind::InvalidCms);
        return 0;
    }
    if (message->signer_infos.empty() || !message->signer_infos.front().signed_attributes_der) {
        require(message->transaction_id.empty() && message->sender_nonce.empty());
        require(message->message_type == cms::ScepMessageType::PKCSReq);
    } else {
        const auto& attributes = message->signer_infos.front().signed_attributes;
        require(cms::get_string_attribute(attributes, cms::scep_oid::transaction_id).value_or("") == message->transaction_id);
    }
    auto written = cms::printable_string_attribute(cms::scep_oid::transaction_id, message->transaction_id);
    if (written) {
        der::Reader r(*written);
        auto seq = r.read_sequence();
        require(seq.has_value());
        require(seq->read_oid().value() == cms::scep_oid::transaction_id);
        auto values = seq->read_set_of(der::SetOrder::Strict);
        require(values.has_value() && values->size() == 1);
        require(drelm::base::as_text((*values)[0].contents()) == message->transaction_id);
    }
    // OpenSSL's CMS decoder sees only bodies the strict reader passed; it must not fault on them.
    (void)cms::verify_pki_message_signer(body, {});
    return 0;
}
