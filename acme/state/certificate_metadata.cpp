#include "acme/state/certificate_metadata.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "acme/state/testing/state_seams.hpp"
#include "base/encoding.hpp"
#include "core/cert/subject_name.hpp"
#include "core/der/oid.hpp"
#include "core/der/reader.hpp"
#include "core/der/tag.hpp"

namespace drelm::acme::state {
namespace {

namespace der = core::der;
using base::ByteView;

// The parts of a certificate the summary reads, as views into its DER.
struct CertificateParts {
    ByteView serial;
    std::string signature_oid;
    ByteView issuer;   // Name contents
    ByteView subject;  // Name contents
    std::string not_before;
    std::string not_after;
    std::string key_oid;
    std::optional<der::Element> key_parameters;
    ByteView key_bits;
    std::vector<std::pair<std::string, ByteView>> extensions;  // extnID text, extnValue contents
};

// UTCTime "YYMMDDHHMMSSZ" or GeneralizedTime "YYYYMMDDHHMMSSZ" as "YYYY-MM-DDTHH:MM:SSZ".
std::optional<std::string> time_text(const der::Element& element) {
    const std::string_view t = base::as_text(element.contents());
    const bool utc = element.tag == der::tag::utc_time;
    if (!utc && element.tag != der::tag::generalized_time) return std::nullopt;
    const std::size_t year_digits = utc ? 2 : 4;
    if (t.size() != year_digits + 11 || t.back() != 'Z') return std::nullopt;
    if (!std::all_of(t.begin(), t.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t digits) {
        unsigned value = 0;
        for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<unsigned>(t[at + i] - '0');
        return value;
    };
    std::int64_t year = number(0, year_digits);
    if (utc) year += year < 50 ? 2000 : 1900;
    const std::size_t p = year_digits;
    base::CivilTime civil{year, number(p, 2), number(p + 2, 2), number(p + 4, 2), number(p + 6, 2), number(p + 8, 2), 0};
    if (!base::from_civil(civil)) return std::nullopt;
    return fmt::format("{:02}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.year, civil.month, civil.day, civil.hour,
                       civil.minute, civil.second);
}

// Reads one X.509 certificate that fills `der_bytes` exactly.
std::optional<CertificateParts> read_certificate(ByteView der_bytes) {
    CertificateParts parts;
    der::Reader input(der_bytes);
    auto certificate = input.read_sequence();
    if (!certificate || !input.expect_end()) return std::nullopt;
    auto tbs = certificate->read_sequence();
    if (!tbs) return std::nullopt;

    if (tbs->peek_is(der::Tag::context(0, true)) && !tbs->read_explicit(0)) return std::nullopt;
    auto serial = tbs->read(der::tag::integer);
    auto signature = tbs->read_sequence();
    if (!serial || !signature) return std::nullopt;
    parts.serial = serial->contents();
    auto signature_oid = signature->read_oid();
    if (!signature_oid) return std::nullopt;
    parts.signature_oid = signature_oid->to_string();

    auto issuer = tbs->read(der::tag::sequence);
    auto validity = tbs->read_sequence();
    if (!issuer || !validity) return std::nullopt;
    parts.issuer = issuer->contents();
    auto not_before = validity->read_element();
    auto not_after = validity->read_element();
    if (!not_before || !not_after || !validity->expect_end()) return std::nullopt;
    auto before_text = time_text(*not_before);
    auto after_text = time_text(*not_after);
    if (!before_text || !after_text) return std::nullopt;
    parts.not_before = std::move(*before_text);
    parts.not_after = std::move(*after_text);

    auto subject = tbs->read(der::tag::sequence);
    auto spki = tbs->read_sequence();
    if (!subject || !spki) return std::nullopt;
    parts.subject = subject->contents();
    auto key_algorithm = spki->read_sequence();
    if (!key_algorithm) return std::nullopt;
    auto key_oid = key_algorithm->read_oid();
    if (!key_oid) return std::nullopt;
    parts.key_oid = key_oid->to_string();
    if (!key_algorithm->empty()) {
        auto parameters = key_algorithm->read_element();
        if (!parameters) return std::nullopt;
        parts.key_parameters = *parameters;
    }
    auto key_bits = spki->read_bit_string();
    if (!key_bits || !spki->expect_end()) return std::nullopt;
    parts.key_bits = key_bits->bytes;

    for (std::uint32_t unique_id : {1u, 2u}) {
        if (!tbs->read_optional(der::Tag::context(unique_id, false))) return std::nullopt;
    }
    auto extensions_wrapper = tbs->read_optional_explicit(3);
    if (!extensions_wrapper) return std::nullopt;
    if (*extensions_wrapper) {
        auto list = (*extensions_wrapper)->read_sequence();
        if (!list) return std::nullopt;
        while (!list->empty()) {
            auto extension = list->read_sequence();
            if (!extension) return std::nullopt;
            auto id = extension->read_oid();
            if (!id) return std::nullopt;
            if (extension->peek_is(der::tag::boolean) && !extension->read_boolean()) return std::nullopt;
            auto value = extension->read_octet_string();
            if (!value || !extension->expect_end()) return std::nullopt;
            parts.extensions.emplace_back(id->to_string(), *value);
        }
    }
    if (!tbs->expect_end()) return std::nullopt;

    if (!certificate->read_sequence() || !certificate->read_bit_string() || !certificate->expect_end())
        return std::nullopt;
    return parts;
}

bool is_printable_string(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    });
}

// The text of a name value the summary shows: a UTF8String of valid UTF-8 or a PrintableString.
std::optional<std::string> readable_value(const der::Element& value) {
    const std::string_view text = base::as_text(value.contents());
    if (value.tag == der::tag::utf8_string && core::cert::utf8_length(text)) return std::string(text);
    if (value.tag == der::tag::printable_string && is_printable_string(text)) return std::string(text);
    return std::nullopt;
}

// Every attribute of a Name's contents, in encoded order. A malformed name ends the walk.
template <typename Visit>
void for_each_attribute(ByteView name_contents, Visit visit) {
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
            if (!visit(type->to_string(), *value)) return;
        }
    }
}

