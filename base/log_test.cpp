/*
 * Checks the logging end to end and its pure helpers one at a time. The fixture points the
 * process-wide logging at a list in memory, so a test sends events through the level calls, takes
 * a copy of the list and compares whole lines. Since that configuration is shared by the process,
 * each fixture test starts from a known filter and puts the silent default back when it ends. The
 * tests on filters, colour and level names install nothing and run over tables of inputs and
 * expected results.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

// A value that counts how often it is formatted.
struct Counted {
    // A pointer, because formatters receive the value as const and still have to count. The
    // counter belongs to the test and must outlive each call that formats the value.
    int* formatted;
    int value;
};
// Inherits the parsing of the format spec and the output from the int formatter, so a value of 7
// under "{}" comes out as "7" and the counting leaves no trace in the text.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<int>::format(c.value, ctx);
    }
};

namespace drelm::base::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sends the process's log lines into a list for the duration of a test.
class CapturedLog : public ::testing::Test {
protected:
    // Installs a writer that refers to this fixture, so it has to be replaced before the fixture
    // is destroyed. A second call within a test changes the filter and colour but keeps the lines
    // gathered so far.
    void capture(Filter filter, bool colour = false) {
        configure(Settings{std::move(filter), colour, [this](std::string_view line) {
                               std::lock_guard lock(mutex_);
                               // The writer receives only a view, so the text is copied into the
                               // list to last beyond the call.
                               lines_.emplace_back(line);
                           }});
    }
    void SetUp() override { capture(Filter{}); }
    // Default settings let nothing through and hold no writer, which drops the lambda that points
    // at this fixture while its members still exist.
    void TearDown() override { configure(Settings{}); }

    // Returns a copy made under the lock, so a test can go through the lines without holding it.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // A line less its time stamp, which is checked once on its own.
    std::string untimed(const std::string& line) { return line.substr(line.find(' ') + 1); }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(CapturedLog, LineCarriesTimeLevelTargetMessageAndFields) {
    // A named variable, because a field keeps the address of a path rather than a copy.
    const std::filesystem::path dir = "/var/lib/drelm acme/orders";
    info("drelm_acme::core", "Loaded orders", {{"count", 3}, {"path", dir}, {"fresh", true}});
    warn("drelm_acme::server::processing", "Slow request");
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    // The pattern has to match the whole line: six digits of fraction and a "Z", then a blank and
    // anything after it.
    EXPECT_THAT(written[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z .*"));
    // Levels are padded on the left to five characters. Removing the text up to the first blank
    // therefore leaves " INFO" with its padding, while "ERROR" would start at once.
    EXPECT_EQ(untimed(written[0]),
              " INFO drelm_acme::core: Loaded orders count=3 path=\"/var/lib/drelm acme/orders\" fresh=true");
    EXPECT_EQ(untimed(written[1]), " WARN drelm_acme::server::processing: Slow request");
}

TEST_F(CapturedLog, FilterDropsEventsBelowTheLevelOfTheirTarget) {
    capture(*Filter::parse("warn,drelm_acme::server=debug"));
    debug("drelm_acme::server::processing", "kept: under a debug prefix");
    debug("drelm_acme::core", "dropped: default is warn");
    // "drelm_acme::serverless" continues the prefix with "less" and not "::", so the default of
    // warn applies and an info event falls below it.
    info("drelm_acme::serverless", "dropped: not under the prefix");
    error("drelm_acme::core", "kept: error passes warn");
    trace("drelm_acme::server", "dropped: trace is below debug");
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_THAT(written[0], HasSubstr("kept: under a debug prefix"));
    EXPECT_THAT(written[1], HasSubstr("kept: error passes warn"));
    EXPECT_TRUE(enabled(Level::Debug, "drelm_acme::server::x"));
    EXPECT_FALSE(enabled(Level::Info, "drelm_acme::db"));
}

// A format and its arguments become text only for an event the filter lets through: below the
// level, under a target set lower, and before logging is installed nothing is formatted.
TEST_F(CapturedLog, FormattedMessagesAreBuiltOnlyForEventsThatAreWritten) {
    // Sets up three ways to be dropped: debug under the default of info, trace under a target at
    // debug, and warn under a target at error.
    capture(*Filter::parse("info,drelm_acme::db=error,drelm_acme::server=debug"));
    int formatted = 0;
    const Counted n{&formatted, 7};
    debug("drelm_acme::core", "Saved {} orders", n);
    trace("drelm_acme::server", "Saved {} orders", n);
    warn("drelm_acme::db::pool", "Lost {} connections", n);
    info("drelm_acme::core", message("Loaded {} orders", n), {{"count", 7}});
    // Of the four calls so far only the info one passed its filter, so the argument was formatted
    // once.
    EXPECT_EQ(formatted, 1);
    // The temporary string lives until the end of the full expression, which is long enough for a
    // message that only refers to its arguments.
    debug("drelm_acme::server::processing", "Saved {} orders to {}", n, std::string("/var/lib/o"));
    EXPECT_EQ(formatted, 2);
    configure(Settings{});
    error("drelm_acme::core", "Failed {} times", n);
    EXPECT_EQ(formatted, 2);

    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(untimed(written[0]), " INFO drelm_acme::core: Loaded 7 orders count=7");
    EXPECT_EQ(untimed(written[1]), "DEBUG drelm_acme::server::processing: Saved 7 orders to /var/lib/o");
}

// The formatted text goes through the same escaping as a plain one; a plain text is never
// taken for a format, braces and all.
TEST_F(CapturedLog, FormattedAndPlainMessagesAreWrittenAlike) {
    // Escaping in the message covers the line feed but leaves the double quote alone, unlike in a
    // field value.
    info("t", "Read {} from {}", 2, "a\nb\"c");
    // A braced field list cannot be deduced as a format argument, so this call takes the plain
    // text form and "{}" stays as written.
    info("t", "Use {} for a value", {{"k", "v"}});
    // Without further arguments both the plain and the format form could take the call; overload
    // resolution prefers the one that is not a template.
    info("t", "{literal}");
    info("t", message("{}{}", "x", 1), {{"path", "/a b"}});
    const auto written = lines();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(untimed(written[0]), " INFO t: Read 2 from a\\nb\"c");
    EXPECT_EQ(untimed(written[1]), " INFO t: Use {} for a value k=v");
    EXPECT_EQ(untimed(written[2]), " INFO t: {literal}");
    EXPECT_EQ(untimed(written[3]), " INFO t: x1 path=\"/a b\"");
}

TEST_F(CapturedLog, ValuesAreQuotedOnlyWhenAReaderWouldMisreadThem) {
    // Declared before the table because a value built from it holds a span over these strings.
    const std::vector<std::string> patterns = {"*.example.com", "say \"hi\""};
    struct Case { Value value; std::string_view rendered; };
    // The largest unsigned 64-bit number would not fit the signed alternative, so it shows that
    // the two are kept apart. The time value has three digits of fraction, where the stamp of a
    // line has six.
    const Case cases[] = {
        {"plain", "plain"},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"", "\"\""},
        {"a=b", "\"a=b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"bell\x07", "\"bell\\x07\""},
        {std::int64_t{-42}, "-42"},
        {std::uint64_t{18'446'744'073'709'551'615u}, "18446744073709551615"},
        {std::size_t{7}, "7"},
        {false, "false"},
        {1.5, "1.5"},
        {UtcTime::from_unix(1'709'208'000, 500'000'000), "2024-02-29T12:00:00.500Z"},
        {patterns, "[\"*.example.com\", \"say \\\"hi\\\"\"]"},
        {std::vector<std::string>{}, "[]"},
    };
    for (const auto& c : cases) {
        std::string out;
        c.value.render(out);
        EXPECT_EQ(out, c.rendered);
    }
}

TEST_F(CapturedLog, EveryEventStaysOnOneLine) {
    error("drelm_acme::core", "first\nsecond\r\nthird", {{"detail", "x\ny"}});
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(untimed(written[0]), "ERROR drelm_acme::core: first\\nsecond\\r\\nthird detail=\"x\\ny\"");
}

TEST_F(CapturedLog, ColourMarksOnlyTheLevel) {
    capture(Filter{Level::Trace}, true);
    info("t", "m");
    error("t", "m");
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    // The padding blank stands before the colour sequence, so the escape codes do not count
    // towards the width of the level.
    EXPECT_EQ(untimed(written[0]), " \x1b[32mINFO\x1b[0m t: m");
    EXPECT_EQ(untimed(written[1]), "\x1b[31mERROR\x1b[0m t: m");
}

TEST_F(CapturedLog, ConcurrentEventsNeverInterleave) {
    constexpr int kThreads = 4, kEvents = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The thread number is captured by value, since the loop goes on changing its variable
            // while the threads run.
            for (int i = 0; i < kEvents; ++i) info("drelm_acme::core", "tick", {{"thread", t}, {"i", i}});
        });
    // Joining first makes the list complete: 4 threads with 250 events each give 1000 lines.
    for (auto& thread : threads) thread.join();
    const auto written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEvents));
    for (const auto& line : written)
        ASSERT_THAT(line, MatchesRegex("[^ ]+  INFO drelm_acme::core: tick thread=[0-9] i=[0-9]+"));
}

TEST_F(CapturedLog, WithoutAWriterLinesGoToStandardOutput) {
    configure(Settings{Filter{}, false, {}});
    ::testing::internal::CaptureStdout();
    info("drelm_acme::core", "to stdout", {{"n", 1}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The line feed appears here because it is added for standard output; a writer gets the line
    // without it.
    EXPECT_THAT(out, MatchesRegex("[^ ]+  INFO drelm_acme::core: to stdout n=1\n"));
}

// The one-shot commands, the menu and the wizard never install logging: their events, errors
// included, must not end up between the lines they print.
TEST_F(CapturedLog, UntilLoggingIsInstalledNothingIsWritten) {
    configure(Settings{});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    error("drelm_acme::commands", "not for the terminal");
    info("drelm_acme::commands", "nor this");
    // Off ranks above Error, so under the default settings even an error does not reach the level
    // required.
    EXPECT_FALSE(enabled(Level::Error, "drelm_acme::commands"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Filter, ParsesLevelsAndTargetDirectives) {
    struct Probe { std::string_view target; Level expected; };
    struct Case { std::string_view directives; std::vector<Probe> probes; };
    // Among the cases: blanks and a trailing comma are accepted, the longest matching prefix
    // decides whatever its level, a repeated target takes its last level, and a target without a
    // directive stays at info.
    const Case cases[] = {
        {"", {{"anything", Level::Info}}},
        {"debug", {{"drelm_acme::core", Level::Debug}}},
        {"DEBUG", {{"x", Level::Debug}}},
        {"warning", {{"x", Level::Warn}}},
        {"drelm_acme::server=debug", {{"drelm_acme::server", Level::Debug}, {"drelm_acme::core", Level::Info}}},
        {" info , drelm_acme::server = trace ,", {{"drelm_acme::server::http", Level::Trace}}},
        {"drelm_acme=warn,drelm_acme::server=debug,drelm_acme::server::processing=error",
         {{"drelm_acme::core", Level::Warn},
          {"drelm_acme::server::handlers", Level::Debug},
          {"drelm_acme::server::processing", Level::Error},
          {"drelm_acme::server::processing::finalize", Level::Error},
          {"drelm_acmex", Level::Info}}},
        {"drelm_acme::db=debug,drelm_acme::db=error", {{"drelm_acme::db", Level::Error}}},
        {"off,drelm_acme::est=info", {{"drelm_acme::core", Level::Off}, {"drelm_acme::est", Level::Info}}},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter.has_value()) << c.directives << ": " << filter.error().to_string();
        for (const auto& p : c.probes)
            EXPECT_EQ(filter->level_for(p.target), p.expected) << c.directives << " / " << p.target;
    }
    EXPECT_FALSE(Filter(Level::Off).enabled(Level::Error, "x"));
    // The default is error and one target is at trace, so the lowest of the two is trace.
    EXPECT_EQ(Filter::parse("error,a::b=trace")->most_verbose(), Level::Trace);
}

TEST(Filter, StrictParseRefusesWhatLenientParseSkips) {
    // The last entry shows that one bad directive makes the strict parse refuse the whole list,
    // valid "info" included.
    for (std::string_view bad : {"verbose", "a=loud", "=debug", "x=", "a b=info", "info,bogus"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
    EXPECT_EQ(Filter::parse("verbose").error().to_string(), "Invalid log filter: unknown level \"verbose\"");

    std::vector<std::string> skipped;
    const Filter lenient = Filter::parse_lenient("debug,bogus,drelm_acme::db=loud,drelm_acme::est=error", skipped);
    // Skipped directives are reported whole and in their order, while the valid ones on either
    // side still take effect.
    EXPECT_THAT(skipped, ElementsAre("bogus", "drelm_acme::db=loud"));
    EXPECT_EQ(lenient.level_for("drelm_acme::core"), Level::Debug);
    EXPECT_EQ(lenient.level_for("drelm_acme::est"), Level::Error);
}

TEST(Filter, EnvironmentWinsOnlyWhenItParses) {
    struct Case { const char* env; std::string_view fallback; Level core; std::size_t notices; };
    // In the last case "bad=" gives one notice and "also-bad" a second, and the remaining "error"
    // of the fallback sets the level.
    const Case cases[] = {
        {nullptr, "info", Level::Info, 0},
        {nullptr, "trace", Level::Trace, 0},
        {"debug", "error", Level::Debug, 0},
        {"nonsense", "warn", Level::Warn, 1},
        {"", "warn", Level::Info, 0},  // set but empty: no directives, the default
        {nullptr, "loud", Level::Info, 1},
        {"bad=", "also-bad,error", Level::Error, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> notices;
        const Filter f = choose_filter(c.env, c.fallback, notices);
        // No directive in the table names this target, so the result is the default level of the
        // chosen filter.
        EXPECT_EQ(f.level_for("drelm_acme::core"), c.core) << (c.env ? c.env : "(unset)") << " / " << c.fallback;
        EXPECT_EQ(notices.size(), c.notices) << (c.env ? c.env : "(unset)") << " / " << c.fallback;
    }
}

TEST(Colour, NoColorWinsThenForceThenTerminal) {
    struct Case { bool terminal; const char* no_color; const char* force; bool expected; };
    // A force value of "0" only fails to force colour: on a terminal the result is still true.
    // With both variables set to "1" the refusal wins.
    const Case cases[] = {
        {true, nullptr, nullptr, true},   {false, nullptr, nullptr, false},
        {true, "1", nullptr, false},      {true, "", nullptr, true},  // empty NO_COLOR does not count
        {false, nullptr, "1", true},      {false, nullptr, "0", false},
        {true, nullptr, "0", true},       {false, "1", "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(colour_wanted(c.terminal, c.no_color, c.force), c.expected)
            << c.terminal << " " << (c.no_color ? c.no_color : "-") << " " << (c.force ? c.force : "-");
}

TEST(LevelNames, RoundTrip) {
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off})
        EXPECT_EQ(parse_level(level_name(level)), level);
    EXPECT_EQ(parse_level("Warning"), Level::Warn);
    // Names must match in full; beginning with "info" is not enough.
    EXPECT_EQ(parse_level("information"), std::nullopt);
}

}  // namespace
}  // namespace drelm::base::log
