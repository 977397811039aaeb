/*
 * Renders an inspected certificate as one text report: a short graded summary, an OpenSSL-like
 * detail listing and the fingerprints. Data goes one way, from the record and the summary computed
 * from it, through section functions that append to a shared report buffer, which is moved out at
 * the end. That buffer escapes every piece of text it is given, so the sections pass certificate
 * strings on unaltered. The sections must run in their fixed order, since each one just appends,
 * and one clock value serves them all so that their statements about expiry rest on the same
 * moment.
 */
#include "certinspect/report.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/utf8.hpp"
#include "certinspect/colour.hpp"
#include "certinspect/summary.hpp"

namespace drelm::certinspect {
namespace {

// These glyphs go through printable like any other text, so the literals have to be UTF-8 encoded;
// in another encoding their bytes would come out as backslash escapes.
constexpr std::string_view check_mark = "\u2713";
constexpr std::string_view cross = "\u2717";
constexpr std::string_view warning_sign = "\u26a0";
constexpr std::string_view full_block = "\u2588";
constexpr std::string_view light_shade = "\u2591";

constexpr std::int64_t seconds_per_day = 86'400;

std::string integer_to_text(std::int64_t n) { return std::to_string(n); }

// The glyph is a string because the bar characters take three bytes each in UTF-8, which rules out
// the fill constructor of std::string. A count of zero or less gives an empty string, which is
// what the shaded part of a full bar needs.
std::string repeat_glyph(std::string_view glyph, std::int64_t n) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += glyph;
    return out;
}

// Certificate texts with control characters (C0, DEL and C1) and bytes that are not UTF-8
// escaped as a backslash and two hexadecimal digits, the way OpenSSL escapes names.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Taking an unsigned char keeps the value within 0 to 255, so the output is exactly a
    // backslash and two digits, and with the terminator it fills the four bytes of the buffer.
    auto escape = [&](unsigned char b) {
        char piece[4];
        std::snprintf(piece, sizeof piece, "\\%02X", b);
        out += piece;
    };
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) escape(b);
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        // From 0x80 up, a byte is judged together with those after it. Only the first byte of a
        // rejected sequence is escaped before decoding starts again at the next one, so damaged
        // input costs no valid character that follows. The C1 control U+0085, bytes C2 85, thus
        // becomes \C2\85: first as a control, then as a stray continuation byte.
        const auto c = base::decode_utf8_char(text.substr(i));
        const bool c1_control = c && c->code_point < 0xA0;  // U+0080..U+009F
        if (!c || c1_control) {
            escape(b);
            ++i;
            continue;
        }
        out.append(text.substr(i, c->length));
        i += c->length;
    }
    return out;
}

// The report under construction: every text passes through `printable`, line ends are added
// only by `end_line`.
class Report {
public:
    explicit Report(bool colour) : colour_(colour) {}

    Report& text(std::string_view t) {
        out_ += printable(t);
        return *this;
    }
    Report& span(std::string_view t, Colour colour, Style style = Style::None) {
        // Escaping comes before styling: a control character in the certificate text is already
        // harmless text when the styling is added, and whatever append_styled adds is not itself
        // escaped.
        append_styled(out_, printable(t), colour, style, colour_);
        return *this;
    }
    Report& span(std::string_view t, Style style) { return span(t, Colour::None, style); }
    Report& end_line() {
        // The newline goes straight into the buffer because text would turn it into \0A. A line
        // break inside a certificate name therefore cannot start a new report line.
        out_ += '\n';
        return *this;
    }
    // A summary line's 20-character label field: four blanks, the label and its colon.
    Report& label(std::string_view name) {
        std::string field = "    " + std::string(name) + ":";
        // "Key" gives 8 characters and is padded with 12 blanks. Taking the larger size means that
        // a name too long for the field is kept whole rather than cut, at the cost of the
        // alignment.
        field.resize(std::max<std::size_t>(field.size(), 20), ' ');
        return text(field);
    }

