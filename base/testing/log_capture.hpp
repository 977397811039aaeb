#pragma once
// Test-only: the process's log lines, captured while a test looks at them.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace drelm::base::testing {

// Sends the process's log lines (DEBUG and above) into a list while it lives.
class LogCapture {
public:
    LogCapture() {
        base::log::configure(base::log::Settings{base::log::Filter(base::log::Level::Debug), false,
                                                 [this](std::string_view line) {
                                                     std::lock_guard lock(mutex_);
                                                     lines_.emplace_back(line);
                                                 }});
    }
    ~LogCapture() { base::log::configure(base::log::Settings{}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // How many lines carry this level, target and message exactly.
    std::size_t count(base::log::Level level, std::string_view target, std::string_view message) const {
        const std::string wanted = fmt::format("{} {}: {}", base::log::level_name(level), target, message);
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.ends_with(wanted);
        }));
    }
    bool has(base::log::Level level, std::string_view target, std::string_view message) const {
        return count(level, target, message) > 0;
    }
    // How many lines of this level and target have a message starting with `prefix`.
    std::size_t count_starting(base::log::Level level, std::string_view target, std::string_view prefix) const {
        const std::string wanted = fmt::format("{} {}: {}", base::log::level_name(level), target, prefix);
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(wanted) != std::string::npos; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace drelm::base::testing
