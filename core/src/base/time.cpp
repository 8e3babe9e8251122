/*
 * Converts between Unix seconds, civil dates and RFC 3339 text. day_number floors seconds to a day
 * count, and civil_from_days and days_from_civil map that count to and from a proleptic Gregorian
 * date. rfc3339_micros and parse_rfc3339 build on these, and iso_week uses the same day counts to
 * find the ISO week.
 */
#include "base/time.hpp"

#include <time.h>

#include <cstdio>

namespace tarnwick::base {

std::uint64_t unix_nanos() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

UtcInstant utc_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return UtcInstant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Howard Hinnant's days/civil conversions (proleptic Gregorian, any year).
std::int64_t days_from_civil(CivilDate date) {
    // The March-based year puts 29 February last. For 1970-01-01: y is 1969, era 4, yoe 369, mp
    // 10, doy 306, doe 135080, and 584388 + 135080 - 719468 gives day 0.
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    // Subtracting 399 first makes the division floor for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = date.month > 2 ? date.month - 3 : date.month + 9;
    const unsigned doy = (153 * mp + 2) / 5 + date.day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t day_number(UtcInstant instant) {
    std::int64_t d = instant.seconds / 86400;
    // Floors for instants before 1970: seconds -1 gives day -1, not 0.
    if (instant.seconds % 86400 < 0) --d;
    return d;
}

std::string rfc3339_micros(UtcInstant instant) {
    const std::int64_t days = day_number(instant);
    const std::int64_t secs = instant.seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    char buffer[64];
    // secs lies in 0..86399, and nanoseconds are truncated to microseconds, so 86399 s with
    // 999999999 ns prints the time as 23:59:59.999999Z.
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06uZ",
                  static_cast<long long>(date.year), date.month, date.day, static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60), instant.nanos / 1000);
    return buffer;
}

std::string checkpoint_id_from_time(std::string_view created_at) {
    std::string id;
    for (char c : created_at) {
        // Keeps the first 20 digits, which in rfc3339_micros output are the date, the time and the
        // six fraction digits; any offset digits beyond them drop out.
        if (c >= '0' && c <= '9' && id.size() < 20) id.push_back(c);
    }
    id.push_back('Z');
    return id;
}

namespace {

bool digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule; month must already lie in 1..12 to index the table.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return table[month - 1];
}

}  // namespace

std::optional<UtcInstant> parse_rfc3339(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); "T" may be "t" or a blank, "Z" may be "z".
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // digits checks its own bounds, and the size check before t[4] covers every fixed index up to
    // 18.
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
        t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // Each digit adds at one tenth of the previous weight, so ".5" gives 500000000. After nine
        // digits scale is 0, so further digits are accepted but add nothing.
        std::uint32_t scale = 100000000;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A zone designator is required; text that ends after the seconds or the fraction is refused.
    if (pos >= t.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        unsigned oh = 0, om = 0;
        // This order keeps every index in range: digits guards pos+1..pos+2, the size test guards
        // t[pos+3], and digits again guards pos+4..pos+5.
        if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    if (second == 60) second = 59;  // a leap second is held at the end of its minute
    const std::int64_t days = days_from_civil(CivilDate{year, month, day});
    // The offset is subtracted to reach UTC: 10:00 at "+02:00" has offset 7200 and becomes 08:00.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return UtcInstant{secs, nanos};
}

IsoWeek iso_week(CivilDate date) {
    const std::int64_t days = days_from_civil(date);
    // 1970-01-01 was a Thursday; ISO weekday 1 = Monday .. 7 = Sunday.
    const std::int64_t wd = ((days % 7) + 7 + 3) % 7 + 1;
    // The Thursday of the same Monday-based week fixes the ISO year, and its distance from that
    // year's 1 January gives the week number.
    const std::int64_t thursday = days - wd + 4;
    const CivilDate th = civil_from_days(thursday);
    const std::int64_t jan1 = days_from_civil(CivilDate{th.year, 1, 1});
    return IsoWeek{th.year, static_cast<unsigned>((thursday - jan1) / 7 + 1)};
}

}  // namespace tarnwick::base