    // Callable only on an rvalue, so the caller has to write std::move and thereby show that the
    // report is finished; the buffer is moved out, not copied.
    std::string take() && { return std::move(out_); }

private:
    bool colour_;
    std::string out_;
};

std::string percent_with_one_decimal(double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", p);
    return text;
}

// "Mar  5 09:07:03 2025 UTC".
std::string date_text(base::UtcTime t) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto c = base::to_civil(t);
    char text[64];
    // Months count from 1, so March (3) picks index 2; the modulo keeps the index inside the
    // table. The day is padded with a blank and the time with zeros, which keeps dates on
    // neighbouring lines aligned.
    std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %lld UTC", months[(c.month - 1) % 12], c.day, c.hour,
                  c.minute, c.second, static_cast<long long>(c.year));
    return text;
}

// Writes the bar, its closing bracket and the verdict; the caller has already written the opening
// bracket, since its lead-in text differs between the sections.
void lifetime_bar(Report& r, double percent, std::int64_t width) {
    // The cast drops the fraction, so a cell is filled only once it is wholly used up: 72.4
    // percent of 40 cells is 28.96, giving 28 full and 12 shaded. Clamping keeps both counts from
    // going negative when the percentage lies outside 0 to 100.
    auto filled = static_cast<std::int64_t>(std::clamp(percent / 100.0 * static_cast<double>(width), 0.0,
                                                       static_cast<double>(width)));
    if (percent >= 100.0) {
        r.span(repeat_glyph(full_block, width), Colour::Red);
        r.text("] ").span("EXPIRED", Colour::Red, Style::Bold);
    } else if (percent >= 70.0) {
        r.span(repeat_glyph(full_block, filled), Colour::Yellow).span(repeat_glyph(light_shade, width - filled), Style::Dim);
        r.text("] ").text(percent_with_one_decimal(percent) + "% - ").span("RENEW NOW", Colour::Yellow, Style::Bold);
    } else {
        r.span(repeat_glyph(full_block, filled), Colour::Green).span(repeat_glyph(light_shade, width - filled), Style::Dim);
        r.text("] ").span(percent_with_one_decimal(percent) + "%", Colour::Green);
    }
}

// Walks the subject text piece by piece, split at comma and blank, and returns the first piece
// that starts with "CN=", without that prefix. "C=US, O=Example, CN=host.test" gives "host.test".
// A subject without such a piece is returned whole, so the summary line still has something to
// show.
std::string common_name(const std::string& subject) {
    std::string_view rest = subject;
    while (true) {
        auto cut = rest.find(", ");
        std::string_view piece = rest.substr(0, cut);
        if (piece.starts_with("CN=")) return std::string(piece.substr(3));
        if (cut == std::string_view::npos) return subject;
        rest.remove_prefix(cut + 2);
    }
}

// Only DNS alternative names count; a wildcard that appears just in the subject's common name is
// not noticed here.
bool has_wildcard_name(const InspectedCertificate& cert) {
    return std::any_of(cert.subject_alt_names.begin(), cert.subject_alt_names.end(), [](const SanEntry& e) {
        return e.kind == SanEntry::Kind::Dns && e.value.size() >= 2 && e.value.starts_with("*.");
    });
}

