#pragma once
// Structured logging: one line per event on standard output,
//
//   2024-02-29T12:00:00.123456Z  INFO drelm_acme::core: Loaded orders count=3 path="/var/lib/a b"
//
// time (RFC 3339, UTC), level, target (the module path of the code that logs), message, then the
// fields as key=value. Call sites stay short and cost next to nothing when the filter drops the
// event: fields hold views and numbers, and are only rendered for events that are written, and a
// message given as a format with its arguments is only formatted then too.
//
//   log::info("drelm_acme::core", "Loaded orders", {{"count", orders.size()}, {"path", dir}});
//   log::debug("drelm_acme::core", "Saved order {} to {}", id, path.native());
//   log::info("drelm_acme::core", log::message("Loaded {} orders", n), {{"count", n}});

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::base::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level);
// Case-insensitive "trace", "debug", "info", "warn" (or "warning"), "error", "off".
std::optional<Level> parse_level(std::string_view text);

struct LogError {
    std::string detail;

    // "Invalid log filter: " followed by the detail.
    std::string to_string() const;
};

// Which events are written: a default level and levels for target prefixes. A prefix matches a
// target equal to it or continuing with "::" (so "drelm_acme::server" covers
// "drelm_acme::server::processing" but not "drelm_acme::serverless"); the longest one wins.
class Filter {
public:
    Filter() = default;  // everything at INFO and above
    explicit Filter(Level default_level) : default_(default_level) {}

    // Comma-separated directives, each a level ("debug") or target=level
    // ("drelm_acme::server=debug"); blanks around them are ignored.
    static Result<Filter, LogError> parse(std::string_view directives);
    // As `parse`, but a directive that does not parse is left out; its text is added to `skipped`.
    static Filter parse_lenient(std::string_view directives, std::vector<std::string>& skipped);

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return level != Level::Off && level >= level_for(target);
    }
    // The lowest level any target lets through: below it, nothing needs looking up.
    Level most_verbose() const;

private:
    Result<void, LogError> add(std::string_view directive);

    Level default_ = Level::Info;
    std::vector<std::pair<std::string, Level>> targets_;  // longest prefix first
};

// The value of a field. Holds a view or a number, never a copy: build fields inside the logging
// call, where everything they refer to is still alive.
class Value {
public:
    Value(std::string_view text) : v_(text) {}
    Value(const std::string& text) : v_(std::string_view(text)) {}
    Value(const char* text) : v_(std::string_view(text)) {}
    Value(bool flag) : v_(flag) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                                      !std::is_same_v<T, char>>>
    Value(T number) {
        if constexpr (std::is_signed_v<T>) v_ = static_cast<std::int64_t>(number);
        else v_ = static_cast<std::uint64_t>(number);
    }
    Value(double number) : v_(number) {}
    Value(const std::filesystem::path& path) : v_(&path) {}
    Value(UtcTime time) : v_(time) {}
    // Written as a list of quoted texts: ["a.example", "b.example"].
    Value(std::span<const std::string> texts) : v_(texts) {}
    Value(const std::vector<std::string>& texts) : v_(std::span<const std::string>(texts)) {}

    // The value as it appears after "key=": texts with blanks, quotes, "=", backslashes or
    // control characters, and the empty text, in double quotes with those escaped.
    void render(std::string& out) const;

private:
    std::variant<std::string_view, bool, std::int64_t, std::uint64_t, double, const std::filesystem::path*,
                 UtcTime, std::span<const std::string>>
        v_;
};

struct Field {
    std::string_view key;
    Value value;
};
using Fields = std::initializer_list<Field>;

// Receives each finished line, without its line feed. Empty: standard output.
using LineWriter = std::function<void(std::string_view line)>;

struct Settings {
    // Default: nothing is written. A process that never installs its logging (the one-shot
    // commands, the menu, the wizard) stays silent; only the server installs it.
    Filter filter{Level::Off};
    bool colour = false;  // ANSI colour on the level
    LineWriter writer;
};

// Replaces the filter, colour choice and destination; safe while other threads log. Until the
// first call (or `install`) the process writes no log lines at all.
void configure(Settings settings);

// Whether log lines get colour: never when NO_COLOR is set to a non-empty text; otherwise when
// CLICOLOR_FORCE is set to anything but "0", or when standard output is a terminal.
bool colour_wanted(bool stdout_is_terminal, const char* no_color, const char* clicolor_force);

// The filter of a process: `env_value` (DRELM_LOG) when it is set and every directive parses,
// otherwise `fallback` (the --log-level value) read leniently; each skipped directive, and an
// unusable `env_value`, is described in `notices`.
Filter choose_filter(const char* env_value, std::string_view fallback, std::vector<std::string>& notices);

// The logging of the process, from DRELM_LOG, `fallback`, NO_COLOR, CLICOLOR_FORCE and whether
// standard output is a terminal; notices go to standard error. Only the first call has effect.
void install(std::string_view fallback = "info");

// Whether an event of `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

// Writes the event when the filter lets it through.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

// A message given as a format and its arguments, formatted only for an event that is written.
// It refers to the arguments: build it inside the logging call, like the fields.
template <typename... Args>
struct Message {
    fmt::format_string<const Args&...> format;
    std::tuple<const Args&...> args;
};
template <typename... Args>
Message<Args...> message(fmt::format_string<const Args&...> format, const Args&... args) {
    return {format, std::tie(args...)};
}

namespace detail {
// Appends the message text to `out`; `message` is the Message it was made for.
using BuildMessage = void (*)(const void* message, std::string& out);
// `event` with the message built by `build` once the filter has let the event through.
void event_built(Level level, std::string_view target, BuildMessage build, const void* message, Fields fields);
}  // namespace detail

template <typename... Args>
void event(Level level, std::string_view target, const Message<Args...>& message, Fields fields = {}) {
    const detail::BuildMessage build = [](const void* erased, std::string& out) {
        const auto& m = *static_cast<const Message<Args...>*>(erased);
        std::apply([&](const Args&... args) { fmt::format_to(std::back_inserter(out), m.format, args...); }, m.args);
    };
    detail::event_built(level, target, build, &message, fields);
}

// The calls of one level, each three ways: a finished text with fields, a format with its
// arguments, and a `message(...)` with fields.
template <Level L>
struct LevelCalls {
    void operator()(std::string_view target, std::string_view text, Fields fields = {}) const {
        event(L, target, text, fields);
    }
    template <typename... Args>
    void operator()(std::string_view target, fmt::format_string<const Args&...> format, const Args&... args) const {
        event(L, target, Message<Args...>{format, std::tie(args...)});
    }
    template <typename... Args>
    void operator()(std::string_view target, const Message<Args...>& text, Fields fields = {}) const {
        event(L, target, text, fields);
    }
};
inline constexpr LevelCalls<Level::Trace> trace{};
inline constexpr LevelCalls<Level::Debug> debug{};
inline constexpr LevelCalls<Level::Info> info{};
inline constexpr LevelCalls<Level::Warn> warn{};
inline constexpr LevelCalls<Level::Error> error{};

// The text of one line as `event` writes it, for a given time.
std::string format_line(UtcTime time, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool colour = false);

}  // namespace drelm::base::log
