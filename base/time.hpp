#pragma once
// UTC points in time with nanosecond precision, the civil (proleptic Gregorian) calendar, and the
// two text forms the system writes: RFC 3339 ("2024-02-29T12:00:00.5Z" style, always UTC) and the
// form used inside error messages ("2024-02-29 12:00:00.500 UTC").
//
// A point is kept as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds, rather than as a
// single 64-bit nanosecond count: that count ends in 2262, and certificates routinely carry
// dates up to 9999-12-31.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace drelm::base {

struct TimeError {
    std::size_t offset = 0;  // index into the parsed text, where the fault comes from text
    std::string detail;

    // "Invalid date-time: " followed by the detail.
    std::string to_string() const;
};

class UtcTime {
public:
    constexpr UtcTime() = default;  // 1970-01-01T00:00:00Z

    // `nanos` beyond a second carries into the seconds.
    static constexpr UtcTime from_unix(std::int64_t seconds, std::int64_t nanos = 0) {
        seconds += nanos / 1'000'000'000;
        nanos %= 1'000'000'000;
        if (nanos < 0) { nanos += 1'000'000'000; seconds -= 1; }
        UtcTime t;
        t.seconds_ = seconds;
        t.nanos_ = static_cast<std::uint32_t>(nanos);
        return t;
    }
    template <typename Duration>
    static constexpr UtcTime from_sys(std::chrono::sys_time<Duration> t) {
        auto s = std::chrono::floor<std::chrono::seconds>(t);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - s);
        return from_unix(s.time_since_epoch().count(), ns.count());
    }
    static UtcTime now();

    constexpr std::int64_t unix_seconds() const { return seconds_; }
    constexpr std::uint32_t nanos() const { return nanos_; }
    // The same point without its fraction of a second (X.509 times carry whole seconds).
    constexpr UtcTime floor_seconds() const { return from_unix(seconds_); }

    // Only for points between the years 1678 and 2262; outside them the value wraps.
    std::chrono::sys_time<std::chrono::nanoseconds> to_sys() const {
        return std::chrono::sys_time<std::chrono::nanoseconds>(
            std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_));
    }

    template <typename Rep, typename Period>
    constexpr UtcTime operator+(std::chrono::duration<Rep, Period> d) const {
        auto s = std::chrono::floor<std::chrono::seconds>(d);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
        return from_unix(seconds_ + s.count(), std::int64_t{nanos_} + ns.count());
    }
    template <typename Rep, typename Period>
    constexpr UtcTime operator-(std::chrono::duration<Rep, Period> d) const {
        auto s = std::chrono::floor<std::chrono::seconds>(d);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
        return from_unix(seconds_ - s.count(), std::int64_t{nanos_} - ns.count());
    }
    template <typename Rep, typename Period>
    constexpr UtcTime& operator+=(std::chrono::duration<Rep, Period> d) { return *this = *this + d; }
    template <typename Rep, typename Period>
    constexpr UtcTime& operator-=(std::chrono::duration<Rep, Period> d) { return *this = *this - d; }

    constexpr auto operator<=>(const UtcTime&) const = default;

private:
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;  // always below 1'000'000'000
};

// Whole seconds from `earlier` to `later`, rounded towards the past (negative when `later` is
// before `earlier`).
constexpr std::int64_t seconds_between(UtcTime earlier, UtcTime later) {
    std::int64_t s = later.unix_seconds() - earlier.unix_seconds();
    if (later.nanos() < earlier.nanos()) s -= 1;
    return s;
}

// ---- civil calendar ----

constexpr bool is_leap_year(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date; the fields are not checked.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);                    // [0, 399]
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
    constexpr bool operator==(const CivilDate&) const = default;
};

// The date of a day count since 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);                 // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

// A point in time broken into its UTC calendar fields.
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1;       // 1..12
    unsigned day = 1;         // 1..days_in_month
    unsigned hour = 0;        // 0..23
    unsigned minute = 0;      // 0..59
    unsigned second = 0;      // 0..59 (no leap seconds)
    std::uint32_t nanos = 0;  // 0..999'999'999
    constexpr bool operator==(const CivilTime&) const = default;
};

CivilTime to_civil(UtcTime time);
// Refuses fields out of range (month 13, February 29 of a common year, hour 24, second 60 ...).
Result<UtcTime, TimeError> from_civil(const CivilTime& civil);

// ---- text forms ----

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; the fraction appears only when the
// nanoseconds are not zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9.
// Years outside 0000..9999 cannot be written in four digits and are clamped to that range.
std::string format_rfc3339(UtcTime time);

// RFC 3339 in UTC with exactly `fraction_digits` (0 to 9) digits of fraction, cut rather than
// rounded; lines of a log line up this way.
std::string format_rfc3339(UtcTime time, unsigned fraction_digits);

// RFC 3339 in UTC with the offset written "+00:00" instead of "Z" (the REST answers and the
// generic JSON files use this form); the fraction as in `format_rfc3339`.
std::string format_rfc3339_plus_offset(UtcTime time);

// Any RFC 3339 date-time: "T" or "t" between date and time, a fraction of 1 to 9 digits, and
// "Z", "z", "+hh:mm" or "-hh:mm"; the result is the same point in UTC.
Result<UtcTime, TimeError> parse_rfc3339(std::string_view text);

// The relaxed form clients also send: as above, and also a space instead of "T", spaces before
// the zone, "UTC" in any case for the zone, and offsets written without their colon ("+0530").
Result<UtcTime, TimeError> parse_rfc3339_relaxed(std::string_view text);

// The form used inside error messages: "YYYY-MM-DD HH:MM:SS[.fraction] UTC", the fraction as in
// `format_rfc3339`.
std::string format_error_time(UtcTime time);

}  // namespace drelm::base
