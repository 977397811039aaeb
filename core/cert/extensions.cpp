/*
 * Turns typed certificate extension records into the DER bytes that go inside an extension's
 * extnValue. The value functions describe their structure as nested calls on a der::Writer, which
 * remembers a failure until finish() returns either the bytes or the error. A caller puts such a
 * result into an Extension, and write_extension then wraps it with its OID and critical flag in
 * the caller's own writer. The issuer metadata value differs in that its content is JSON text
 * inside a UTF8String, made whole or joined from two prepared parts around the issue time.
 */
#include "core/cert/extensions.hpp"

#include <algorithm>

#include "base/time.hpp"

namespace drelm::core::cert {

namespace {

// Context tag numbers of the GeneralName choices uniformResourceIdentifier [6] and dNSName [2].
constexpr std::uint32_t kUriName = 6;
constexpr std::uint32_t kDnsName = 2;

// The values are built from typed fields; the one way they fail is a text outside IA5 (a URL or
// DNS name), which the writer records and finish() reports.
template <typename Body>
base::Result<base::Bytes, der::DerError> build(Body&& body) {
    der::Writer w;
    body(w);
    return std::move(w).finish();
}

void write_uri(der::Writer& w, std::uint32_t tag_number, std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The return leaves only this function: the enclosing lambdas run on and may write
            // more, so the error surfaces at finish(), not here.
            w.fail(der::DerError(der::DerError::Kind::InvalidValue, std::nullopt,
                                 "invalid IA5String value: " + std::string(text)));
            return;
        }
    }
    // The implicit tag replaces the IA5String tag and the text goes in as raw bytes, which is why
    // the character range is checked above. An empty text passes the loop and gives an element of
    // zero length.
    w.implicit(tag_number, base::as_bytes(text));
}

// One DistributionPoint { distributionPoint [0] { fullName [0] { URI } } }.
void write_distribution_point(der::Writer& w, std::string_view url) {
    w.sequence([&] {
        // The two [0] tags are different levels. The outer one is explicit, since
        // DistributionPointName is a CHOICE; the inner one is fullName and stands in for the
        // SEQUENCE OF tag of GeneralNames, so no further SEQUENCE is written.
        w.constructed(der::Tag::context(0, true), [&] {
            w.constructed(der::Tag::context(0, true), [&] { write_uri(w, kUriName, url); });
        });
    });
}

// A JSON string as nlohmann::json's dump() writes it: quote, backslash and the control characters
// escaped (\b \f \n \r \t, the others as \u00xx), every other byte as it is. Written by hand
// because this object is made for every certificate issued, and building it as a JSON value
// cost more than the rest of the extensions together.
void append_json_string(std::string& out, std::string_view text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and be escaped.
    auto needs_escape = [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; };
    out += '"';
    while (!text.empty()) {
        // Copies the run before the next escape in one go. For a"b the first pass appends a and
        // \", leaving b; the second finds nothing to escape, so plain equals the size and the loop
        // ends.
        const auto plain = static_cast<std::size_t>(std::find_if(text.begin(), text.end(), needs_escape) - text.begin());
        out.append(text.substr(0, plain));
        if (plain == text.size()) break;
        const char c = text[plain];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const auto u = static_cast<unsigned char>(c);
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0x0F];
            }
        }
        text.remove_prefix(plain + 1);
    }
    out += '"';
}

}  // namespace

KeyUsage KeyUsage::of(std::initializer_list<KeyUsageBit> usages) {
    KeyUsage k;
    // The enum value is the shift, so KeyCertSign (5) and CrlSign (6) give 0x20 | 0x40 = 0x60. A
    // repeated usage changes nothing.
    for (auto u : usages) k.bits = static_cast<std::uint16_t>(k.bits | (1u << static_cast<unsigned>(u)));
    return k;
}

CertificatePolicies CertificatePolicies::default_policy() { return from_oids({oids::default_policy}); }

CertificatePolicies CertificatePolicies::from_oids(std::vector<der::Oid> list) {
    CertificatePolicies p;
    // Must run before the move below, which empties the list it reads.
    for (const auto& oid : list) p.policy_information.push_back({oid, {}});
    p.policy_oids = std::move(list);
    return p;
}

IssuerMetadata IssuerMetadata::create(std::string ca_id) {
    // Positional initialisation: the values follow the field order in the struct. All fields are
    // strings, so reordering them there would still compile but put values under the wrong names.
    return {kSoftware, kVersion, kBuild, base::format_rfc3339(base::UtcTime::now()), std::move(ca_id)};
}