std::optional<std::string> first_common_name(ByteView name_contents) {
    std::optional<std::string> found;
    for_each_attribute(name_contents, [&](const std::string& type, const der::Element& value) {
        if (type != "2.5.4.3") return true;
        found = readable_value(value);
        return false;  // later commonNames are not looked at
    });
    return found;
}

std::string name_text(ByteView name_contents) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"2.5.4.3", "CN"}, {"2.5.4.6", "C"}, {"2.5.4.7", "L"}, {"2.5.4.8", "ST"}, {"2.5.4.10", "O"}, {"2.5.4.11", "OU"},
    };
    std::string out;
    for_each_attribute(name_contents, [&](const std::string& type, const der::Element& value) {
        const auto label = std::find_if(std::begin(kLabels), std::end(kLabels),
                                        [&](const auto& entry) { return entry.first == type; });
        if (label == std::end(kLabels)) return true;
        const auto text = readable_value(value);
        if (!text) return true;
        if (!out.empty()) out += ", ";
        out += fmt::format("{}={}", label->second, *text);
        return true;
    });
    return out;
}

std::string signature_name(const std::string& oid) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"1.3.101.112", "Ed25519"},
        {"1.3.101.113", "Ed448"},
        {"1.2.840.10045.4.3.2", "ECDSA with SHA-256"},
        {"1.2.840.10045.4.3.3", "ECDSA with SHA-384"},
        {"1.2.840.10045.4.3.4", "ECDSA with SHA-512"},
        {"1.2.840.113549.1.1.5", "SHA-1 with RSA"},
        {"1.2.840.113549.1.1.11", "SHA-256 with RSA"},
        {"1.2.840.113549.1.1.12", "SHA-384 with RSA"},
        {"1.2.840.113549.1.1.13", "SHA-512 with RSA"},
        {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
    };
    for (const auto& [id, name] : kNames) {
        if (oid == id) return std::string(name);
    }
    return oid;
}

