/*
 * Computes the start and end of a validity period from a given time or from the clock. Each start
 * is set back by a fixed margin while the length counts from the time itself, so the whole span is
 * the margin plus the requested length. Years follow the calendar; days and minutes are fixed
 * numbers of seconds.
 */
#include "core/cert/validity.hpp"

#include <chrono>

namespace drelm::core::cert {

using std::chrono::seconds;

base::UtcTime add_calendar_years(base::UtcTime time, std::uint32_t years) {
    base::CivilTime civil = base::to_civil(time);
    civil.year += years;
    // Tests the year already moved: 2024-02-29 plus 1 year becomes 2025-02-28, plus 4 years stays
    // 2028-02-29.
    if (civil.month == 2 && civil.day == 29 && !base::is_leap_year(civil.year)) civil.day = 28;
    // The fields stay in range, so this cannot fail; fall back to day arithmetic if it did.
    auto moved = base::from_civil(civil);
    if (moved.has_value()) return moved.value();
    return time + seconds(std::int64_t{years} * 365 * 86'400);
}

Validity Validity::for_years_from(base::UtcTime now, std::uint32_t years) {
    return {now - seconds(kBackdateSeconds), add_calendar_years(now, years)};
}

Validity Validity::for_days_from(base::UtcTime now, std::uint32_t days) {
    // Widened before multiplying, since a 32-bit product would wrap above 49,710 days.
    return {now - seconds(kBackdateSeconds), now + seconds(std::int64_t{days} * 86'400)};
}

Validity Validity::for_one_day_from(base::UtcTime now) {
    return {now - seconds(kBackdateSeconds), now + seconds(86'400)};
}

Validity Validity::for_minutes_from(base::UtcTime now, std::uint32_t minutes) {
    return {now - seconds(kBackdateSecondsForMinutes), now + seconds(std::int64_t{minutes} * 60)};
}

Validity Validity::for_years(std::uint32_t years) {
    return for_years_from(base::UtcTime::now(), years);
}

Validity Validity::for_days(std::uint32_t days) {
    const base::UtcTime first = base::UtcTime::now();
    const base::UtcTime second = base::UtcTime::now();
    return {first - seconds(kBackdateSeconds), second + seconds(std::int64_t{days} * 86'400)};
}

Validity Validity::for_one_day() { return for_one_day_from(base::UtcTime::now()); }

Validity Validity::for_minutes(std::uint32_t minutes) {
    return for_minutes_from(base::UtcTime::now(), minutes);
}

}  // namespace drelm::core::cert