void summary_section(Report& r, const InspectedCertificate& cert, const CertificateSummary& s, base::UtcTime now) {
    r.span("Certificate Summary", Colour::Cyan, Style::Bold).text(":").end_line();

    r.label("Type");
    // The CA test comes first, so a self-signed root reads "CA Certificate"; "Self-Signed" is left
    // for certificates that are not CAs.
    if (cert.is_ca) r.span("CA Certificate", Colour::Magenta, Style::Bold);
    else if (s.self_signed) r.span("Self-Signed", Colour::Yellow, Style::Bold);
    else r.span("End Entity", Colour::Green, Style::Bold);
    r.text(" (");
    // An absent level becomes the empty string, which matches none of the codes and so ends up as
    // "Unknown", as does any unlisted code.
    const std::string level = s.validation_level.value_or("");
    if (level == "EV") r.span("Extended Validation", Colour::Green);
    else if (level == "OV") r.span("Organization Validated", Colour::Cyan);
    else if (level == "DV") r.span("Domain Validated", Colour::Blue);
    else if (level == "IV") r.span("Individual Validated", Colour::Yellow);
    else r.span("Unknown", Style::Dim);
    r.text(")").end_line();

    if (!cert.is_ca) {
        r.label("Grade");
        const std::string grade(1, s.grade);
        switch (s.grade) {
            case 'A': r.span(grade, Colour::Green, Style::Bold); break;
            case 'B': r.span(grade, Colour::Cyan, Style::Bold); break;
            case 'C': r.span(grade, Colour::Yellow, Style::Bold); break;
            case 'D': r.span(grade, Colour::Red); break;
            default: r.span(grade, Colour::Red, Style::Bold); break;
        }
    } else {
        // A CA gets this line in place of a grade, and self_signed alone chooses between the two
        // wordings. The wildcard answer follows on the same line in both cases.
        r.label("Trust").span(s.self_signed ? "Trusted Root" : "Trusted CA", Colour::Green, Style::Bold);
    }
    r.text("    Wildcard: ");
    if (has_wildcard_name(cert)) r.span("Yes", Colour::Magenta);
    else r.span("No", Style::Dim);
    r.end_line();

    // Only the first warning is shown, so the order of the warnings in the summary decides what
    // the reader sees. The 20 blanks place it under the values, matching the width of the label
    // field.
    if (s.grade != 'A' && !s.warnings.empty()) {
        r.text(std::string(20, ' ')).span(warning_sign, Colour::Yellow, Style::Bold).text(" ");
        r.span("(" + s.warnings.front() + ")", Colour::Yellow).end_line();
    }

    r.label("Subject").span(common_name(cert.subject), Colour::White, Style::Bold).end_line();
    r.label("Issuer").span(cert.issuer, Colour::Yellow);
    if (s.brand) r.text(" (").span(*s.brand, Colour::Cyan).text(")");
    r.end_line();
    r.label("Purpose").span(s.usage, Colour::Green).end_line().end_line();

    r.label("Key");
    const auto bits = integer_to_text(cert.key_size);
    // The record sets a curve for "EC" keys only, so its presence is enough to recognise them, and
    // an unnamed curve still shows its "Unknown" text. A 256-bit key is the smallest rated STRONG;
    // a size left at 0 because it is not known rates WEAK.
    if (cert.curve) {
        r.text("EC ").span(*cert.curve, Colour::Cyan).text(" (" + bits + ") ");
        if (cert.key_size > 255) r.span("STRONG", Colour::Green);
        else r.span("WEAK", Colour::Red, Style::Bold);
    } else if (cert.public_key_algorithm == "Ed25519") {
        r.text("Ed25519 ").span("STRONG", Colour::Green);
    } else if (cert.public_key_algorithm == "RSA") {
        r.text("RSA ").span(bits, Colour::Cyan).text("-bit ");
        // The size is the exact length of the modulus, so 2048 bits is OK but 2047 already falls
        // to WEAK.
        if (cert.key_size >= 3072) r.span("STRONG", Colour::Green);
        else if (cert.key_size >= 2048) r.span("OK", Colour::Yellow);
        else r.span("WEAK", Colour::Red, Style::Bold);
    } else {
        r.text(cert.public_key_algorithm + " " + bits + "-bit");
    }
    r.end_line();

    // Whole days, rounded down: a period one second short of 90 days counts as 89.
    const std::int64_t lifetime_days = base::seconds_between(cert.not_before, cert.not_after) / seconds_per_day;
    std::string life = integer_to_text(lifetime_days) + " days";
    if (lifetime_days > 364) {
        // The years are whole multiples of 365 days, and the plural starts at 730, exactly where
        // the division first gives 2. 398 days reads "398 days (1 year)" and 825 days "825 days (2
        // years)".
        life += " (" + integer_to_text(lifetime_days / 365) + " year" + (lifetime_days >= 730 ? "s" : "") + ")";
    }
    const std::int64_t remaining = base::seconds_between(now, cert.not_after);
    const std::int64_t remaining_days = remaining / seconds_per_day;
    r.label("Validity").span(life, Style::Dim).text(" (");
    if (remaining < 0) {
        // Past its end a certificate is expired, even within the last day.
        r.span("EXPIRED", Colour::Red, Style::Bold).text(" ");
        r.span(integer_to_text(-remaining_days) + " days ago", Colour::Red);
    } else if (remaining <= 86'399) {
        r.span("EXPIRES TODAY!", Colour::Red, Style::Bold);
    } else if (remaining_days < 8) {
        r.span(warning_sign, Colour::Red, Style::Bold).text(" ");
        r.span(integer_to_text(remaining_days), Colour::Red, Style::Bold).text(" days");
    } else if (remaining_days < 31) {
        r.span(warning_sign, Colour::Yellow).text(" ").span(integer_to_text(remaining_days), Colour::Yellow).text(" days");
    } else {
        r.span(integer_to_text(remaining_days), Colour::Green).text(" days");
    }
    r.text(" remaining)").end_line();

    r.label("Lifetime").text("[");
    lifetime_bar(r, s.elapsed_percent, 20);
    r.end_line().end_line();

    r.label("Status");
    // A missing timestamp list earns a red cross only on an ordinary end-entity certificate; a CA
    // or self-signed one gets a neutral dash. Embedded timestamps are tested first, so they show a
    // check mark on any certificate.
    if (!cert.scts.empty()) r.span(check_mark, Colour::Green, Style::Bold);
    else if (cert.is_ca || s.self_signed) r.span("-", Style::Dim);
    else r.span(cross, Colour::Red, Style::Bold);
    r.text(" CT  ");
    if (!cert.ocsp_urls.empty()) r.span(check_mark, Colour::Green, Style::Bold);
    else r.span(cross, Style::Dim);
    r.text(" OCSP  ");
    if (!cert.crl_urls.empty()) r.span(check_mark, Colour::Green, Style::Bold);
    else r.span(cross, Style::Dim);
    r.text(" CRL  SANs: ");
    if (!cert.subject_alt_names.empty()) r.span(integer_to_text(static_cast<std::int64_t>(cert.subject_alt_names.size())), Colour::Cyan);
    else r.span("0", Style::Dim);
    if (cert.must_staple) r.text("  ").span(check_mark, Colour::Green, Style::Bold).text(" MustStaple");
    r.end_line().end_line();
}

