/*
 * Tests the conversions between text, calendar fields and points in time. The RFC 3339 tests write
 * points as text and read text back, mostly through the parsed helper, which turns a failed read
 * into a reported failure and the epoch. The calendar tests check day counts against timegm and
 * against their own inverse over a long unbroken run of days. The last tests cover carries between
 * nanoseconds and seconds and the exchange with std::chrono.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace drelm::base {
namespace {

using namespace std::chrono_literals;

// The check is not fatal, so after a failed read the calling test goes on with the epoch.
// GoogleTest evaluates the streamed operands only when a check fails, so r.error() is not reached
// while r holds a value.
UtcTime parsed(std::string_view text) {
    auto r = parse_rfc3339(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    return r.has_value() ? *r : UtcTime{};
}

// The fraction takes the first of 0, 3, 6 or 9 digits that loses nothing: 500'000'000 gives .500,
// while 100'000 is no whole millisecond and gives .000100. The error form is not read back,
// because parsed refuses its space separator.
TEST(Rfc3339, FractionIsShownOnlyWhenPresentInTheShortestExactWidth) {
    const std::int64_t base = 1'709'208'000;  // 2024-02-29T12:00:00Z
    struct Case { std::int64_t nanos; std::string_view rfc3339, error_form, plus_offset; };
    const Case cases[] = {
        {0, "2024-02-29T12:00:00Z", "2024-02-29 12:00:00 UTC", "2024-02-29T12:00:00+00:00"},
        {500'000'000, "2024-02-29T12:00:00.500Z", "2024-02-29 12:00:00.500 UTC", "2024-02-29T12:00:00.500+00:00"},
        {1'000'000, "2024-02-29T12:00:00.001Z", "2024-02-29 12:00:00.001 UTC", "2024-02-29T12:00:00.001+00:00"},
        {100'000, "2024-02-29T12:00:00.000100Z", "2024-02-29 12:00:00.000100 UTC", "2024-02-29T12:00:00.000100+00:00"},
        {123'456'000, "2024-02-29T12:00:00.123456Z", "2024-02-29 12:00:00.123456 UTC",
         "2024-02-29T12:00:00.123456+00:00"},
        {1, "2024-02-29T12:00:00.000000001Z", "2024-02-29 12:00:00.000000001 UTC",
         "2024-02-29T12:00:00.000000001+00:00"},
        {999'999'999, "2024-02-29T12:00:00.999999999Z", "2024-02-29 12:00:00.999999999 UTC",
         "2024-02-29T12:00:00.999999999+00:00"},
    };
    for (const auto& c : cases) {
        const UtcTime t = UtcTime::from_unix(base, c.nanos);
        EXPECT_EQ(format_rfc3339(t), c.rfc3339);
        EXPECT_EQ(format_error_time(t), c.error_form);
        EXPECT_EQ(format_rfc3339_plus_offset(t), c.plus_offset);
        EXPECT_EQ(parsed(c.rfc3339), t) << c.rfc3339;
        EXPECT_EQ(parsed(c.plus_offset), t) << c.plus_offset;
    }
}

// Rounding 999'999'999 to six digits would carry into 12:00:01; cutting stays within the second. A
// fixed width also writes a zero fraction, so three digits at the epoch give .000.
TEST(Rfc3339, FixedFractionWidthCutsInsteadOfRounding) {
    const UtcTime t = UtcTime::from_unix(1'709'208'000, 999'999'999);
    EXPECT_EQ(format_rfc3339(t, 0), "2024-02-29T12:00:00Z");
    EXPECT_EQ(format_rfc3339(t, 6), "2024-02-29T12:00:00.999999Z");
    EXPECT_EQ(format_rfc3339(UtcTime::from_unix(0, 5'000), 6), "1970-01-01T00:00:00.000005Z");
    EXPECT_EQ(format_rfc3339(UtcTime::from_unix(0), 3), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_rfc3339(UtcTime::from_unix(0, 7), 9), "1970-01-01T00:00:00.000000007Z");
}

// The offset is subtracted from the written time, so 17:30 at +05:30 and 04:00 at -08:00 are both
// 12:00 UTC. Results are compared as written text, which is why .1 comes back as .100.
TEST(Rfc3339, ReaderConvertsEveryOffsetToUtc) {
    struct Case { std::string_view text, utc; };
    const Case cases[] = {
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        {"2024-02-29t12:00:00z", "2024-02-29T12:00:00Z"},
        {"2024-02-29T12:00:00+00:00", "2024-02-29T12:00:00Z"},
        {"2024-02-29T12:00:00-00:00", "2024-02-29T12:00:00Z"},
        {"2024-02-29T17:30:00+05:30", "2024-02-29T12:00:00Z"},
        {"2024-02-29T04:00:00-08:00", "2024-02-29T12:00:00Z"},
        // Offsets that move the date across a day, a month, a year and a leap day.
        {"2000-01-01T00:30:00+01:00", "1999-12-31T23:30:00Z"},
        {"2023-12-31T23:00:00-02:00", "2024-01-01T01:00:00Z"},
        {"2024-03-01T01:00:00+03:00", "2024-02-29T22:00:00Z"},
        {"2023-03-01T01:00:00+03:00", "2023-02-28T22:00:00Z"},
        {"2049-12-31T23:59:59+23:59", "2049-12-31T00:00:59Z"},
        {"2049-12-31T23:59:59-00:01", "2050-01-01T00:00:59Z"},
        // Every fraction length from 1 to 9.
        {"2024-02-29T12:00:00.1Z", "2024-02-29T12:00:00.100Z"},
        {"2024-02-29T12:00:00.12Z", "2024-02-29T12:00:00.120Z"},
        {"2024-02-29T12:00:00.1234Z", "2024-02-29T12:00:00.123400Z"},
        {"2024-02-29T12:00:00.12345Z", "2024-02-29T12:00:00.123450Z"},
        {"2024-02-29T12:00:00.1234567Z", "2024-02-29T12:00:00.123456700Z"},
        {"2024-02-29T12:00:00.12345678Z", "2024-02-29T12:00:00.123456780Z"},
        {"2024-02-29T12:00:00.000000000Z", "2024-02-29T12:00:00Z"},
        {"2024-02-29T12:00:00.5+01:00", "2024-02-29T11:00:00.500Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(parsed(c.text)), c.utc) << c.text;
}

TEST(Rfc3339, ReaderRefusesImpossibleDatesAndMalformedText) {
    // The offset is the start of a field whose value is out of range, or else the first character
    // that does not fit. With the zone +0530 that is index 22, where the colon is due; text
    // without a zone reports its own length, 19.
    struct Case { std::string_view text; std::size_t offset; };
    const Case cases[] = {
        {"2023-02-29T00:00:00Z", 8},   // common year
        {"1900-02-29T00:00:00Z", 8},   // divisible by 100, not by 400
        {"2024-02-30T00:00:00Z", 8},
        {"2024-04-31T00:00:00Z", 8},
        {"2024-01-00T00:00:00Z", 8},
        {"2024-13-01T00:00:00Z", 5},
        {"2024-00-01T00:00:00Z", 5},
        {"2024-01-01T24:00:00Z", 11},
        {"2024-01-01T23:60:00Z", 14},
        {"2024-01-01T23:59:60Z", 17},  // no leap seconds
        {"2024-01-01T00:00:00.1234567890Z", 29},
        {"2024-01-01T00:00:00.Z", 20},
        {"2024-01-01T00:00:00", 19},   // no zone
        {"2024-01-01T00:00:00+24:00", 20},
        {"2024-01-01T00:00:00+05:60", 23},
        {"2024-01-01T00:00:00+0530", 22},
        {"2024-01-01T00:00:00Zjunk", 20},
        {"2024-01-01 00:00:00Z", 10},
        {"2024-1-01T00:00:00Z", 6},
        {"24-01-01T00:00:00Z", 2},
        {"", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        // This check has to be fatal, since the next line reads r.error(), which exists only after
        // a refusal.
        ASSERT_FALSE(r.has_value()) << c.text << " read as " << format_rfc3339(*r);
        EXPECT_EQ(r.error().offset, c.offset) << c.text << ": " << r.error().to_string();
    }
    EXPECT_EQ(parse_rfc3339("2023-02-29T00:00:00Z").error().to_string(),
              "Invalid date-time: day 29 out of range for 2023-02 at offset 8");
}

// The relaxed form takes what the strict one takes, and a few spellings clients use besides.
TEST(Rfc3339, RelaxedReaderAlsoTakesSpaceSeparatorUtcZoneAndColonlessOffsets) {
    struct Case { std::string_view text; std::string_view utc; };
    const Case accepted[] = {
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        {"2024-02-29t12:00:00z", "2024-02-29T12:00:00Z"},
        {"2024-02-29 12:00:00Z", "2024-02-29T12:00:00Z"},
        {"2024-02-29 12:00:00 UTC", "2024-02-29T12:00:00Z"},
        {"2024-02-29T12:00:00utc", "2024-02-29T12:00:00Z"},
        {"2024-02-29T12:00:00.25 uTc", "2024-02-29T12:00:00.250Z"},
        {"2024-02-29T17:30:00+0530", "2024-02-29T12:00:00Z"},
        {"2024-02-29 04:00:00 -08:00", "2024-02-29T12:00:00Z"},
    };
    for (const auto& c : accepted) {
        auto r = parse_rfc3339_relaxed(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(format_rfc3339(*r), c.utc) << c.text;
    }
    // Nothing else: no zone, a zone word that is not UTC, text after it, a bad date.
    for (std::string_view text : {"2024-02-29 12:00:00", "2024-02-29 12:00:00 GMT", "2024-02-29 12:00:00 UTCx",
                                  "2024-02-29  12:00:00Z", "2024-02-30 12:00:00Z", "2024-02-29T12:00:00+05:3"}) {
        // The list also holds a second space between date and time, where just one may replace the
        // T, and an offset whose minutes have a single digit.
        EXPECT_FALSE(parse_rfc3339_relaxed(text).has_value()) << text;
    }
    // The strict reader keeps refusing the relaxed spellings.
    for (std::string_view text : {"2024-02-29 12:00:00Z", "2024-02-29T12:00:00 UTC", "2024-02-29T12:00:00+0530"}) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
    }
}

// 2000 divides by 400 and keeps its 29th; 1900 divides by 100 but not by 400, so the 28th is
// followed by March 1; 2024 divides by 4 and has a 29th.
TEST(Rfc3339, LeapDaysOfCenturyYears) {
    EXPECT_EQ(format_rfc3339(parsed("2000-02-29T00:00:00Z") + 24h), "2000-03-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(parsed("1900-02-28T00:00:00Z") + 24h), "1900-03-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(parsed("2024-02-28T00:00:00Z") + 24h), "2024-02-29T00:00:00Z");
}

TEST(Rfc3339, WriterClampsYearsThatDoNotFitFourDigits) {
    // from_civil refuses years above 9999, so year 10000 is reached by adding 48h to the last
    // valid second. The clamp gives the last nanosecond of 9999, with nine digits of fraction
    // although the point itself has none.
    const UtcTime far_future = *from_civil({9999, 12, 31, 23, 59, 59, 0}) + 48h;
    EXPECT_EQ(format_rfc3339(far_future), "9999-12-31T23:59:59.999999999Z");
    const UtcTime far_past = *from_civil({0, 1, 1, 0, 0, 0, 0}) - 1s;
    EXPECT_EQ(format_error_time(far_past), "0000-01-01 00:00:00 UTC");
}

// glibc's timegm is an independent reading of the same calendar.
TEST(Civil, DayCountsAgreeWithTimegm) {
    struct Date { int year; unsigned month, day; };
    const Date dates[] = {{1970, 1, 1},  {1969, 12, 31}, {1900, 2, 28}, {1900, 3, 1},
                          {2000, 2, 29}, {2000, 3, 1},   {2024, 2, 29}, {2049, 12, 31},
                          {2050, 1, 1},  {2100, 3, 1},   {1601, 1, 1},  {9999, 12, 31},
                          {1, 1, 1}};
    for (const auto& d : dates) {
        // tm counts years from 1900 and months from 0. The zeroed time of day makes timegm return
        // a multiple of 86'400, so the division is exact before 1970 too: 1969-12-31 gives -86'400
        // and day -1.
        std::tm tm{};
        tm.tm_year = d.year - 1900;
        tm.tm_mon = static_cast<int>(d.month) - 1;
        tm.tm_mday = static_cast<int>(d.day);
        const std::int64_t expected = static_cast<std::int64_t>(timegm(&tm)) / 86'400;
        EXPECT_EQ(days_from_civil(d.year, d.month, d.day), expected) << d.year << "-" << d.month;
        // The parentheses around CivilDate keep the commas in its braces from splitting the
        // macro's arguments.
        EXPECT_EQ(civil_from_days(expected), (CivilDate{d.year, d.month, d.day}));
    }
}

TEST(Civil, DaysRoundTripAcrossFourCenturies) {
    // One full 400-year cycle on each side of the epoch, so every leap rule is crossed.
    CivilDate previous = civil_from_days(-146'098);
    // 400 years hold 400 * 365 + 97 = 146'097 days. The previous date starts one day before this
    // range, so the first pass already has a neighbour to compare with.
    for (std::int64_t day = -146'097; day <= 146'097; ++day) {
        const CivilDate date = civil_from_days(day);
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), day);
        // A date follows the previous one in two ways: the day goes up by one within the month, or
        // it is 1 after the last day of a month, as from 1900-02-28 to 1900-03-01.
        const bool next_in_month = date.year == previous.year && date.month == previous.month &&
                                   date.day == previous.day + 1;
        const bool first_of_month = date.day == 1 && previous.day == days_in_month(previous.year, previous.month);
        ASSERT_TRUE(next_in_month || first_of_month) << day;
        previous = date;
    }
}

TEST(Civil, FieldsOfPointsBeforeAndAfterTheEpoch) {
    struct Case { std::int64_t seconds, nanos; CivilTime civil; };
    const Case cases[] = {
        {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
        {-1, 0, {1969, 12, 31, 23, 59, 59, 0}},
        {0, -1, {1969, 12, 31, 23, 59, 59, 999'999'999}},
        {2'524'607'999, 0, {2049, 12, 31, 23, 59, 59, 0}},
        {2'524'608'000, 0, {2050, 1, 1, 0, 0, 0, 0}},
        {253'402'300'799, 5, {9999, 12, 31, 23, 59, 59, 5}},
        {-2'208'988'800, 0, {1900, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // from_unix turns {0, -1} into second -1 with 999'999'999 ns, hence the last nanosecond of
        // 1969 in the table.
        const UtcTime t = UtcTime::from_unix(c.seconds, c.nanos);
        EXPECT_EQ(to_civil(t), c.civil) << c.seconds;
        auto back = from_civil(c.civil);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, t);
    }
}

// Each entry has one field out of range and the others valid, so that field alone has to cause the
// refusal.
TEST(Civil, FromCivilRefusesFieldsOutOfRange) {
    const CivilTime bad[] = {
        {2023, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},         {2024, 0, 1, 0, 0, 0, 0},
        {2024, 6, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0},         {2024, 1, 1, 0, 60, 0, 0},
        {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1'000'000'000}, {10000, 1, 1, 0, 0, 0, 0},
        {-1, 12, 31, 0, 0, 0, 0},
    };
    for (const auto& c : bad) EXPECT_FALSE(from_civil(c).has_value()) << c.year << "-" << c.month << "-" << c.day;
    // The highest hour, minute, second and nanosecond values are still accepted, on a leap day.
    EXPECT_TRUE(from_civil({2000, 2, 29, 23, 59, 59, 999'999'999}).has_value());
}

TEST(UtcTime, ArithmeticCarriesNanosecondsAcrossSeconds) {
    const UtcTime t = UtcTime::from_unix(100, 900'000'000);
    EXPECT_EQ(t + 200ms, UtcTime::from_unix(101, 100'000'000));
    // 900 ms less 950 ms leaves -50 ms, so from_unix borrows a second and gives 99 s and 950 ms.
    EXPECT_EQ(t - 950ms, UtcTime::from_unix(99, 950'000'000));
    EXPECT_EQ(t - std::chrono::days(1), UtcTime::from_unix(100 - 86'400, 900'000'000));
    EXPECT_EQ(UtcTime::from_unix(5, 2'500'000'000), UtcTime::from_unix(7, 500'000'000));
    EXPECT_EQ(t.floor_seconds(), UtcTime::from_unix(100));
    // Nanoseconds count forward from the second before the epoch as well, so dropping them moves
    // the point back to -1, not up to 0.
    EXPECT_EQ(UtcTime::from_unix(-1, 1).floor_seconds(), UtcTime::from_unix(-1));

    EXPECT_EQ(seconds_between(t, t + 10s), 10);
    // The seconds go from 100 to 101, but the nanoseconds fall from 900'000'000 to 899'000'000, so
    // one second is taken off and 0 is left. The reverse span of -0.999 s gives -1.
    EXPECT_EQ(seconds_between(t, t + 999ms), 0);
    EXPECT_EQ(seconds_between(t + 999ms, t), -1);
    // Far beyond the 64-bit nanosecond range.
    const UtcTime end = *from_civil({9999, 12, 31, 23, 59, 59, 0});
    EXPECT_EQ(seconds_between(UtcTime{}, end), 253'402'300'799);
    EXPECT_LT(UtcTime{}, end);
}

TEST(UtcTime, ConvertsToAndFromTheSystemClock) {
    const auto sys = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 12h + 345us;
    const UtcTime t = UtcTime::from_sys(sys);
    EXPECT_EQ(format_rfc3339(t), "2024-02-29T12:00:00.000345Z");
    // chrono compares the two in the finer unit, so no precision is lost, and 2024 lies where
    // to_sys does not wrap.
    EXPECT_EQ(t.to_sys(), sys);
    const UtcTime now = UtcTime::now();
    EXPECT_GT(now, *from_civil({2024, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace drelm::base
