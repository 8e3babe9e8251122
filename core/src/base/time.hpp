// Clocks and calendar text: UTC RFC 3339 stamps with microseconds, checkpoint ids,
// parsing of RFC 3339 text and ISO weeks. Pure except for the clock reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

// Nanoseconds since the Unix epoch from the wall clock.
std::uint64_t unix_nanos();

// A UTC instant as whole seconds since the epoch plus nanoseconds.
struct UtcInstant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    auto operator<=>(const UtcInstant&) const = default;
};

UtcInstant utc_now();

// "2025-03-01T09:15:42.123456Z": six fractional digits, always "Z".
std::string rfc3339_micros(UtcInstant instant);

// The first 20 ASCII digits of a creation time followed by "Z".
std::string checkpoint_id_from_time(std::string_view created_at);

// RFC 3339 date-time with any offset, converted to UTC; nothing when the text is not one.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

struct CivilDate {
    std::int64_t year = 0;
    unsigned month = 0;  // 1..12
    unsigned day = 0;    // 1..31
    auto operator<=>(const CivilDate&) const = default;
};

CivilDate civil_from_days(std::int64_t days_since_epoch);
std::int64_t days_from_civil(CivilDate date);
// Floor division of seconds into days since the epoch.
std::int64_t day_number(UtcInstant instant);

struct IsoWeek {
    std::int64_t year = 0;
    unsigned week = 0;  // 1..53
    auto operator<=>(const IsoWeek&) const = default;
};

IsoWeek iso_week(CivilDate date);

}  // namespace tarnwick::base
