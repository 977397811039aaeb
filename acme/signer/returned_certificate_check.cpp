/*
 * Decides whether a certificate answers the request it was issued for. A PEM request is first
 * decoded; later the certificate is compared with it by public key, then common name, then
 * subjectAltName entries, stopping at the first difference. Both name lists are parsed into the
 * same entry form, so dNSNames can be compared in lower case and other entries by their bytes. A
 * reason text means a mismatch, which can then be wrapped in a SignerError.
 */
#include "acme/signer/returned_certificate_check.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/cert/subject_alt_names.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/pem.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::signer {
namespace {

using core::cert::general_name_form::kDnsName;

// One GeneralName: its form, and its whole encoding (tag, length and contents).
struct NameEntry {
    std::uint32_t form = 0;
    base::Bytes encoding;
    // Stays empty for the other forms, which are compared by encoding.
    std::string text;  // the dNSName in lower case
};

// Changes only A to Z, independent of the locale; other bytes, including those of UTF-8 sequences,
// stay as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The entries of a subjectAltName value; an undecodable value gives an error text.
base::Result<std::vector<NameEntry>, std::string> name_entries(base::ByteView general_names) {
    auto outer = core::der::Reader::open(general_names);
    if (!outer) return base::Err(outer.error().to_string());
    auto sequence = outer->read_sequence();
    if (!sequence) return base::Err(sequence.error().to_string());
    std::vector<NameEntry> entries;
    // An empty sequence gives an empty list, not an error; one unreadable element fails the whole
    // value.
    while (!sequence->empty()) {
        auto element = sequence->read_element();
        if (!element) return base::Err(element.error().to_string());
        NameEntry entry;
        entry.form = element->tag.number;
        // The bytes are copied, so the entries do not depend on the input buffer.
        entry.encoding.assign(element->encoding.begin(), element->encoding.end());
        // Tag numbers repeat across classes: a universal INTEGER has number 2, just like dNSName.
        // An element of another class therefore gets form 0xFFFFFFFF, which cannot pass for a
        // dNSName and is reported as "unknown form".
        if (element->tag.tag_class == core::der::TagClass::ContextSpecific && entry.form == kDnsName)
            entry.text = lower_ascii(base::as_text(element->contents()));
        else
            entry.form = element->tag.tag_class == core::der::TagClass::ContextSpecific ? entry.form : 0xFFFFFFFFu;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The result points into the given vector, which must outlive it; null means there is no such
// extension.
const core::cert::Extension* san_extension(const std::vector<core::cert::Extension>& extensions) {
    for (const auto& extension : extensions)
        if (extension.oid == core::cert::oids::subject_alt_name) return &extension;
    return nullptr;
}

std::string_view form_name(std::uint32_t form) {
    namespace f = core::cert::general_name_form;
    switch (form) {
        case f::kOtherName: return "otherName";
        case f::kRfc822Name: return "rfc822Name";
        case f::kDnsName: return "dNSName";
        case f::kX400Address: return "x400Address";
        case f::kDirectoryName: return "directoryName";
        case f::kEdiPartyName: return "ediPartyName";
        case f::kUri: return "uniformResourceIdentifier";
        case f::kIpAddress: return "iPAddress";
        case f::kRegisteredId: return "registeredID";
        default: return "unknown form";
    }
}

}  // namespace

base::Result<core::cert::CertificationRequest, SignerError> decode_request_pem(std::string_view csr_pem) {
    auto der = core::der::pem_decode(csr_pem, "CERTIFICATE REQUEST");
    if (!der) return base::Err(SignerError::invalid_csr(der.error().to_string()));
    auto request = core::cert::CertificationRequest::from_der(*der);
    if (!request) return base::Err(SignerError::invalid_csr(request.error().to_string()));
    return std::move(request).value();
}

std::optional<std::string> certificate_mismatch(const core::cert::CertificationRequest& request,
                                                const core::cert::Certificate& certificate) {
    if (!(certificate.public_key_info == request.info.public_key_info))
        return std::string("its public key is not the one in the request");

    // Stays empty when the request has no subjectAltName; then only its common name can account
    // for a dNSName in the certificate.
    std::vector<NameEntry> asked;
    // Kept in a named variable because san_extension returns a pointer into it.
    const std::vector<core::cert::Extension> requested = request.requested_extensions();
    if (const auto* extension = san_extension(requested)) {
        auto entries = name_entries(extension->value);
        if (!entries) return fmt::format("the request's subjectAltName cannot be read: {}", entries.error());
        asked = std::move(entries).value();
    }
    const std::string asked_cn = core::cert::subject_common_name(request.info.subject);
    const auto dns_asked = [&](const std::string& lower) {
        if (!asked_cn.empty() && lower_ascii(asked_cn) == lower) return true;
        return std::any_of(asked.begin(), asked.end(),
                           [&](const NameEntry& e) { return e.form == kDnsName && e.text == lower; });
    };

    const std::string cn = core::cert::subject_common_name(certificate.subject);
    // With common name a.example and dNSName b.example in the request, a certificate named
    // B.example passes and c.example does not. A certificate without a common name passes this
    // step.
    if (!cn.empty() && cn != asked_cn && !dns_asked(lower_ascii(cn)))
        return fmt::format("its common name \"{}\" is not in the request", cn);

    // The comparison runs one way: an added name is a mismatch, while a requested name that the CA
    // left out is not reported.
    if (const auto* extension = san_extension(certificate.extensions)) {
        auto entries = name_entries(extension->value);
        if (!entries) return fmt::format("its subjectAltName cannot be read: {}", entries.error());
        for (const NameEntry& entry : *entries) {
            if (entry.form == kDnsName) {
                if (!dns_asked(entry.text))
                    return fmt::format("its subjectAltName dNSName \"{}\" is not in the request", entry.text);
                continue;
            }
            const bool found = std::any_of(asked.begin(), asked.end(),
                                           [&](const NameEntry& e) { return e.encoding == entry.encoding; });
            if (!found) return fmt::format("its subjectAltName {} entry is not in the request", form_name(entry.form));
        }
    }
    return std::nullopt;
}

SignerError mismatch_error(std::string_view reason) {
    // The reason follows a colon, so the texts from certificate_mismatch start in lower case and
    // have no final period.
    return SignerError::internal(fmt::format("Returned certificate does not match the request: {}", reason));
}

}  // namespace drelm::acme::signer