std::string IssuerMetadata::to_json() const {
    std::string out;
    // Only a size hint; escapes can make the text longer, and the string then grows.
    out.reserve(64 + software.size() + version.size() + build.size() + issued_at.size() + ca_id.size());
    out += "{\"software\":";
    append_json_string(out, software);
    out += ",\"version\":";
    append_json_string(out, version);
    out += ",\"build\":";
    append_json_string(out, build);
    out += ",\"issued_at\":";
    append_json_string(out, issued_at);
    out += ",\"ca_id\":";
    append_json_string(out, ca_id);
    out += '}';
    return out;
}

IssuerMetadata::JsonAround IssuerMetadata::json_around_issued_at() const {
    IssuerMetadata timeless = *this;
    // With the time cleared, to_json writes "" in its place, which is the marker searched for
    // below. The search depends on to_json spelling the key exactly this way, without spaces.
    timeless.issued_at.clear();
    std::string json = timeless.to_json();
    // Every quote inside a value is escaped, so the unescaped key and empty value occur once.
    constexpr std::string_view key = ",\"issued_at\":";
    const std::size_t at = json.find(std::string(key) + "\"\"");
    JsonAround around;
    around.head = json.substr(0, at + key.size());
    // The 2 skips the empty value's quotes, because append_json_string adds its own pair when the
    // time is put in. The tail thus starts at ,"ca_id":.
    around.tail = json.substr(at + key.size() + 2);
    return around;
}

base::Result<base::Bytes, der::DerError> basic_constraints_value(const BasicConstraints& bc) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            // cA DEFAULT FALSE: written only when TRUE; a path length only means something then.
            if (bc.ca) {
                w.boolean(true);
                // Tests presence, not value, so a path length of 0 is written. Without ca the
                // result is an empty SEQUENCE, and a path_len that is set is dropped.
                if (bc.path_len) w.integer(std::uint64_t{*bc.path_len});
            }
        });
    });
}

base::Result<base::Bytes, der::DerError> key_usage_value(KeyUsage usage) {
    // A named-bit BIT STRING: bit n is the n-th bit from the most significant end of the first
    // byte; DER drops trailing zero bits.
    int highest = -1;
    for (int bit = 0; bit < 16; ++bit)
        if ((usage.bits >> bit) & 1) highest = bit;
    base::Bytes bytes;
    std::uint8_t unused = 0;
    if (highest >= 0) {
        // KeyCertSign and CrlSign, for example, have highest = 6: one byte, 0x04 | 0x02 = 0x06,
        // with 7 - 6 = 1 unused bit. DecipherOnly (8) needs a second byte, 0x80, with 7 unused
        // bits. An empty set skips this block and stays at no bytes and 0 unused bits.
        bytes.assign(static_cast<std::size_t>(highest / 8 + 1), 0);
        for (int bit = 0; bit <= highest; ++bit)
            if ((usage.bits >> bit) & 1) bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        unused = static_cast<std::uint8_t>(7 - highest % 8);
    }
    return build([&](der::Writer& w) { w.bit_string(bytes, unused); });
}

base::Result<base::Bytes, der::DerError> ext_key_usage_value(const std::vector<der::Oid>& purposes) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            for (const auto& p : purposes) w.oid(p);
        });
    });
}

base::Result<base::Bytes, der::DerError> authority_key_identifier_value(base::ByteView key_id) {
    // Only keyIdentifier [0] is written; the optional issuer and serial number fields are left
    // out.
    return build([&](der::Writer& w) { w.sequence([&] { w.implicit(0, key_id); }); });
}

base::Result<base::Bytes, der::DerError> distribution_points_value(const std::vector<std::string>& urls) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            // Each URL becomes a DistributionPoint of its own, not one more name within a single
            // point.
            for (const auto& url : urls) write_distribution_point(w, url);
        });
    });
}

base::Result<base::Bytes, der::DerError> authority_info_access_value(const AuthorityInfoAccess& aia) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            auto access = [&](const der::Oid& method, const std::string& url) {
                w.sequence([&] {
                    w.oid(method);
                    write_uri(w, kUriName, url);
                });
            };
            for (const auto& url : aia.ocsp_urls) access(oids::ad_ocsp, url);
            for (const auto& url : aia.ca_issuer_urls) access(oids::ad_ca_issuers, url);
        });
    });
}

base::Result<base::Bytes, der::DerError> subject_info_access_value(const std::vector<AccessDescription>& sia) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            for (const auto& d : sia) {
                w.sequence([&] {
                    w.oid(d.method);
                    write_uri(w, kUriName, d.uri);
                });
            }
        });
    });
}