// "            X509v3 Key Usage (2.5.29.15):" and the critical mark when it applies.
void extension_heading(Report& r, std::string_view name, std::string_view oid, bool critical = false) {
    std::string parenthesised;
    // Built with append because the operands are string views, which cannot be joined with the
    // plus operator on strings.
    parenthesised.append("(").append(oid).append(")");
    r.text("            ").text(name).text(" ").span(parenthesised, Style::Dim).text(":");
    if (critical) r.span(" (critical)", Colour::Yellow);
    r.end_line();
}

constexpr std::string_view item_indent = "                ";

// Lists the extensions that left data in the record, in the fixed order of this function and not
// in the certificate's own. Extensions the record has no field for do not appear.
void extensions_block(Report& r, const InspectedCertificate& cert, OidNameRegistry& names) {
    // The record does not say whether basicConstraints was present, so it is inferred from the two
    // flags: a non-critical extension saying CA:FALSE gets no block.
    if (cert.basic_constraints_critical || cert.is_ca) {
        extension_heading(r, "X509v3 Basic Constraints", "2.5.29.19", cert.basic_constraints_critical);
        r.text(item_indent).text("CA:");
        if (cert.is_ca) r.span("TRUE", Colour::Magenta, Style::Bold);
        else r.text("FALSE");
        // Zero is a real limit, meaning that no further intermediate CA may follow, and is
        // printed; only the -1 for "absent" is left out.
        if (cert.path_len >= 0) r.text(", pathlen:" + integer_to_text(cert.path_len));
        r.end_line();
    }
    if (!cert.key_usage.empty()) {
        extension_heading(r, "X509v3 Key Usage", "2.5.29.15", cert.key_usage_critical);
        std::string joined;
        for (const auto& name : cert.key_usage) joined += (joined.empty() ? "" : ", ") + name;
        r.text(item_indent).text(joined).end_line();
    }
    if (!cert.extended_key_usage.empty()) {
        extension_heading(r, "X509v3 Extended Key Usage", "2.5.29.37");
        for (const auto& entry : cert.extended_key_usage) r.text(item_indent).span(entry, Colour::Green).end_line();
    }
    if (!cert.subject_alt_names.empty()) {
        extension_heading(r, "X509v3 Subject Alternative Name", "2.5.29.17");
        for (const auto& entry : cert.subject_alt_names) r.text(item_indent).span(to_text(entry), Colour::Green).end_line();
    }
    if (cert.subject_key_id) {
        extension_heading(r, "X509v3 Subject Key Identifier", "2.5.29.14");
        r.text(item_indent).span(*cert.subject_key_id, Style::Dim).end_line();
    }
    if (cert.authority_key_id) {
        extension_heading(r, "X509v3 Authority Key Identifier", "2.5.29.35");
        r.text(item_indent).text("keyid:").span(*cert.authority_key_id, Style::Dim).end_line();
    }
    // Both lists come from the same extension and share one heading, so it must appear when either
    // has an entry.
    if (!cert.ocsp_urls.empty() || !cert.ca_issuer_urls.empty()) {
        extension_heading(r, "Authority Information Access", "1.3.6.1.5.5.7.1.1");
        for (const auto& url : cert.ocsp_urls) {
            r.text(item_indent).text("OCSP ").span("(1.3.6.1.5.5.7.48.1)", Style::Dim).text(" - URI:");
            r.span(url, Colour::Blue).end_line();
        }
        for (const auto& url : cert.ca_issuer_urls) {
            r.text(item_indent).text("CA Issuers ").span("(1.3.6.1.5.5.7.48.2)", Style::Dim).text(" - URI:");
            r.span(url, Colour::Blue).end_line();
        }
    }
    if (!cert.crl_urls.empty()) {
        extension_heading(r, "X509v3 CRL Distribution Points", "2.5.29.31");
        for (const auto& url : cert.crl_urls) r.text(item_indent).text("URI:").span(url, Colour::Blue).end_line();
    }
    if (!cert.policies.empty()) {
        extension_heading(r, "X509v3 Certificate Policies", "2.5.29.32");
        // The record keeps policies as dotted identifiers, unlike the extended key usages, which
        // are already names. They are named only here, which is why the registry is handed down to
        // this function.
        for (const auto& policy : cert.policies)
            r.text(item_indent).text("Policy: ").text(certificate_policy_name(policy, names)).end_line();
    }
    if (!cert.scts.empty()) {
        r.text("            CT Precertificate SCTs ").span("(1.3.6.1.4.1.11129.2.4.2)", Style::Dim).text(" : ");
        r.span(integer_to_text(static_cast<std::int64_t>(cert.scts.size())), Colour::Green).text(" ");
        r.span("embedded", Style::Dim).end_line();
    }
}

