/*
 * Turns log events into single lines of text and writes them to stdout or to a writer the program
 * supplies. `install` chooses a filter and colour from the environment and passes them to
 * `configure`, which builds a new `State` and swaps it into the one `Global`. An event is first
 * held against the cached `floor`, then against the filter in the current `State`, and only then
 * given its text by `format_line` and handed to spdlog. Until `configure` has run the floor is
 * Off, so events are dropped.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace drelm::base::log {
namespace {

// Indexed by the value of `Level`, as is the colour table below, so both have to follow the order
// of that enumeration.
constexpr std::array<std::string_view, 6> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
constexpr std::array<std::string_view, 6> kLevelColours = {"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                           "\x1b[33m", "\x1b[31m", ""};
constexpr std::string_view kColourReset = "\x1b[0m";

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls `on_directive` with each non-empty directive of a comma-separated list, until it
// returns false.
template <typename OnDirective>
void for_each_directive(std::string_view directives, OnDirective on_directive) {
    while (true) {
        const auto comma = directives.find(',');
        const std::string_view directive = trim(directives.substr(0, comma));
        if (!directive.empty() && !on_directive(directive)) return;
        if (comma == std::string_view::npos) return;
        directives.remove_prefix(comma + 1);
    }
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':';
    });
}

// A prefix matches whole `::` segments only: `base` covers `base` and `base::log` but not
// `baseline`.
bool prefix_matches(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Appends text with the characters that would end or split a line, or confuse a reader of
// key=value pairs, written as escapes.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
    for (char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"':
            case '\\':
                if (in_quotes) out.push_back('\\');
                out.push_back(c);
                break;
            default:
                // The cast matters where `char` is signed: bytes from 0x80 up would be negative,
                // count as below 0x20, and UTF-8 text would come out as escapes.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
                else
                    out.push_back(c);
        }
    }
}

bool needs_quotes(std::string_view text) {
    if (text.empty()) return true;
    return std::any_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
               c == 0x7f;
    });
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
}

void append_text_value(std::string& out, std::string_view text) {
    if (needs_quotes(text)) append_quoted(out, text);
    else out.append(text);
}

// Hands finished lines to a writer given by the program (tests, mostly).
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WriterSink(LineWriter writer) : writer_(std::move(writer)) {}

protected:
    // `base_sink` holds its mutex during this call, so lines reach the writer one at a time, and
    // the writer must not log through this sink itself. The view is valid only for the call and
    // carries no line end.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        writer_(std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    LineWriter writer_;
};

struct State {
    Filter filter;
    bool colour = false;
    std::shared_ptr<spdlog::logger> logger;
};

std::shared_ptr<spdlog::logger> make_logger(LineWriter writer) {
    spdlog::sink_ptr sink;
    if (writer) sink = std::make_shared<WriterSink>(std::move(writer));
    else sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // The line is complete when it reaches spdlog; it only adds the line end and writes.
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("drelm", std::move(sink));
    // spdlog's own level lets everything through, as the filter has decided already, and each line
    // is flushed as soon as it is written.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

std::shared_ptr<const State> make_state(Settings settings) {
    auto state = std::make_shared<State>();
    state->filter = std::move(settings.filter);
    state->colour = settings.colour;
    state->logger = make_logger(std::move(settings.writer));
    return state;
}

// The process's logging: replaced whole by `configure`, read by every event. `floor` caches the
// filter's most verbose level so that dropped events cost one atomic load.
struct Global {
    std::atomic<std::shared_ptr<const State>> state{make_state(Settings{})};
    std::atomic<Level> floor{Level::Off};
    std::once_flag installed;
};

Global& global() {
    static Global g;
    return g;
}

// Writes the event when the filter lets it through; `message` gives its text, only then, and
// may build it in the string it is handed.
template <typename MessageText>
void write_if_enabled(Level level, std::string_view target, Fields fields, MessageText message) {
    Global& g = global();
    // Off is a setting, not a level to log at, and needs its own test: with the floor at Off, `Off
    // < Off` is false and would let it through to the filter.
    if (level == Level::Off || level < g.floor.load(std::memory_order_relaxed)) return;
    // Holding this pointer keeps the filter and logger alive to the end of the write, even if
    // `configure` swaps in another state meanwhile.
    const auto state = g.state.load();
    if (!state->filter.enabled(level, target)) return;
    // Has to outlive `format_line`, because `message` may return a view into it.
    std::string built;
    const std::string line = format_line(UtcTime::now(), level, target, message(built), fields, state->colour);
    // Logged at info whatever the event's level, which is already in the line. The string view
    // overload takes the text as it is, so braces in it are not read as a format.
    state->logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info}, {"warn", Level::Warn},
        {"warning", Level::Warn}, {"error", Level::Error}, {"off", Level::Off}};
    // Only the first text is lowered, so the names in the table have to be in lower case.
    // `WARNING` matches `warning` and gives Warn.
    const auto same_ignoring_case = [](std::string_view a, std::string_view lower) {
        return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
                   return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
               });
    };
    for (const auto& [name, level] : kNames)
        if (same_ignoring_case(text, name)) return level;
    return std::nullopt;
}

std::string LogError::to_string() const { return "Invalid log filter: " + detail; }

// Takes either a bare level, which sets the default, or `target=level`. Both parts are checked
// before anything is changed, so a refused directive leaves the filter as it was.
Result<void, LogError> Filter::add(std::string_view directive) {
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return Err(LogError{fmt::format("unknown level \"{}\"", directive)});
        default_ = *level;
        return Ok{};
    }
    const std::string_view target = trim(directive.substr(0, eq));
    const std::string_view level_text = trim(directive.substr(eq + 1));
    if (!valid_target(target)) return Err(LogError{fmt::format("invalid target in \"{}\"", directive)});
    const auto level = parse_level(level_text);
    if (!level) return Err(LogError{fmt::format("unknown level \"{}\" in \"{}\"", level_text, directive)});
    // A later directive for the same target replaces the earlier one.
    std::erase_if(targets_, [&](const auto& entry) { return entry.first == target; });
    targets_.emplace_back(std::string(target), *level);
    // Longest targets first, so that `level_for` can stop at its first match: with `a=warn` and
    // `a::b=trace`, target `a::b::c` meets `a::b` first and gets Trace.
    std::stable_sort(targets_.begin(), targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return Ok{};
}

Result<Filter, LogError> Filter::parse(std::string_view directives) {
    Filter filter;
    std::optional<LogError> failure;
    // Returning false ends the walk at the first bad directive. The half-filled filter is then
    // dropped and only the error goes back.
    for_each_directive(directives, [&](std::string_view directive) {
        auto added = filter.add(directive);
        if (!added) failure = std::move(added).error();
        return added.has_value();
    });
    if (failure) return Err(std::move(*failure));
    return filter;
}

Filter Filter::parse_lenient(std::string_view directives, std::vector<std::string>& skipped) {
    Filter filter;
    for_each_directive(directives, [&](std::string_view directive) {
        if (!filter.add(directive)) skipped.emplace_back(directive);
        return true;
    });
    return filter;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : targets_)
        if (prefix_matches(prefix, target)) return level;
    return default_;
}

// Lower values are more verbose. With a default of Warn and `a=trace` this gives Trace, so a debug
// event for `b` passes the floor and is stopped by the full filter instead.
Level Filter::most_verbose() const {
    Level lowest = default_;
    for (const auto& entry : targets_) lowest = std::min(lowest, entry.second);
    return lowest;
}

void Value::render(std::string& out) const {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                append_text_value(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, double>) {
                fmt::format_to(std::back_inserter(out), "{}", v);
            } else if constexpr (std::is_same_v<T, const std::filesystem::path*>) {
                // Only a pointer to the path is held, so the path has to live until the line is
                // rendered.
                append_text_value(out, v->native());
            } else if constexpr (std::is_same_v<T, UtcTime>) {
                out += format_rfc3339(v);
            } else {
                out.push_back('[');
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i != 0) out += ", ";
                    append_quoted(out, v[i]);
                }
                out.push_back(']');
            }
        },
        v_);
}

std::string format_line(UtcTime time, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool colour) {
    std::string line = format_rfc3339(time, 6);
    line.push_back(' ');
    const std::string_view name = level_name(level);
    // Right-aligns the level in five columns: INFO gets one space, ERROR none. `min` keeps the
    // unsigned subtraction from wrapping for a longer name, and padding before the colour code
    // keeps the escape bytes out of the count.
    line.append(5 - std::min<std::size_t>(name.size(), 5), ' ');
    if (colour) line += kLevelColours[static_cast<std::size_t>(level)];
    line += name;
    if (colour) line += kColourReset;
    line.push_back(' ');
    line += target;
    line += ": ";
    append_escaped(line, message, false);
    for (const Field& field : fields) {
        line.push_back(' ');
        line += field.key;
        line.push_back('=');
        field.value.render(line);
    }
    return line;
}

void configure(Settings settings) {
    Global& g = global();
    // Read before the settings are moved from in the next line. The floor is stored last; until
    // then the old one stands in front of the new filter, so at first setup events are still
    // dropped.
    const Level floor = settings.filter.most_verbose();
    g.state.store(make_state(std::move(settings)));
    g.floor.store(floor);
}

// A non-empty `no_color` wins over the rest; then `clicolor_force` turns colour on for any value
// but exactly `0`; only then does the terminal decide. The null tests come first because a string
// view cannot be built from null.
bool colour_wanted(bool stdout_is_terminal, const char* no_color, const char* clicolor_force) {
    if (no_color != nullptr && no_color[0] != '\0') return false;
    if (clicolor_force != nullptr && std::string_view(clicolor_force) != "0") return true;
    return stdout_is_terminal;
}

// The environment value is strict: one bad directive discards all of it and the fallback is used.
// The fallback is lenient and loses only its bad directives. A value that is set but empty parses
// without error, giving the default filter and not the fallback.
Filter choose_filter(const char* env_value, std::string_view fallback, std::vector<std::string>& notices) {
    if (env_value != nullptr) {
        auto parsed = Filter::parse(env_value);
        if (parsed) return std::move(parsed).value();
        notices.push_back(fmt::format("DRELM_LOG ignored: {}", parsed.error().to_string()));
    }
    std::vector<std::string> skipped;
    Filter filter = Filter::parse_lenient(fallback, skipped);
    for (const auto& directive : skipped)
        notices.push_back(fmt::format("log level directive \"{}\" ignored: it does not parse", directive));
    return filter;
}

// Only the first call that completes has an effect; later ones return without looking at their
// fallback.
void install(std::string_view fallback) {
    std::call_once(global().installed, [fallback] {
        std::vector<std::string> notices;
        Settings settings;
        settings.filter = choose_filter(std::getenv("DRELM_LOG"), fallback, notices);
        settings.colour = colour_wanted(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"),
                                        std::getenv("CLICOLOR_FORCE"));
        for (const auto& notice : notices) std::fprintf(stderr, "%s\n", notice.c_str());
        configure(std::move(settings));
    });
}

bool enabled(Level level, std::string_view target) {
    Global& g = global();
    if (level == Level::Off || level < g.floor.load(std::memory_order_relaxed)) return false;
    return g.state.load()->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
    write_if_enabled(level, target, fields, [message](std::string&) { return message; });
}

// `build` runs during this call, and only if the event passes the filter, so `message` needs to
// stay valid no longer than the call. The view returned points into the string owned by
// `write_if_enabled`.
void detail::event_built(Level level, std::string_view target, BuildMessage build, const void* message,
                         Fields fields) {
    write_if_enabled(level, target, fields, [build, message](std::string& text) {
        build(message, text);
        return std::string_view(text);
    });
}

}  // namespace drelm::base::log
