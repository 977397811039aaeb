/*
 * Runs programs to their end through the common command helpers, and reads a unit's state out of
 * what systemctl printed.
 */
#include "acme/setup/child_process.hpp"

#include <utility>

#include "base/utf8_text.hpp"
#include "common/system_command.hpp"

namespace drelm::acme::setup {

std::optional<std::string> run_capturing_output(const std::vector<std::string>& argv) {
    auto run = common::run_captured(argv);
    if (!run) return std::nullopt;
    return std::move(run->output);
}

base::Result<int, std::string> run_attached(const std::vector<std::string>& argv) { return common::run_attached(argv); }

std::optional<std::string> systemctl_is_active(const std::string& unit) {
    auto output = run_capturing_output({"systemctl", "is-active", unit});
    if (!output) return std::nullopt;
    const std::string text = base::utf8_lossy(base::as_bytes(*output));
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    // Blank output gives an empty string, keeping none for a systemctl that could not be started.
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(kBlanks);
    // Both positions are inclusive: "active\n" gives 0 and 5, so 6 characters.
    return text.substr(first, last - first + 1);
}

}  // namespace drelm::acme::setup
