/*
 * Turns an X.509 certificate, given as PEM, DER or already decoded, into a flat summary record,
 * and moves that record to and from JSON. Text is first cut down to DER and decoded, which is
 * where an unreadable certificate is refused; after that an odd name or extension costs just its
 * own field. Names, extensions and dates go through small helpers that read the certificate's
 * bytes in place. The last issuer's texts and the digest contexts are kept per thread, the fetched
 * digests per process.
 */
#include "acme/state/certificate_metadata.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "acme/state/testing/state_seams.hpp"
#include "base/encoding.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/spki.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/subject_name.hpp"
#include "core/der/loose_header.hpp"
#include "core/der/oid.hpp"
#include "core/der/reader.hpp"
#include "core/der/tag.hpp"

namespace drelm::acme::state {
namespace {

namespace der = core::der;
using base::ByteView;

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds.
std::string time_text(base::UtcTime time) {
    const base::CivilTime civil = base::to_civil(time);
    if (civil.year < 1000 || civil.year > 9999) {  // the year as written, without padding to four digits
        return fmt::format("{:02}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.year, civil.month, civil.day, civil.hour,
                           civil.minute, civil.second);
    }
    // The template already holds the separators, so put must write digit positions alone. It works
    // from the last digit back: month 12 at offset 5 writes '2' at 6, then '1' at 5, and month 3
    // gets its leading 0 the same way.
    std::string out = "0000-00-00T00:00:00Z";
    const auto put = [&](std::size_t at, std::int64_t value, std::size_t digits) {
        for (std::size_t i = digits; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, civil.year, 4);
    put(5, civil.month, 2);
    put(8, civil.day, 2);
    put(11, civil.hour, 2);
    put(14, civil.minute, 2);
    put(17, civil.second, 2);
    return out;
}

// Drops the time of day, so the difference of two results counts UTC dates and not spans of 24
// hours: 23:59:59 and 00:00:01 two seconds later are one day apart.
std::int64_t day_number(base::UtcTime time) {
    const base::CivilTime civil = base::to_civil(time);
    return base::days_from_civil(civil.year, civil.month, civil.day);
}

// The contents of an X.509 Name as the certificate encodes it; empty for one that does not read.
ByteView name_contents(ByteView name_der) {
    der::Reader input(name_der);
    auto name = input.read(der::tag::sequence);
    if (!name) return {};
    return name->contents();
}

bool is_printable_string(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    });
}

// The text of a name value the summary shows: a UTF8String of valid UTF-8 or a PrintableString.
std::optional<std::string_view> readable_text(const der::Element& value) {
    // The tag decides which check applies: bytes that are valid UTF-8 are still refused under
    // another string type, such as BMPString. The result is a view of the element, so callers copy
    // what they keep.
    const std::string_view text = base::as_text(value.contents());
    if (value.tag == der::tag::utf8_string && core::cert::utf8_length(text)) return text;
    if (value.tag == der::tag::printable_string && is_printable_string(text)) return text;
    return std::nullopt;
}

// Every attribute of a Name's contents, in encoded order. A malformed name ends the walk.
template <typename Visit>
void for_each_attribute(ByteView name_contents, Visit visit) {
    // The visitor returns true to go on and false to stop. Attributes before a malformed one have
    // already been visited, so a broken name still yields its readable start. The SETs are
    // flattened: a visitor cannot tell whether two attributes shared one.
    der::Reader rdns(name_contents);
    while (!rdns.empty()) {
        auto rdn = rdns.read_constructed(der::tag::set);
        if (!rdn) return;
        while (!rdn->empty()) {
            auto attribute = rdn->read_sequence();
            if (!attribute) return;
            auto type = attribute->read_oid();
            auto value = attribute->read_element();
            if (!type || !value) return;
            if (!visit(*type, *value)) return;
        }
    }
}

constexpr der::Oid kCommonName = der::Oid::literal("2.5.4.3");

// The texts a summary shows of one Name.
struct NameTexts {
    std::optional<std::string> common_name;  // of the first commonName; later ones are not looked at
    std::string text;                        // "C=US, O=Example, CN=host"
};

// Both texts in one walk of the name.
NameTexts name_texts(ByteView name_contents, bool want_common_name) {
    // CN must stay the first entry: the visitor below recognises a commonName by its place at the
    // start of the table.
    static constexpr std::pair<der::Oid, std::string_view> kLabels[] = {
        {kCommonName, "CN"},
        {der::Oid::literal("2.5.4.6"), "C"},
        {der::Oid::literal("2.5.4.7"), "L"},
        {der::Oid::literal("2.5.4.8"), "ST"},
        {der::Oid::literal("2.5.4.10"), "O"},
        {der::Oid::literal("2.5.4.11"), "OU"},
    };
    NameTexts out;
    bool common_name_seen = !want_common_name;
    for_each_attribute(name_contents, [&](const der::Oid& type, const der::Element& value) {
        const auto label = std::find_if(std::begin(kLabels), std::end(kLabels),
                                        [&](const auto& entry) { return entry.first == type; });
        if (label == std::end(kLabels)) return true;
        const auto text = readable_text(value);
        // The flag is set whether or not the value is readable, so an unreadable first commonName
        // leaves common_name unset for good. A BMPString CN followed by a UTF8String CN "second"
        // gives no common_name, while text becomes "CN=second".
        if (label == std::begin(kLabels) && !common_name_seen) {
            common_name_seen = true;
            if (text) out.common_name.emplace(*text);
        }
        if (!text) return true;
        if (!out.text.empty()) out.text += ", ";
        out.text.append(label->second).append("=").append(*text);
        return true;
    });
    return out;
}

std::string name_text(ByteView name_contents) { return name_texts(name_contents, false).text; }

// The issuer's texts are the same for every certificate one CA issues: the last issuer name seen
// on this thread is kept with its texts, and a name of the same bytes takes them from there.
const NameTexts& issuer_texts(ByteView issuer_der) {
    struct Last {
        base::Bytes der;
        NameTexts texts;
        bool set = false;
    };
    // One slot per thread, compared on the whole encoded Name, string tags included. The reference
    // returned holds these texts until a call on the same thread with another issuer rewrites the
    // slot, so a caller must copy what it needs before that.
    thread_local Last last;
    if (!last.set || !std::ranges::equal(last.der, issuer_der)) {
        last.texts = name_texts(name_contents(issuer_der), true);
        last.der.assign(issuer_der.begin(), issuer_der.end());
        last.set = true;
    }
    return last.texts;
}

// Looks at the OID alone; for RSASSA-PSS the hash sits in the algorithm's parameters, so the name
// does not tell it. An OID outside the table is shown as dotted text.
std::string signature_name(const der::Oid& oid) {
    static constexpr std::pair<der::Oid, std::string_view> kNames[] = {
        {der::Oid::literal("1.3.101.112"), "Ed25519"},
        {der::Oid::literal("1.3.101.113"), "Ed448"},
        {der::Oid::literal("1.2.840.10045.4.3.2"), "ECDSA with SHA-256"},
        {der::Oid::literal("1.2.840.10045.4.3.3"), "ECDSA with SHA-384"},
        {der::Oid::literal("1.2.840.10045.4.3.4"), "ECDSA with SHA-512"},
        {der::Oid::literal("1.2.840.113549.1.1.5"), "SHA-1 with RSA"},
        {der::Oid::literal("1.2.840.113549.1.1.11"), "SHA-256 with RSA"},
        {der::Oid::literal("1.2.840.113549.1.1.12"), "SHA-384 with RSA"},
        {der::Oid::literal("1.2.840.113549.1.1.13"), "SHA-512 with RSA"},
        {der::Oid::literal("1.2.840.113549.1.1.10"), "RSASSA-PSS"},
    };
    for (const auto& [id, name] : kNames) {
        if (oid == id) return std::string(name);
    }
    return oid.to_string();
}

// The dNSName entries of a subjectAltName value. The walk is lenient: the outer SEQUENCE's
// length is not compared with the value's, and the walk stops at the first element that does
// not fit, keeping what it found.
void collect_dns_names(ByteView value, std::vector<std::string>& out) {
    // Offset of the next element. With an outer SEQUENCE the walk starts past its tag, its first
    // length octet and any further ones: 30 0f gives 2, 30 82 01 00 gives 4. An outer header that
    // does not read puts p at the end; a value that does not start with 0x30 is walked from its
    // first octet.
    std::size_t p = 0;
    if (!value.empty() && value[0] == 0x30) {
        const auto outer = der::read_loose_header(value);
        p = outer ? 2 + outer->length_octets : value.size();
    }
    while (const auto element = der::read_loose_header(value, p)) {
        // This check must come first, since the cast and the sum below rely on a length that lies
        // inside value.
        if (!element->fits(value)) return;
        const std::size_t end = element->contents_start + static_cast<std::size_t>(element->length);
        // 0x82 is the context tag [2] of dNSName; other kinds, such as 0x87 for an IP address, are
        // stepped over. In 30 0f 82 01 61 87 04 01 02 03 04 82 01 62 82 01 63 the elements start
        // at 2, 5, 11 and 14 and give a, b and c.
        if (element->tag == 0x82) {
            const std::string_view name = base::as_text(value.subspan(element->contents_start, end - element->contents_start));
            if (core::cert::utf8_length(name)) out.emplace_back(name);
        }
        if (end >= value.size()) return;
        p = end;
    }
}

void collect_key_usage(ByteView value, std::vector<std::string>& out) {
    // In the bit order of KeyUsage, as the loop ties index to bit. encipherOnly, the eighth bit,
    // and decipherOnly, in the next octet, have no entry and are not reported.
    static constexpr std::array<std::string_view, 7> kNames = {
        "Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
        "Key Agreement",     "Certificate Sign", "CRL Sign",
    };
    // The value is a whole BIT STRING: tag, length, count of unused bits, then the bits
    // themselves. Three octets or fewer hold no bits.
    if (value.size() <= 3) return;
    const std::uint8_t bits = value[3];
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        // Bit 0 is the top bit of the octet. In 03 02 05 a0, a0 is 1010 0000, so i = 0 and i = 2
        // match: Digital Signature and Key Encipherment.
        if (bits & (0x80u >> i)) out.emplace_back(kNames[i]);
    }
}

