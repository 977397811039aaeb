/*
 * Converts between seconds and nanoseconds since the Unix epoch and civil date and time fields,
 * and writes and reads the RFC 3339 style text built on those fields. Formatting runs through
 * date_time_text, which takes its fields from to_civil by way of a clamp to years 0000 to 9999 and
 * so has no failure result. Parsing runs through parse_date_time, which walks the text once with a
 * TextCursor, checks the ranges, lets from_civil build the time and then subtracts the zone
 * offset. Faults come back as a TimeError whose offset points into the parsed text.
 */
#include "base/time.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace drelm::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMinYear = 0;
constexpr std::int64_t kMaxYear = 9999;
// Indexed by exponent. Dividing nanoseconds by entry 9 - n leaves the first n digits of the
// fraction.
constexpr std::uint32_t kPowersOfTen[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000,
                                          1'000'000'000};

Err<TimeError> time_fault(std::size_t offset, std::string detail) {
    return Err(TimeError{offset, std::move(detail)});
}

// Appends `value` in decimal, zero-padded to `width` digits (the value fits them). The text forms
// are written digit by digit: every issued certificate and every log line formats a time.
void append_digits(std::string& out, std::uint64_t value, int width) {
    // Twenty digits hold the largest 64-bit value, so `width` must not exceed 20. Filling from the
    // right gives the leading zeros: 7 at width 2 becomes "07".
    char digits[20];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<std::size_t>(width));
}

// The fraction of a second as written in both text forms: nothing, or a dot and 3, 6 or 9 digits,
// the shortest of those that is exact.
void append_fraction(std::string& out, std::uint32_t nanos) {
    if (nanos == 0) return;
    out += '.';
    // 500'000'000 gives ".500", 1'500'000 gives ".001500" and 1 gives ".000000001"; zeros inside
    // the chosen width stay.
    if (nanos % 1'000'000 == 0)
        append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0)
        append_digits(out, nanos / 1'000, 6);
    else
        append_digits(out, nanos, 9);
}

// What the text forms can show: four-digit years only.
CivilTime writable_civil(UtcTime time) {
    CivilTime c = to_civil(time);
    // Times outside the range become its first or last instant. The lower bound also matters to
    // date_time_text, which casts the year to unsigned: a negative one would turn into a huge
    // number.
    if (c.year < kMinYear) return CivilTime{kMinYear, 1, 1, 0, 0, 0, 0};
    if (c.year > kMaxYear) return CivilTime{kMaxYear, 12, 31, 23, 59, 59, 999'999'999};
    return c;
}

// Date, separator, time, fraction, suffix: the shape shared by the text forms. `fraction_digits`
// fixes the width of the fraction; without it the fraction takes the shortest exact width.
std::string date_time_text(UtcTime time, char separator, std::string_view suffix,
                           std::optional<unsigned> fraction_digits = std::nullopt) {
    const CivilTime c = writable_civil(time);
    std::string out;
    // Date and time take 19 characters and the longest fraction 10, so the string does not grow
    // again.
    out.reserve(30 + suffix.size());
    append_digits(out, static_cast<std::uint64_t>(c.year), 4);
    out += '-';
    append_digits(out, c.month, 2);
    out += '-';
    append_digits(out, c.day, 2);
    out += separator;
    append_digits(out, c.hour, 2);
    out += ':';
    append_digits(out, c.minute, 2);
    out += ':';
    append_digits(out, c.second, 2);
    // No value and 0 differ: without a value the shortest exact fraction is written, with 0 there
    // is neither dot nor digits.
    if (!fraction_digits) {
        append_fraction(out, c.nanos);
    } else if (*fraction_digits > 0) {
        // The cap keeps the table index from wrapping below zero. The division cuts off and does
        // not round, so 999'999'999 at 3 digits is ".999" and never has to carry into the seconds.
        const unsigned digits = std::min(*fraction_digits, 9u);
        out += '.';
        append_digits(out, c.nanos / kPowersOfTen[9 - digits], static_cast<int>(digits));
    }
    out += suffix;
    return out;
}

