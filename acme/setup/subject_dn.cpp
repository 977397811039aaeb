/*
 * Asks for the parts of a certificate subject other than the common name, and formats them as DN
 * text. Typed answers are split into lists, shown back as a DN and confirmed; a "no" starts the
 * questions again with the rejected answers as defaults. The formatting functions work on plain
 * values and can be used without the prompts.
 */
#include "acme/setup/subject_dn.hpp"

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"

namespace drelm::acme::setup {
namespace {

using certinspect::Colour;
using certinspect::Style;

// Pieces that are empty after trimming are dropped, so "IT, ,Ops," gives "IT" and "Ops", and an
// empty answer gives an empty list.
std::vector<std::string> split_trim_white_space(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (;;) {
        const auto cut = text.find(separator);
        // On the last piece cut is npos, and substr then takes everything that is left. The piece
        // has to be stored before the loop can end, or the last one would be lost.
        const auto piece = trim_white_space(text.substr(0, cut));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (cut == std::string_view::npos) return pieces;
        text.remove_prefix(cut + 1);
    }
}

// An empty list becomes nullopt, so the prompt gets no default instead of an empty one. The
// separators used by the callers split back into the same list when the default is accepted.
std::optional<std::string> joined_or_none(const std::vector<std::string>& parts, std::string_view separator) {
    if (parts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(parts, separator));
}

std::string domain_part(const std::vector<std::string>& components) {
    std::vector<std::string> parts;
    for (const auto& component : components) parts.push_back("DC=" + component);
    return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

// The order is fixed: DC, then O, then OU. For example.com, Example and IT the result is
// "DC=example, DC=com, O=Example, OU=IT". Empty parts are left out, so the text can be empty.
std::string format_dn_without_cn(std::string_view organization, const std::vector<std::string>& units,
                                 const std::vector<std::string>& components) {
    std::vector<std::string> parts;
    for (const auto& component : components) parts.push_back("DC=" + component);
    if (!organization.empty()) parts.push_back("O=" + std::string(organization));
    for (const auto& unit : units) parts.push_back("OU=" + unit);
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string format_subject_dn(std::string_view common_name, std::string_view organization,
                              const std::vector<std::string>& units, const std::vector<std::string>& components) {
    const std::string rest = format_dn_without_cn(organization, units, components);
    // With no other parts the name stands alone; joining regardless would leave a leading comma.
    return rest.empty() ? fmt::format("CN={}", common_name) : fmt::format("{}, CN={}", rest, common_name);
}

// Splits at dots, so "example.com" gives "example" and "com" in the order typed, which is also the
// order of the DC parts.
std::vector<std::string> domain_components_of(std::string_view answer) { return split_trim_white_space(trim_white_space(answer), '.'); }

std::vector<std::string> organizational_units_of(std::string_view answer) { return split_trim_white_space(answer, ','); }

PromptResult<SubjectParts> prompt_subject_dn(Prompter& prompter, std::FILE* out,
                                             const std::optional<SubjectParts>& defaults) {
    // A copy that can be changed: it starts with the caller's defaults and later holds the answers
    // the user rejected.
    std::optional<SubjectParts> previous = defaults;
    for (;;) {
        SubjectParts parts;
        const auto domain_default = previous ? joined_or_none(previous->domain_components, ".") : std::nullopt;
        auto domain = prompter.text("Domain name (optional, press Enter to skip)", domain_default, true);
        // A prompt error ends the whole dialogue at once, here and at the later questions, and the
        // answers given so far are dropped.
        if (!domain) return base::Err(std::move(domain).error());
        parts.domain_components = domain_components_of(*domain);
        if (!parts.domain_components.empty())
            write_line(out, fmt::format("    {} {}", styled("→", Colour::None, Style::Dim),
                                        styled(domain_part(parts.domain_components), Colour::None, Style::Dim)));
        write_line(out);

        // This view points into previous, which is why previous must not be replaced before the
        // last organization prompt of the round.
        const std::optional<std::string_view> organization_default =
            previous && !previous->organization.empty() ? std::optional<std::string_view>(previous->organization)
                                                        : std::nullopt;
        // Repeats only this question, so a blank organization does not cost the user the domain
        // already entered. An answer of nothing but blanks counts as empty because it is trimmed
        // first.
        for (;;) {
            auto organization = prompter.text("Organization (O)", organization_default, true);
            if (!organization) return base::Err(std::move(organization).error());
            parts.organization = std::string(trim_white_space(*organization));
            if (!parts.organization.empty()) break;
            write_line(out, fmt::format("  {} Organization (O) is required.", styled("!", Colour::Red, Style::Bold)));
        }

        const auto units_default = previous ? joined_or_none(previous->organizational_units, ", ") : std::nullopt;
        auto units = prompter.text("Org Unit (OU) (optional, comma-separated)", units_default, true);
        if (!units) return base::Err(std::move(units).error());
        parts.organizational_units = organizational_units_of(*units);

        write_line(out);
        write_line(out, "  " + styled("Full DN (without CN):", Colour::None, Style::Dim));
        write_line(out, "    " + styled(format_dn_without_cn(parts.organization, parts.organizational_units,
                                                             parts.domain_components),
                                        Colour::Cyan));
        write_line(out);
        // Pushes the summary out before the question that refers to it is asked.
        std::fflush(out);
        auto correct = prompter.confirm("Is this correct?", true);
        if (!correct) return base::Err(std::move(correct).error());
        if (*correct) return parts;
        write_line(out);
        // Replaces the defaults completely: a domain left empty in this round has no default in
        // the next, even if the caller supplied one. Moving is fine because parts is created
        // afresh at the top of the loop.
        previous = std::move(parts);
    }
}

}  // namespace drelm::acme::setup
