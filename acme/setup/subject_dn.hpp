#pragma once
// The subject the setup's CA certificates share: one organization, any number of organizational
// units and domain components, asked on the terminal and shown as one line of text.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup {

struct SubjectParts {
    std::string organization;
    std::vector<std::string> organizational_units;
    std::vector<std::string> domain_components;
};

// "DC=" each component, "O=" the organization when it is not empty, "OU=" each unit, joined by
// ", "; empty when all three are.
std::string format_dn_without_cn(std::string_view organization, const std::vector<std::string>& units,
                                 const std::vector<std::string>& components);
// The same followed by ", CN=" and the common name, or "CN=" and the name alone.
std::string format_subject_dn(std::string_view common_name, std::string_view organization,
                              const std::vector<std::string>& units, const std::vector<std::string>& components);

// The domain answer trimmed and split at every "." (pieces trimmed, empty ones dropped).
std::vector<std::string> domain_components_of(std::string_view answer);
// The units answer split at every "," (pieces trimmed, empty ones dropped).
std::vector<std::string> organizational_units_of(std::string_view answer);

// Asks domain, organization (required) and units, shows the name and asks "Is this correct?";
// a no asks all three again with the answers just given as defaults. `defaults` pre-fill the
// first round. What it prints goes to `out`; the questions go through `prompter`.
PromptResult<SubjectParts> prompt_subject_dn(Prompter& prompter, std::FILE* out,
                                             const std::optional<SubjectParts>& defaults);

}  // namespace drelm::acme::setup
