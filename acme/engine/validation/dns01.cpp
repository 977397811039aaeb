#include <utility>  // before any Asio header

#include "acme/engine/validation/dns01.hpp"

#include <openssl/sha.h>

#include <vector>

#include "acme/engine/unicode_text.hpp"
#include "base/utf8_text.hpp"
#include "acme/engine/validation/dns_resolver.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine::validation {

namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server::processing";
constexpr std::uint16_t kTypeTxt = 16;

// The record as text: a TXT record's character-strings joined (invalid UTF-8 replaced by
// U+FFFD), any other record (the alias records of the answer) in presentation form. Nothing for
// a record without data.
std::optional<std::string> record_text(const DnsRecord& record) {
    if (record.type != kTypeTxt) {
        if (record.presentation.empty()) return std::nullopt;
        return record.presentation;
    }
    if (record.txt_strings.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& part : record.txt_strings) joined += part;
    return base::utf8_lossy(base::as_bytes(joined));
}

// Quotes first, then white space: a value with spaces outside its quotes keeps them.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return trim_unicode_white_space(text);
}

// The index of the first record that carries the expected value, logging each record examined.
std::optional<std::size_t> first_match(const std::vector<DnsRecord>& records, std::string_view expected) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::optional<std::string> text = record_text(records[i]);
        if (!text) continue;
        const std::string_view value = trimmed(*text);
        log::debug(kTarget, "Found TXT record: {}", value);
        if (value == expected) return i;
    }
    return std::nullopt;
}

}  // namespace

std::string dns01_txt_name(std::string_view identifier_value) {
    if (identifier_value.starts_with("*.")) identifier_value.remove_prefix(2);
    return "_acme-challenge." + std::string(identifier_value);
}

std::string dns01_expected_value(std::string_view key_authorization) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(), digest);
    return base::base64url_encode(base::ByteView(digest, sizeof digest));
}

boost::asio::awaitable<bool> validate_dns01(std::string key_authorization, std::string identifier_value,
                                            std::optional<std::string> dns_servers) {
    const std::string txt_name = dns01_txt_name(identifier_value);
    const std::string expected = dns01_expected_value(key_authorization);
    log::info(kTarget, "DNS-01 validation: querying TXT record at {}", txt_name);
    log::debug(kTarget, "Expected TXT value: {}", expected);

    auto resolver = build_dns_resolver(dns_servers);
    if (!resolver) {
        log::error(kTarget, "DNS-01: failed to create DNS resolver: {}", resolver.error());
        co_return false;
    }
    std::shared_ptr<DnsResolver> owned = std::move(resolver).value();
    const base::Result<std::vector<DnsRecord>, DnsError> answer = co_await owned->lookup_txt(txt_name);
    owned.reset();  // one lookup per validation: the resolver goes now
    if (!answer) {
        log::warn(kTarget, "DNS-01 validation failed: DNS query error for {}: {}", txt_name, answer.error().detail);
        co_return false;
    }
    if (first_match(*answer, expected)) {
        log::info(kTarget, "DNS-01 validation succeeded for {}", identifier_value);
        co_return true;
    }
    log::warn(kTarget, "DNS-01 validation failed: no matching TXT record found at {}. Expected: {}", txt_name, expected);
    co_return false;
}

}  // namespace drelm::acme::engine::validation