// A cursor over the text being parsed; every read names the offset where it failed.
class TextCursor {
public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    std::size_t offset() const { return pos_; }
    bool at_end() const { return pos_ == text_.size(); }
    // The end reads as NUL, which matches no digit, separator or zone letter, so callers need no
    // bounds check. A NUL inside the text looks the same; only at_end() tells them apart.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    // Takes exactly `count` digits, with no sign or space. On a fault the cursor stays on the
    // offending character, which is the offset reported.
    Result<unsigned, TimeError> digits(std::size_t count, const char* what) {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = peek();
            if (c < '0' || c > '9')
                return time_fault(pos_, fmt::format("expected a digit of the {} at offset {}", what, pos_));
            value = value * 10 + static_cast<unsigned>(c - '0');
            ++pos_;
        }
        return value;
    }

    Result<void, TimeError> expect(char wanted) {
        if (peek() == wanted) {
            ++pos_;
            return Ok{};
        }
        return time_fault(pos_, fmt::format("expected '{}' at offset {}", wanted, pos_));
    }

    // Does not check for the end: call it only after peek() has shown a character. Past the end,
    // at_end() would stay false and the subtraction in take_word_ignoring_case would wrap.
    void skip() { ++pos_; }

    // Steps over `word` (lower-case ASCII) written in any case; false, not moving, when it is not next.
    bool take_word_ignoring_case(std::string_view word) {
        if (text_.size() - pos_ < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = text_[pos_ + i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) return false;
        }
        pos_ += word.size();
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string TimeError::to_string() const { return "Invalid date-time: " + detail; }

UtcTime UtcTime::now() { return from_sys(std::chrono::system_clock::now()); }

CivilTime to_civil(UtcTime time) {
    // Division rounds towards zero, so times before 1970 can leave a negative remainder. Second -1
    // gives day 0 and remainder -1, corrected below to day -1 and 86'399, which is 1969-12-31
    // 23:59:59.
    std::int64_t days = time.unix_seconds() / kSecondsPerDay;
    std::int64_t second_of_day = time.unix_seconds() % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    const auto sod = static_cast<unsigned>(second_of_day);
    return CivilTime{date.year, date.month, date.day, sod / 3600, sod / 60 % 60, sod % 60, time.nanos()};
}

Result<UtcTime, TimeError> from_civil(const CivilTime& c) {
    if (c.year < kMinYear || c.year > kMaxYear)
        return time_fault(0, fmt::format("year {} outside 0000 to 9999", c.year));
    // The month is checked before the day because the day's limit is looked up by month. The
    // offset is 0 throughout, as there is no text to point into.
    if (c.month < 1 || c.month > 12) return time_fault(0, fmt::format("month {} out of range", c.month));
    if (c.day < 1 || c.day > days_in_month(c.year, c.month))
        return time_fault(0, fmt::format("day {} out of range for {:04}-{:02}", c.day, c.year, c.month));
    if (c.hour > 23) return time_fault(0, fmt::format("hour {} out of range", c.hour));
    if (c.minute > 59) return time_fault(0, fmt::format("minute {} out of range", c.minute));
    // Second 60 is refused, so a leap second cannot be expressed.
    if (c.second > 59) return time_fault(0, fmt::format("second {} out of range", c.second));
    if (c.nanos > 999'999'999) return time_fault(0, fmt::format("nanoseconds {} out of range", c.nanos));
    const std::int64_t days = days_from_civil(c.year, c.month, c.day);
    const std::int64_t seconds = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
    return UtcTime::from_unix(seconds, c.nanos);
}

std::string format_rfc3339(UtcTime time) { return date_time_text(time, 'T', "Z"); }

std::string format_rfc3339(UtcTime time, unsigned fraction_digits) {
    return date_time_text(time, 'T', "Z", fraction_digits);
}

std::string format_rfc3339_plus_offset(UtcTime time) { return date_time_text(time, 'T', "+00:00"); }

// parse_rfc3339_relaxed reads this form back; the strict parser stops at the space after the date.
std::string format_error_time(UtcTime time) { return date_time_text(time, ' ', " UTC"); }

namespace {

// The strict form, or with `relaxed` also a space between date and time, spaces before the zone,
// "UTC" in any case as the zone and offsets without their colon.
Result<UtcTime, TimeError> parse_date_time(std::string_view text, bool relaxed) {
    TextCursor in(text);
    CivilTime c;
    c.year = DRELM_TRY(in.digits(4, "year"));
    DRELM_TRY_VOID(in.expect('-'));
    // Field offsets are kept because the range checks run only after the cursor has moved on.
    const std::size_t month_at = in.offset();
    c.month = DRELM_TRY(in.digits(2, "month"));
    DRELM_TRY_VOID(in.expect('-'));
    const std::size_t day_at = in.offset();
    c.day = DRELM_TRY(in.digits(2, "day"));
    if (const char separator = in.peek(); separator == 'T' || separator == 't' || (relaxed && separator == ' '))
        in.skip();
    else
        return time_fault(in.offset(), fmt::format("expected 'T' at offset {}", in.offset()));
    const std::size_t hour_at = in.offset();
    c.hour = DRELM_TRY(in.digits(2, "hour"));
    DRELM_TRY_VOID(in.expect(':'));
    const std::size_t minute_at = in.offset();
    c.minute = DRELM_TRY(in.digits(2, "minute"));
    DRELM_TRY_VOID(in.expect(':'));
    const std::size_t second_at = in.offset();
    c.second = DRELM_TRY(in.digits(2, "second"));

    if (in.peek() == '.') {
        in.skip();
        const std::size_t fraction_at = in.offset();
        // What the next digit is worth in nanoseconds: ".25" adds 200'000'000 and 50'000'000.
        // After nine digits it reaches 0, and a tenth is refused instead of silently dropped.
        std::uint32_t scale = 100'000'000;
        while (in.peek() >= '0' && in.peek() <= '9') {
            if (scale == 0)
                return time_fault(in.offset(), fmt::format("fraction longer than 9 digits at offset {}", fraction_at));
            c.nanos += static_cast<std::uint32_t>(in.peek() - '0') * scale;
            scale /= 10;
            in.skip();
        }
        if (in.offset() == fraction_at)
            return time_fault(fraction_at, fmt::format("expected a digit of the fraction at offset {}", fraction_at));
    }

    // Field ranges are checked before the offset so that the fault names the field as written.
    struct Field { unsigned value; unsigned low; unsigned high; std::size_t at; const char* name; };
    const Field fields[] = {{c.month, 1, 12, month_at, "month"}, {c.hour, 0, 23, hour_at, "hour"},
                            {c.minute, 0, 59, minute_at, "minute"}, {c.second, 0, 59, second_at, "second"}};
    for (const Field& f : fields) {
        if (f.value < f.low || f.value > f.high)
            return time_fault(f.at, fmt::format("{} {:02} out of range at offset {}", f.name, f.value, f.at));
    }
    // The loop has already proved the month to be 1 to 12. 2023-02-29 fails here, at offset 8.
    if (c.day < 1 || c.day > days_in_month(c.year, c.month))
        return time_fault(day_at, fmt::format("day {:02} out of range for {:04}-{:02} at offset {}", c.day,
                                              c.year, c.month, day_at));

    std::int64_t offset_seconds = 0;
    if (relaxed)
        while (in.peek() == ' ') in.skip();
    const std::size_t zone_at = in.offset();
    const char zone = in.peek();
    if (zone == 'Z' || zone == 'z') {
        in.skip();
    } else if (relaxed && in.take_word_ignoring_case("utc")) {
        // UTC itself: no offset
    } else if (zone == '+' || zone == '-') {
        in.skip();
        const std::size_t hours_at = in.offset();
        const unsigned hours = DRELM_TRY(in.digits(2, "offset hours"));
        // Relaxed parsing takes both "+05:30" and "+0530"; strict parsing insists on the colon.
        if (!relaxed || in.peek() == ':') {
            DRELM_TRY_VOID(in.expect(':'));
        }
        const std::size_t minutes_at = in.offset();
        const unsigned minutes = DRELM_TRY(in.digits(2, "offset minutes"));
        if (hours > 23) return time_fault(hours_at, fmt::format("offset hours {:02} out of range at offset {}", hours, hours_at));
        if (minutes > 59)
            return time_fault(minutes_at, fmt::format("offset minutes {:02} out of range at offset {}", minutes, minutes_at));
        // "+05:30" gives 19'800 and "-08:00" gives -28'800.
        offset_seconds = (zone == '+' ? 1 : -1) * static_cast<std::int64_t>(hours * 3600 + minutes * 60);
    } else {
        return time_fault(zone_at, fmt::format("expected 'Z' or a UTC offset at offset {}", zone_at));
    }
    // Trailing spaces are refused too, even when relaxed.
    if (!in.at_end())
        return time_fault(in.offset(), fmt::format("unexpected text after the date-time at offset {}", in.offset()));

    // The fields have passed the same checks above, so faults here would not come from their
    // ranges. "12:00:00+02:00" becomes 10:00 UTC. The subtraction can leave the four-digit years:
    // 9999-12-31T23:59:59-01:00 falls in year 10000, which the formatters clamp.
    const UtcTime local = DRELM_TRY(from_civil(c));
    // The text gives local time at that offset from UTC; UTC is local time less the offset.
    return local - std::chrono::seconds(offset_seconds);
}

}  // namespace

Result<UtcTime, TimeError> parse_rfc3339(std::string_view text) { return parse_date_time(text, false); }

Result<UtcTime, TimeError> parse_rfc3339_relaxed(std::string_view text) { return parse_date_time(text, true); }

}  // namespace drelm::base
