#pragma once
// What the maintenance screens share: their heading (an empty line, the title in bold cyan, a cyan
// rule as wide as the title, an empty line) and the operator's message of a failed question.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "acme/setup/prompts.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

void write_menu_heading(std::FILE* out, std::string_view title);

// The answer, or the prompt's error as the dialog's message ("Prompt failed: ...").
template <typename T>
base::Result<T, std::string> menu_answer(PromptResult<T>&& result) {
    if (!result) return base::Err(result.error().to_string());
    return std::move(result).value();
}

}  // namespace drelm::acme::setup