bool marks_ca(ByteView value) {
    // The DER of BOOLEAN TRUE, looked for at any offset instead of reading the SEQUENCE: 30 03 01
    // 01 ff matches at offset 2, while 30 00, which leaves cA at its default of FALSE, does not
    // match.
    static constexpr std::uint8_t kTrue[] = {0x01, 0x01, 0xFF};
    return value.size() >= 3 && std::search(value.begin(), value.end(), std::begin(kTrue), std::end(kTrue)) != value.end();
}

// Fetched once: given EVP_sha256() or EVP_sha1(), EVP_Digest looks the implementation up on every
// call.
const EVP_MD* fetched_digest(const char* name, const EVP_MD* fallback) {
    // A null result, as when no provider offers the digest, falls back to the handle given. The
    // fetched one is held in function statics for the life of the process, so this must not be
    // called per certificate.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    return fetched != nullptr ? fetched : fallback;
}

// One digest context per thread and digest, initialised again for each use: a summary is made
// for every certificate issued, and a context of its own each time costs an allocation and a
// provider context more than the hashing of a certificate's bytes alone.
struct DigestContext {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

std::string digest_hex(const EVP_MD* md, EVP_MD_CTX* context, ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_DigestInit_ex2 starts the context afresh, so what an earlier use left in it does not
    // reach this digest. Without a context the one-shot EVP_Digest does the work. A failure in
    // either gives an empty string, and the rest of the summary still stands.
    const bool done = context != nullptr ? EVP_DigestInit_ex2(context, md, nullptr) == 1 &&
                                               EVP_DigestUpdate(context, data.data(), data.size()) == 1 &&
                                               EVP_DigestFinal_ex(context, out, &size) == 1
                                         : EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) == 1;
    if (!done) return {};
    return base::hex_encode(ByteView(out, size));
}