void detail_section(Report& r, const InspectedCertificate& cert, const CertificateSummary& s, base::UtcTime now,
                    OidNameRegistry& names) {
    r.span("Certificate:", Style::Bold).end_line().text("    Data:").end_line();

    // Room for the eight hexadecimal digits of a 32-bit value and the terminator; the buffer is
    // used again for the RSA exponent below.
    char hex[16];
    // X.509 encodes the version as one less than people write, so version 3 prints as "3 (0x2)".
    // The test for 0 keeps the unsigned subtraction from wrapping round to ffffffff.
    std::snprintf(hex, sizeof hex, "%x", cert.version == 0 ? 0u : cert.version - 1);
    r.text("        ").span("Version", Colour::Cyan).text(": " + integer_to_text(cert.version) + " (0x" + hex + ")").end_line();

    std::string upper = cert.serial;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    r.text("        ").span("Serial Number:", Colour::Cyan).end_line();
    r.text("            " + upper + " (0x" + cert.serial + ")").end_line();

    r.text("        ").span("Signature Algorithm", Colour::Cyan).text(": ");
    // The colour follows the hash found from the identifier, not from the displayed name. A result
    // other than these three is printed without colour, which is no judgement either way.
    switch (signature_hash(cert.signature_algorithm_oid)) {
        case SignatureHash::Sha1:
        case SignatureHash::Md5: r.span(cert.signature_algorithm, Colour::Red); break;
        case SignatureHash::Sha256: r.span(cert.signature_algorithm, Colour::Green); break;
        default: r.text(cert.signature_algorithm); break;
    }
    r.text(" (").span(cert.signature_algorithm_oid, Style::Dim).text(")").end_line();

    r.text("        ").span("Issuer", Colour::Cyan).text(": ").span(cert.issuer, Colour::Yellow).end_line();
    r.text("        ").span("Validity", Colour::Cyan).text(":").end_line();
    r.text("            Not Before: " + date_text(cert.not_before)).end_line();
    r.text("            Not After : " + date_text(cert.not_after));
    const std::int64_t remaining = base::seconds_between(now, cert.not_after);
    const std::int64_t remaining_days = remaining / seconds_per_day;
    // Strictly later, as in the summary: at the exact second of not_after the certificate is not
    // yet expired.
    if (now > cert.not_after) r.text(" ").span("(EXPIRED)", Colour::Red, Style::Bold);
    else if (remaining < 2'592'000) r.text(" ").span(integer_to_text(remaining_days), Colour::Yellow, Style::Bold).text(" days");
    else r.text(" ").span(integer_to_text(remaining_days), Colour::Green).text(" days");
    r.end_line();
    r.text("            Lifetime : [");
    lifetime_bar(r, s.elapsed_percent, 40);
    r.end_line();

    r.text("        ").span("Subject", Colour::Cyan).text(": ").span(cert.subject, Colour::White, Style::Bold).end_line();
    r.text("        ").span("Subject Public Key Info", Colour::Cyan).text(":").end_line();
    r.text("            Algorithm: ").span(cert.public_key_algorithm, Colour::Cyan);
    r.text(" (" + integer_to_text(cert.key_size) + " bit) ");
    // Only RSA and EC keys are rated in this section; for other algorithms the size is followed
    // directly by the identifier.
    if (cert.public_key_algorithm == "RSA") {
        if (cert.key_size < 2048) r.span("WEAK", Colour::Red, Style::Bold);
        else if (cert.key_size == 2048) r.span("OK", Colour::Yellow);
        else r.span("STRONG", Colour::Green);
    } else if (cert.public_key_algorithm == "EC") {
        if (cert.key_size < 256) r.span("WEAK", Colour::Red, Style::Bold);
        else r.span("STRONG", Colour::Green);
    }
    r.text(" (").span(cert.public_key_algorithm_oid, Style::Dim).text(")").end_line();

    if (cert.curve) r.text("            Curve: ").span(*cert.curve, Colour::Green).end_line();
    if (cert.public_key_algorithm == "RSA" && cert.modulus_hex) {
        r.text("            ").span("Modulus", Style::Dim).text(":").end_line();
        // Each line holds 64 digits, or 32 bytes, so the 64 bytes kept in the record fill two
        // lines. For a shorter modulus substr returns just what is left on the last line.
        for (std::size_t at = 0; at < cert.modulus_hex->size(); at += 64)
            r.text(item_indent).span(cert.modulus_hex->substr(at, 64), Style::Dim).end_line();
    }
    if (cert.public_key_algorithm == "RSA" && cert.exponent) {
        // The common exponent 65537 prints as "65537 (0x10001)".
        std::snprintf(hex, sizeof hex, "%x", *cert.exponent);
        r.text("            ").span("Exponent", Style::Dim);
        r.text(": " + integer_to_text(*cert.exponent) + " (0x" + hex + ")").end_line();
    }

    r.text("        ").span("X509v3 Extensions", Colour::Cyan).text(":").end_line();
    extensions_block(r, cert, names);
    // An X.509 certificate names its signature algorithm twice, inside the signed part and again
    // beside the signature. Both report lines show the same field of the record.
    r.text("    ").span("Signature Algorithm", Colour::Cyan).text(": " + cert.signature_algorithm).end_line();
}