base::Result<base::Bytes, der::DerError> certificate_policies_value(const CertificatePolicies& policies) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            // Only policy_information is encoded; a change made to policy_oids alone does not
            // reach the extension.
            for (const auto& info : policies.policy_information) {
                w.sequence([&] {
                    w.oid(info.policy);
                    // The qualifiers are optional but may not be an empty list, so with none the
                    // SEQUENCE is left out altogether.
                    if (!info.qualifiers.empty()) {
                        w.sequence([&] {
                            for (const auto& q : info.qualifiers) {
                                w.sequence([&] {
                                    w.oid(q.qualifier_id);
                                    q.qualifier.write(w);
                                });
                            }
                        });
                    }
                });
            }
        });
    });
}

base::Result<base::Bytes, der::DerError> policy_mappings_value(const std::vector<PolicyMapping>& mappings) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            for (const auto& m : mappings) {
                w.sequence([&] {
                    // Issuer policy first, then subject policy. Both are plain OIDs, so swapping
                    // them would still encode but reverse the mapping.
                    w.oid(m.issuer_domain_policy);
                    w.oid(m.subject_domain_policy);
                });
            }
        });
    });
}

base::Result<base::Bytes, der::DerError> name_constraints_value(const NameConstraints& constraints) {
    return build([&](der::Writer& w) {
        auto subtrees = [&](std::uint32_t number, const std::vector<std::string>& names) {
            // GeneralSubtrees needs at least one entry, so an empty list omits its [n] element.
            if (names.empty()) return;
            w.constructed(der::Tag::context(number, true), [&] {
                // A subtree holds only its base name: minimum has its default of 0, which DER
                // leaves out, and maximum is absent.
                for (const auto& n : names) w.sequence([&] { write_uri(w, kDnsName, n); });
            });
        };
        w.sequence([&] {
            subtrees(0, constraints.permitted_dns);
            subtrees(1, constraints.excluded_dns);
        });
    });
}

base::Result<base::Bytes, der::DerError> policy_constraints_value(const PolicyConstraints& constraints) {
    return build([&](der::Writer& w) {
        w.sequence([&] {
            auto skip = [&](std::uint32_t number, std::optional<std::uint32_t> value) {
                if (!value) return;
                // [n] IMPLICIT SkipCerts: the INTEGER's contents under the context tag.
                base::Bytes contents;
                // Collects the big-endian bytes without leading zeros: 300 gives 01 2C. The shift
                // > 0 test keeps the last byte even when it is zero, so 0 gives 00 and contents is
                // never empty below.
                for (int shift = 24; shift >= 0; shift -= 8) {
                    const auto b = static_cast<std::uint8_t>(*value >> shift);
                    if (contents.empty() && b == 0 && shift > 0) continue;
                    contents.push_back(b);
                }
                // INTEGER is signed, so a set top bit needs a zero byte in front: 128 becomes 00
                // 80, where 80 alone would read as -128.
                if (contents[0] & 0x80) contents.insert(contents.begin(), 0);
                w.implicit(number, contents);
            };
            skip(0, constraints.require_explicit_policy);
            skip(1, constraints.inhibit_policy_mapping);
        });
    });
}

base::Result<base::Bytes, der::DerError> inhibit_any_policy_value(std::uint32_t skip_certs) {
    return build([&](der::Writer& w) { w.integer(std::uint64_t{skip_certs}); });
}

base::Result<base::Bytes, der::DerError> issuer_metadata_value(const IssuerMetadata& metadata) {
    der::Writer w;
    w.utf8_string(metadata.to_json());
    return std::move(w).finish();
}

base::Result<base::Bytes, der::DerError> issuer_metadata_value(const IssuerMetadata::JsonAround& around,
                                                               std::string_view issued_at) {
    std::string json;
    json.reserve(around.head.size() + issued_at.size() + around.tail.size() + 2);
    json += around.head;
    // The time is quoted and escaped as in to_json, so parts taken from a record give the same
    // JSON as encoding that record whole with this time.
    append_json_string(json, issued_at);
    json += around.tail;
    der::Writer w(json.size() + 4);
    w.utf8_string(json);
    return std::move(w).finish();
}

void write_extension(der::Writer& w, const Extension& extension) {
    w.sequence([&] {
        w.oid(extension.oid);
        if (extension.critical) w.boolean(true);
        // The value must already be a complete DER encoding; the OCTET STRING wraps it unchanged.
        w.octet_string(extension.value);
    });
}

void write_extensions(der::Writer& w, const std::vector<Extension>& extensions) {
    w.sequence([&] {
        // Keeps the vector's order and does not merge entries with the same OID.
        for (const auto& e : extensions) write_extension(w, e);
    });
}

}  // namespace drelm::core::cert