// The DER of the first PEM certificate in the text; the text itself when it has no header.
std::optional<base::Bytes> certificate_der_of(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return base::to_bytes(text);
    // Searched from the start of the text and not from begin, so a footer that stands before the
    // first header gives nothing, even if a full block follows.
    const std::size_t end = text.find(kEnd);
    if (end == std::string_view::npos || end < begin) return std::nullopt;
    std::string_view body = text.substr(begin, end + kEnd.size() - begin);

    std::string base64;
    // Gathers the block line by line, without the marker lines and without a carriage return at a
    // line's end. Blanks inside a line are kept, and base64_decode refuses them.
    while (!body.empty()) {
        const std::size_t line_end = body.find('\n');
        std::string_view line = body.substr(0, line_end);
        // The last line has no newline; without this case npos + 1 would wrap to 0 and the loop
        // would take the same line forever.
        body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("-----")) base64 += line;
    }
    auto der_bytes = base::base64_decode(base64);
    if (!der_bytes) return std::nullopt;
    return std::move(der_bytes).value();
}

}  // namespace

std::optional<std::uint32_t> curve_size_from_oid(ByteView oid_contents) {
    auto oid = der::Oid::from_contents(oid_contents);
    if (!oid) return std::nullopt;
    const core::algo::NamedCurve* curve = core::algo::named_curve(*oid);
    if (curve == nullptr || !curve->ecdsa) return std::nullopt;
    return curve->bits;
}