// The bit length of an RSAPublicKey's modulus; 0 when the key does not read as one.
std::uint32_t rsa_modulus_bits(ByteView key) {
    der::Reader input(key);
    auto sequence = input.read_sequence();
    if (!sequence) return 0;
    auto modulus = sequence->read(der::tag::integer);
    if (!modulus) return 0;
    ByteView magnitude = modulus->contents();
    while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
    if (magnitude.empty()) return 0;
    return static_cast<std::uint32_t>((magnitude.size() - 1) * 8 + std::bit_width(magnitude.front()));
}

// The dNSName entries of a subjectAltName value. The walk is lenient: it stops at the first
// element that does not fit, keeping what it found.
void collect_dns_names(ByteView value, std::vector<std::string>& out) {
    const std::size_t n = value.size();
    std::size_t p = 0;
    if (n > 0 && value[0] == 0x30) {
        if (n == 1) p = 1;
        else p = value[1] < 0x80 ? 2 : 2 + (value[1] & 0x7F);
    }
    while (p < n && p + 1 < n) {
        const std::uint8_t tag = value[p];
        const std::uint8_t first = value[p + 1];
        std::size_t content = p + 2;
        std::uint64_t length = 0;
        if (first < 0x80) {
            length = first;
        } else {
            const std::size_t count = first & 0x7F;
            if (count != 0 && content < n) {
                std::size_t read = 0;
                while (read < count && content < n) {
                    // Once past the end the length stays there: shifting on would wrap it round
                    // to a small, plausible value.
                    const std::uint8_t octet = value[content++];
                    if (length <= n) length = (length << 8) | octet;
                    ++read;
                }
            }
        }
        if (length > n || content + length > n) return;
        const std::size_t end = content + static_cast<std::size_t>(length);
        if (tag == 0x82) {
            const std::string_view name = base::as_text(value.subspan(content, end - content));
            if (core::cert::utf8_length(name)) out.emplace_back(name);
        }
        if (end >= n) return;
        p = end;
    }
}

void collect_key_usage(ByteView value, std::vector<std::string>& out) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
        "Key Agreement",     "Certificate Sign", "CRL Sign",
    };
    if (value.size() <= 3) return;
    const std::uint8_t bits = value[3];
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (bits & (0x80u >> i)) out.emplace_back(kNames[i]);
    }
}

bool marks_ca(ByteView value) {
    static constexpr std::uint8_t kTrue[] = {0x01, 0x01, 0xFF};
    return value.size() >= 3 && std::search(value.begin(), value.end(), std::begin(kTrue), std::end(kTrue)) != value.end();
}

std::string digest_hex(const EVP_MD* md, ByteView data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return {};
    return base::hex_encode(ByteView(out, size));
}

// The DER of the first PEM certificate in the text; the text itself when it has no header.
std::optional<base::Bytes> certificate_der_of(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) return base::to_bytes(text);
    const std::size_t end = text.find(kEnd);
    if (end == std::string_view::npos || end < begin) return std::nullopt;
    std::string_view body = text.substr(begin, end + kEnd.size() - begin);

    std::string base64;
    while (!body.empty()) {
        const std::size_t line_end = body.find('\n');
        std::string_view line = body.substr(0, line_end);
        body = line_end == std::string_view::npos ? std::string_view() : body.substr(line_end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("-----")) base64 += line;
    }
    auto der_bytes = base::base64_decode(base64);
    if (!der_bytes) return std::nullopt;
    return std::move(der_bytes).value();
}

std::optional<std::int64_t> day_number(std::string_view text) {
    const auto date = time_text_to_date(text);
    if (!date) return std::nullopt;
    return base::days_from_civil(date->year, date->month, date->day);
}

}  // namespace