// The labels are padded by hand to 20 characters, the width that Report::label gives the summary
// lines, so the values start in the same column.
void fingerprints(Report& r, const InspectedCertificate& cert) {
    r.end_line().span("Fingerprints", Colour::Cyan, Style::Bold).text(":").end_line();
    r.text("    SHA-256:        ").span(cert.fingerprint_sha256, Colour::Cyan).end_line();
    r.text("    SHA-1:          ").span(cert.fingerprint_sha1, Style::Dim).end_line();
    r.text("    SPKI Pin:       ").span(cert.spki_sha256, Colour::Green).end_line();
}

}  // namespace

// Returns the value unescaped; escaping happens when the result is passed to the report, so
// another caller has to deal with control characters itself. The return after the switch serves
// Other, which has no prefix.
std::string to_text(const SanEntry& entry) {
    switch (entry.kind) {
        case SanEntry::Kind::Dns: return "DNS:" + entry.value;
        case SanEntry::Kind::Ip: return "IP:" + entry.value;
        case SanEntry::Kind::Email: return "email:" + entry.value;
        case SanEntry::Kind::Uri: return "URI:" + entry.value;
        case SanEntry::Kind::Other: break;
    }
    return entry.value;
}

// Takes the colour setting and the current time from the environment, so its output varies between
// calls. Use the overload with options where the result has to be repeatable.
std::string render_certificate_text(const InspectedCertificate& cert) {
    ReportOptions options;
    options.colour = terminal_colour_enabled();
    options.now = base::UtcTime::now();
    return render_certificate_text(cert, options);
}

std::string render_certificate_text(const InspectedCertificate& cert, const ReportOptions& options) {
    // The certificate's times are whole seconds, so the fraction has to go before comparing. With
    // not_after at 12:00:00, a clock reading 12:00:00.5 would otherwise count as expired half a
    // second into the last valid second.
    const base::UtcTime now = options.now.floor_seconds();
    // A registry given in the options is only borrowed and must outlive the call. The reference to
    // the process-wide one stays valid after the temporary shared pointer is gone, because the
    // static inside instance() keeps its own.
    OidNameRegistry& names = options.names != nullptr ? *options.names : *OidNameRegistry::instance();
    const CertificateSummary summary = summarise_certificate(cert, now);

    Report r(options.colour);
    summary_section(r, cert, summary, now);
    detail_section(r, cert, summary, now, names);
    fingerprints(r, cert);
    return std::move(r).take();
}

}  // namespace drelm::certinspect