// Tries the full time first, then the ten leading characters. The full route goes to UTC before it
// takes the date, so 2025-01-01T23:30:00-02:00 gives 2 January, while the fallback takes the date
// as written.
std::optional<base::CivilDate> time_text_to_date(std::string_view text) {
    if (text.size() >= 19) {
        // RFC 3339 allows a leap second, which the UTC clock itself never shows.
        std::string adjusted(text);
        // The seconds sit at offsets 17 and 18. Turning 60 into 59 stays in the same minute, so
        // the date does not change.
        if (adjusted.size() > 18 && adjusted.compare(17, 2, "60") == 0) adjusted.replace(17, 2, "59");
        if (auto time = base::parse_rfc3339(adjusted)) {
            const base::CivilTime civil = base::to_civil(*time);
            return base::CivilDate{civil.year, civil.month, civil.day};
        }
    }
    if (text.size() < 10 || text[4] != '-') return std::nullopt;
    const auto field = [&](std::size_t at, std::size_t digits) -> std::optional<std::int64_t> {
        std::string_view part = text.substr(at, digits);
        // One leading plus is let through, so "+5" reads as 5, while a minus or a blank is refused
        // below. With at most four digits value cannot overflow.
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        std::int64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const auto year = field(0, 4);
    const auto month = field(5, 2);
    const auto day = field(8, 2);
    // The month's range is checked before days_in_month is asked about it. 2025-02-30 fails here,
    // as 30 is more than 28.
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 ||
        *day > base::days_in_month(*year, static_cast<unsigned>(*month)))
        return std::nullopt;
    return base::CivilDate{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

std::string format_distinguished_name(ByteView name_der) { return name_text(name_contents(name_der)); }

std::optional<CertificateMetadata> extract_certificate_metadata(std::string_view text) {
    return extract_certificate_metadata_at(text, base::UtcTime::now());
}

std::optional<CertificateMetadata> extract_certificate_metadata_at(std::string_view text, base::UtcTime now) {
    const auto certificate_der = certificate_der_of(text);
    if (!certificate_der) return std::nullopt;
    // An extension given twice is kept: the summary reads the first subjectAltName and every
    // keyUsage and basicConstraints of a certificate as it was stored.
    const auto decoded = core::cert::decode_certificate_der(*certificate_der, core::cert::RepeatedExtensions::Keep);
    if (!decoded) return std::nullopt;
    // certificate_metadata_at has no failure result: a certificate that is to be refused must have
    // been refused by now.
    return certificate_metadata_at(*decoded, now);
}

CertificateMetadata certificate_metadata(const core::cert::Certificate& certificate) {
    return certificate_metadata_at(certificate, base::UtcTime::now());
}

CertificateMetadata certificate_metadata_at(const core::cert::Certificate& c, base::UtcTime now) {
    CertificateMetadata m;
    NameTexts subject = name_texts(name_contents(c.subject_der), true);
    m.subject_cn = std::move(subject.common_name);
    m.subject = std::move(subject.text);
    // Copied, unlike the subject's texts: these belong to the thread's slot and may serve the next
    // certificate.
    const NameTexts& issuer = issuer_texts(c.issuer_der);
    m.issuer_cn = issuer.common_name;
    m.issuer = issuer.text;
    m.serial = base::hex_encode(c.serial);
    m.not_before = time_text(c.validity.not_before);
    m.not_after = time_text(c.validity.not_after);
    m.algorithm = signature_name(c.tbs_signature_algorithm.oid);

    const der::Oid& key_oid = c.public_key_info.algorithm.oid;
    // The key as the certificate's decoding holds it: its DER is not read again.
    const auto key_bits = core::cert::public_key_bits(c.public_key_info);
    // EcdsaP256 and Rsa2048 stand for their families here. One key OID covers the EC curves and
    // another the RSA sizes, so a P-384 key takes this branch too, and its size comes from
    // key_bits.
    if (key_oid == core::algo::public_key_oid(core::algo::AlgorithmId::EcdsaP256)) {
        m.key_algorithm = "ECDSA";
        m.key_size = key_bits.value_or(256);  // a curve outside the table counts as 256 bits
    } else if (key_oid == core::algo::public_key_oid(core::algo::AlgorithmId::Rsa2048)) {
        m.key_algorithm = "RSA";
        m.key_size = key_bits.value_or(0);
    } else {
        m.key_algorithm = key_oid.to_string();
    }

    bool san_seen = false;
    for (const auto& extension : c.extensions) {
        // A second subjectAltName matches no branch and is passed over.
        if (extension.oid == core::cert::oids::subject_alt_name && !san_seen) {
            san_seen = true;
            collect_dns_names(extension.value, m.san_dns);
        } else if (extension.oid == core::cert::oids::basic_constraints) {
            m.is_ca = m.is_ca || marks_ca(extension.value);
        } else if (extension.oid == core::cert::oids::key_usage) {
            // Appends, so two keyUsage extensions put their lists one after the other, and a usage
            // named in both appears twice.
            collect_key_usage(extension.value, m.key_usage);
        }
    }

    static const EVP_MD* const kSha256 = fetched_digest("SHA256", EVP_sha256());
    static const EVP_MD* const kSha1 = fetched_digest("SHA1", EVP_sha1());
    // A context carries the state of one running digest, so threads must not share one. The const
    // covers the owner alone; get still gives a context that can be written.
    thread_local const DigestContext sha256_context;
    thread_local const DigestContext sha1_context;
    m.fingerprint_sha256 = digest_hex(kSha256, sha256_context.context.get(), c.der);
    m.fingerprint_sha1 = digest_hex(kSha1, sha1_context.context.get(), c.der);

    const std::int64_t start = day_number(c.validity.not_before);
    const std::int64_t end = day_number(c.validity.not_after);
    // Not held at 0, unlike days_remaining. From 2024-12-31T23:59:59Z to 2026-01-01T00:00:00Z it
    // is 366, though only one second more than 365 days passes.
    m.validity_days = end - start;
    m.days_remaining = std::max<std::int64_t>(0, end - day_number(now));
    m.issued_at = now;
    return m;
}

std::optional<std::int64_t> days_remaining_at(std::string_view not_after, base::UtcTime now) {
    const auto end = base::parse_rfc3339(not_after);
    if (!end) return std::nullopt;
    return std::max<std::int64_t>(0, day_number(*end) - day_number(now));
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// written text. The keys must match those read_certificate_metadata asks for.
nlohmann::ordered_json to_json(const CertificateMetadata& m) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["subject_cn"] = optional_text(m.subject_cn);
    out["issuer_cn"] = optional_text(m.issuer_cn);
    out["subject"] = m.subject;
    out["issuer"] = m.issuer;
    out["serial"] = m.serial;
    out["not_before"] = m.not_before;
    out["not_after"] = m.not_after;
    out["san_dns"] = m.san_dns;
    out["algorithm"] = m.algorithm;
    out["key_algorithm"] = m.key_algorithm;
    out["key_size"] = m.key_size;
    out["is_ca"] = m.is_ca;
    out["key_usage"] = m.key_usage;
    out["extended_key_usage"] = m.extended_key_usage;
    out["fingerprint_sha256"] = m.fingerprint_sha256;
    out["fingerprint_sha1"] = m.fingerprint_sha1;
    out["validity_days"] = m.validity_days;
    out["days_remaining"] = m.days_remaining;
    // Keeps fractions of a second, which time_text drops for the validity dates, so the value
    // reads back equal.
    out["issued_at"] = base::format_rfc3339(m.issued_at);
    return out;
}

// The entries are tied to the members of m, which read_struct fills. A required member that is
// missing or of the wrong type fails the whole record, so adding another required one makes JSON
// stored without it unreadable.
json::ReadResult<CertificateMetadata> read_certificate_metadata(const json::Node& node) {
    CertificateMetadata m;
    const json::Field fields[] = {
        json::optional("subject_cn", m.subject_cn, json::read_string),
        json::optional("issuer_cn", m.issuer_cn, json::read_string),
        json::required("subject", m.subject, json::read_string),
        json::required("issuer", m.issuer, json::read_string),
        json::required("serial", m.serial, json::read_string),
        json::required("not_before", m.not_before, json::read_string),
        json::required("not_after", m.not_after, json::read_string),
        json::required("san_dns", m.san_dns, json::read_string_list),
        json::required("algorithm", m.algorithm, json::read_string),
        json::required("key_algorithm", m.key_algorithm, json::read_string),
        json::required("key_size", m.key_size, json::read_u32),
        json::required("is_ca", m.is_ca, json::read_bool),
        json::required("key_usage", m.key_usage, json::read_string_list),
        json::required("extended_key_usage", m.extended_key_usage, json::read_string_list),
        json::required("fingerprint_sha256", m.fingerprint_sha256, json::read_string),
        json::required("fingerprint_sha1", m.fingerprint_sha1, json::read_string),
        json::required("validity_days", m.validity_days, json::read_i64),
        json::required("days_remaining", m.days_remaining, json::read_i64),
        json::required("issued_at", m.issued_at, json::read_time),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"CertificateMetadata", false}, fields));
    return m;
}

}  // namespace drelm::acme::state
