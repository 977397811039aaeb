#pragma once
// The notBefore/notAfter window of a certificate, computed from the clock when it is issued.
// Every window starts a little in the past so that relying parties whose clocks lag behind
// accept a fresh certificate at once.

#include <cstdint>

#include "base/time.hpp"

namespace drelm::core::cert {

struct Validity {
    base::UtcTime not_before;
    base::UtcTime not_after;

    // How far the windows below reach back before the clock reading.
    static constexpr std::int64_t kBackdateSeconds = 300;
    static constexpr std::int64_t kBackdateSecondsForMinutes = 60;

    // now - 300 s to now + the given calendar years (same month, day and time of day; 29 February
    // becomes 28 February in a common year).
    static Validity for_years(std::uint32_t years);
    // now - 300 s to (a second clock reading) + days x 86,400 s.
    static Validity for_days(std::uint32_t days);
    // now - 300 s to now + 86,400 s, from one clock reading.
    static Validity for_one_day();
    // now - 60 s to now + minutes x 60 s, from one clock reading.
    static Validity for_minutes(std::uint32_t minutes);

    // The same windows from a given reading instead of the clock (for_days uses it for both
    // readings).
    static Validity for_years_from(base::UtcTime now, std::uint32_t years);
    static Validity for_days_from(base::UtcTime now, std::uint32_t days);
    static Validity for_one_day_from(base::UtcTime now);
    static Validity for_minutes_from(base::UtcTime now, std::uint32_t minutes);

    bool operator==(const Validity&) const = default;
};

// The point `years` calendar years after `time` (29 February becomes 28 February when the
// target year is a common year).
base::UtcTime add_calendar_years(base::UtcTime time, std::uint32_t years);

}  // namespace drelm::core::cert
