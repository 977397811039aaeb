/*
 * Turns a subject record into a DER Name and back, and checks it against fixed limits. One
 * attribute walk fixes the order and the string types; the DER writer and the decoded form both
 * run on it, so the two agree. In the other direction a Name is decoded to RDNs and one collector
 * sorts their attributes into the record's fields. Checking is a separate step: the builders, the
 * encoder and the reader do not call validate, so a caller that needs the limits runs it itself.
 */
#include "core/cert/subject_name.hpp"

#include <fmt/format.h>

namespace drelm::core::cert {

using base::Err;

// The cast to an rvalue makes the call pick the && overload; without std::move it would pick this
// overload again and recurse without end. The add_ builders are paired the same way.
SubjectName SubjectName::with_organization(std::string value) const& {
    SubjectName copy = *this;
    return std::move(copy).with_organization(std::move(value));
}
// Changes the object in place and moves it out, so a chain of builders on a temporary hands one
// record along instead of copying its strings and lists. The object it is called on is left
// moved-from.
SubjectName SubjectName::with_organization(std::string value) && {
    organization = std::move(value);
    return std::move(*this);
}
SubjectName SubjectName::add_organizational_unit(std::string value) const& {
    SubjectName copy = *this;
    return std::move(copy).add_organizational_unit(std::move(value));
}
SubjectName SubjectName::add_organizational_unit(std::string value) && {
    organizational_units.push_back(std::move(value));
    return std::move(*this);
}
SubjectName SubjectName::add_domain_component(std::string value) const& {
    SubjectName copy = *this;
    return std::move(copy).add_domain_component(std::move(value));
}
SubjectName SubjectName::add_domain_component(std::string value) && {
    domain_components.push_back(std::move(value));
    return std::move(*this);
}

// An optional holding "" counts as set, unlike an empty common name: with organization = "" this
// is false, and the attribute walk passes on an O with an empty value.
bool SubjectName::empty() const {
    return domain_components.empty() && organizational_units.empty() && common_name.empty() &&
           !country && !state && !locality && !organization && !serial_number && !email &&
           !user_id;
}

namespace {

base::Result<void, CoreError> check_length(std::string_view label, std::string_view value,
                                           std::size_t limit) {
    // The limit counts code points, not bytes: 64 times "é" is 128 bytes yet fits a common name.
    // Text that is not UTF-8 has no length and is refused before the comparison.
    const auto length = utf8_length(value);
    if (!length)
        return Err(CoreError::invalid_name(fmt::format("{} is not valid UTF-8", label)));
    if (*length > limit)
        return Err(CoreError::invalid_name(
            fmt::format("{} must be at most {} characters (got {})", label, limit, *length)));
    return {};
}

// local@domain: printable ASCII without blanks, one "@", both sides non-empty, the domain made of
// non-empty dot-separated labels.
bool is_email_address(std::string_view text) {
    const auto at = text.find('@');
    // Refuses text without "@", "@b" (at is 0) and "a@" (at is 1, size is 2). The last test also
    // keeps the domain below non-empty, which front() and back() require.
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
    if (text.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return false;
    }
    const std::string_view domain = text.substr(at + 1);
    // No dot is required, so "a@host" passes, while "a@b..c" fails on the empty label between its
    // dots.
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        return false;
    return true;
}

}  // namespace

// Stops at the first failure, so only one fault is reported. An empty common name has length 0 and
// passes, and so does a record with nothing set.
base::Result<void, CoreError> SubjectName::validate() const {
    DRELM_TRY_VOID(check_length("Common name", common_name, kMaxCommonName));
    if (country) {
        const std::string& c = *country;
        // The size test comes first, so the indexing only runs on exactly two characters. Both
        // "de" and "DEU" fail.
        if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z')
            return Err(CoreError::invalid_name(fmt::format(
                "Country must be exactly two upper-case letters (ISO 3166), got '{}'", c)));
    }
    for (const auto& dc : domain_components)
        DRELM_TRY_VOID(check_length("Domain component", dc, kMaxAttribute));
    for (const auto& ou : organizational_units)
        DRELM_TRY_VOID(check_length("Organizational unit", ou, kMaxAttribute));
    // Points at the members, so no string is copied; the label goes into the error text. Country
    // is left out because its form is checked above. A new optional attribute needs a row here and
    // a place in empty, to_display_string, for_each_attribute and collect_attributes.
    const std::pair<const char*, const std::optional<std::string>*> optional_attributes[] = {
        {"State", &state},
        {"Locality", &locality},
        {"Organization", &organization},
        {"Serial number", &serial_number},
        {"E-mail address", &email},
        {"User id", &user_id},
    };
    for (const auto& [label, value] : optional_attributes)
        if (*value) DRELM_TRY_VOID(check_length(label, **value, kMaxAttribute));
    if (email && !is_email_address(*email))
        return Err(CoreError::invalid_name(fmt::format("Invalid e-mail address '{}'", *email)));
    return {};
}

base::Result<SubjectName, CoreError> SubjectName::validated(SubjectName name) {
    DRELM_TRY_VOID(name.validate());
    return name;
}

std::string SubjectName::to_display_string() const {
    std::vector<std::string> parts;
    if (!common_name.empty()) parts.push_back("CN=" + common_name);
    // The lists run from broad to narrow, so they are read backwards to put the most specific
    // entry first: domain_components {"com", "example"} shows as "DC=example, DC=com".
    for (auto it = organizational_units.rbegin(); it != organizational_units.rend(); ++it)
        parts.push_back("OU=" + *it);
    if (organization) parts.push_back("O=" + *organization);
    if (locality) parts.push_back("L=" + *locality);
    if (state) parts.push_back("ST=" + *state);
    if (country) parts.push_back("C=" + *country);
    for (auto it = domain_components.rbegin(); it != domain_components.rend(); ++it)
        parts.push_back("DC=" + *it);
    if (serial_number) parts.push_back("serialNumber=" + *serial_number);
    if (email) parts.push_back("emailAddress=" + *email);
    if (user_id) parts.push_back("UID=" + *user_id);
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace drelm::core::cert

namespace drelm::core::cert {

namespace {

// Calls `attribute(type, string type, value)` for each attribute set, in the order of the Name.
template <typename Fn>
void for_each_attribute(const SubjectName& name, Fn&& attribute) {
    for (const auto& dc : name.domain_components) attribute(oids::domain_component, der::tag::ia5_string, dc);
    if (name.country) attribute(oids::country, der::tag::printable_string, *name.country);
    if (name.state) attribute(oids::state, der::tag::utf8_string, *name.state);
    if (name.locality) attribute(oids::locality, der::tag::utf8_string, *name.locality);
    if (name.organization) attribute(oids::organization, der::tag::utf8_string, *name.organization);
    for (const auto& ou : name.organizational_units) attribute(oids::organizational_unit, der::tag::utf8_string, ou);
    if (!name.common_name.empty()) attribute(oids::common_name, der::tag::utf8_string, name.common_name);
    if (name.serial_number) attribute(oids::serial_number, der::tag::printable_string, *name.serial_number);
    if (name.email) attribute(oids::email_address, der::tag::ia5_string, *name.email);
    if (name.user_id) attribute(oids::user_id, der::tag::utf8_string, *name.user_id);
}

}  // namespace

void write_subject_name(der::Writer& w, const SubjectName& name) {
    w.sequence([&] {
        for_each_attribute(name, [&](const der::Oid& type, der::Tag string_tag, std::string_view value) {
            // A new SET for each call is what gives every attribute its own RDN; with a single
            // member there is no DER set ordering to settle.
            w.set_of([&] {
                w.sequence([&] {
                    w.oid(type);
                    w.string(string_tag, value);
                });
            });
        });
    });
}

DistinguishedName written_distinguished_name(const SubjectName& name) {
    DistinguishedName dn;
    // The inner braces build an RDN of one attribute, matching the SET the writer opens. Values
    // are not checked against their string type here, so a name that encode_name refuses still
    // gives a result.
    for_each_attribute(name, [&](const der::Oid& type, der::Tag string_tag, std::string_view value) {
        const auto text = base::as_bytes(value);
        dn.push_back({AttributeTypeAndValue{type, AnyValue{string_tag, base::Bytes(text.begin(), text.end())}}});
    });
    return dn;
}

base::Result<base::Bytes, CoreError> encode_name(const SubjectName& name) {
    der::Writer w;
    write_subject_name(w, name);
    // write_subject_name returns nothing, so a value that does not fit its string type comes to
    // light only when the writer is finished.
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(encoding_error_from_der(out.error()));
    return std::move(out).value();
}

namespace {

struct Collected {
    SubjectName name;
    // Kept apart from the text because an empty common_name could mean either no CN or a CN with
    // empty text.
    bool has_common_name = false;
};

Collected collect_attributes(const DistinguishedName& rdns) {
    Collected c;
    auto first = [](std::optional<std::string>& slot, const AnyValue& v) {
        if (!slot) slot = attribute_value_text(v);
    };
    // The two loops flatten RDNs: a CN and an O sharing one RDN land in two fields, and writing
    // the record again gives two RDNs.
    for (const auto& rdn : rdns) {
        for (const auto& atv : rdn) {
            const der::Oid& t = atv.type;
            if (t == oids::common_name) {
                // The first CN sets the flag even when its text is empty, so "" followed by "b"
                // keeps "".
                if (!c.has_common_name) c.name.common_name = attribute_value_text(atv.value);
                c.has_common_name = true;
            } else if (t == oids::domain_component) {
                c.name.domain_components.push_back(attribute_value_text(atv.value));
            } else if (t == oids::organizational_unit) {
                c.name.organizational_units.push_back(attribute_value_text(atv.value));
            } else if (t == oids::country) {
                first(c.name.country, atv.value);
            } else if (t == oids::state) {
                first(c.name.state, atv.value);
            } else if (t == oids::locality) {
                first(c.name.locality, atv.value);
            } else if (t == oids::organization) {
                first(c.name.organization, atv.value);
            } else if (t == oids::serial_number) {
                first(c.name.serial_number, atv.value);
            } else if (t == oids::email_address) {
                first(c.name.email, atv.value);
            } else if (t == oids::user_id) {
                first(c.name.user_id, atv.value);
            }
        }
    }
    return c;
}

}  // namespace

SubjectName subject_name_from_rdns(const DistinguishedName& name) {
    return collect_attributes(name).name;
}

base::Result<SubjectName, CoreError> SubjectName::from_x509_name(base::ByteView name_der) {
    auto rdns = decode_name(name_der);
    if (!rdns.has_value()) return Err(decoding_error_from_der(rdns.error()));
    Collected c = collect_attributes(rdns.value());
    // Tests the flag, not the text, so a CN that is present but empty is accepted.
    if (!c.has_common_name) return Err(CoreError::invalid_name("No CN in subject"));
    // c.name is a member, not a local variable, so a plain return would copy it.
    return std::move(c.name);
}

}  // namespace drelm::core::cert