std::optional<std::uint32_t> curve_size_from_oid(ByteView oid_contents) {
    auto oid = der::Oid::from_contents(oid_contents);
    if (!oid) return std::nullopt;
    const std::string text = oid->to_string();
    if (text == "1.2.840.10045.3.1.7") return 256;
    if (text == "1.3.132.0.34") return 384;
    if (text == "1.3.132.0.35") return 521;
    return std::nullopt;
}

std::optional<base::CivilDate> time_text_to_date(std::string_view text) {
    if (text.size() >= 19) {
        // RFC 3339 allows a leap second, which the UTC clock itself never shows.
        std::string adjusted(text);
        if (adjusted.size() > 18 && adjusted.compare(17, 2, "60") == 0) adjusted.replace(17, 2, "59");
        if (auto time = base::parse_rfc3339(adjusted)) {
            const base::CivilTime civil = base::to_civil(*time);
            return base::CivilDate{civil.year, civil.month, civil.day};
        }
    }
    if (text.size() < 10 || text[4] != '-') return std::nullopt;
    const auto field = [&](std::size_t at, std::size_t digits) -> std::optional<std::int64_t> {
        std::string_view part = text.substr(at, digits);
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
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 ||
        *day > base::days_in_month(*year, static_cast<unsigned>(*month)))
        return std::nullopt;
    return base::CivilDate{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

std::string format_distinguished_name(ByteView name_der) {
    der::Reader input(name_der);
    auto name = input.read(der::tag::sequence);
    if (!name) return {};
    return name_text(name->contents());
}

std::optional<CertificateMetadata> extract_certificate_metadata(std::string_view text) {
    return extract_certificate_metadata_at(text, base::UtcTime::now());
}

std::optional<CertificateMetadata> extract_certificate_metadata_at(std::string_view text, base::UtcTime now) {
    const auto certificate_der = certificate_der_of(text);
    if (!certificate_der) return std::nullopt;
    const auto parts = read_certificate(*certificate_der);
    if (!parts) return std::nullopt;

    CertificateMetadata m;
    m.subject_cn = first_common_name(parts->subject);
    m.issuer_cn = first_common_name(parts->issuer);
    m.subject = name_text(parts->subject);
    m.issuer = name_text(parts->issuer);
    m.serial = base::hex_encode(parts->serial);
    m.not_before = parts->not_before;
    m.not_after = parts->not_after;
    m.algorithm = signature_name(parts->signature_oid);

    if (parts->key_oid == "1.2.840.10045.2.1") {
        m.key_algorithm = "ECDSA";
        std::optional<std::uint32_t> size;
        if (parts->key_parameters && parts->key_parameters->tag == der::tag::object_identifier)
            size = curve_size_from_oid(parts->key_parameters->contents());
        m.key_size = size.value_or(256);
    } else if (parts->key_oid == "1.2.840.113549.1.1.1") {
        m.key_algorithm = "RSA";
        m.key_size = rsa_modulus_bits(parts->key_bits);
    } else {
        m.key_algorithm = parts->key_oid;
    }

    bool san_seen = false;
    for (const auto& [id, value] : parts->extensions) {
        if (id == "2.5.29.17" && !san_seen) {
            san_seen = true;
            collect_dns_names(value, m.san_dns);
        } else if (id == "2.5.29.19") {
            m.is_ca = m.is_ca || marks_ca(value);
        } else if (id == "2.5.29.15") {
            collect_key_usage(value, m.key_usage);
        }
    }

    m.fingerprint_sha256 = digest_hex(EVP_sha256(), *certificate_der);
    m.fingerprint_sha1 = digest_hex(EVP_sha1(), *certificate_der);

    const auto start = day_number(m.not_before);
    const auto end = day_number(m.not_after);
    if (start && end) {
        const base::CivilTime today = base::to_civil(now);
        m.validity_days = *end - *start;
        m.days_remaining = std::max<std::int64_t>(0, *end - base::days_from_civil(today.year, today.month, today.day));
    }
    m.issued_at = now;
    return m;
}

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
    out["issued_at"] = base::format_rfc3339(m.issued_at);
    return out;
}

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
