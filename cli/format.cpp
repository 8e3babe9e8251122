/*
 * Turns numbers, byte sizes, times and outside text into strings for people and shells. size,
 * signed_size, count and plural build on one another, and the time helpers parse stored RFC 3339
 * text through base, falling back to the raw text or "" when it does not parse. display,
 * first_line and all_lines pass every character through one decoder and escaper. shell_word uses
 * the same decoder to choose between a bare word, single quotes and $'...'. Paint adds fmt styles
 * only when it was built enabled.
 */
#include "cli/format.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarnwick::cli::format {
namespace {

// with_unit indexes this after its first division by 1024, so index 0 is KiB; EiB is the last
// entry, and the loop stops there.
constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// One decoded character of valid UTF-8: its code point and byte length.
struct Decoded {
    char32_t code = 0;
    std::size_t length = 1;
};

// Picks the length from the lead byte's high bits alone and never checks continuation bytes, so
// callers pass text already known to be valid UTF-8 and an index at a character start. For
// example, bytes C3 A9 give ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9, with length
// 2.
Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    if (lead < 0xF0) {
        return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
    }
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                  (byte(3) & 0x3F)),
            4};
}

// Characters that change what a terminal shows instead of being shown.
bool needs_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F;
}

// Newline, tab and carriage return get their short escapes. Other code points below 0x80 get two
// hex digits, so ESC becomes \x1b. Higher code points use the braced form with as many digits as
// needed, where the doubled braces are fmt's literal braces.
std::string escape(char32_t c) {
    switch (c) {
        case '\n': return "\\n";
        case '\t': return "\\t";
        case '\r': return "\\r";
        default: break;
    }
    if (c < 0x80) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    return fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
}

// whole settles the byte case exactly, while value does the dividing in long double, one unit per
// division. For example, 1536 bytes gives 1.5 after the first division, which is below 1024, so it
// prints "1.5 KiB".
std::string with_unit(long double value, std::uint64_t whole) {
    if (whole < 1024) return fmt::format("{} B", whole);
    std::size_t unit = 0;
    value /= 1024;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    // Rounding could show "1024.0 KiB"; the next unit reads better.
    if (std::round(value * 10) / 10 >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    return fmt::format("{:.1f} {}", static_cast<double>(value), kUnits[unit]);
}

}  // namespace

std::string size(std::uint64_t bytes) { return with_unit(static_cast<long double>(bytes), bytes); }

std::string signed_size(std::int64_t bytes) {
    if (bytes == 0) return "0 B";
    // Negating INT64_MIN directly would overflow, so 1 is added before negating and 1 after:
    // -9223372036854775808 becomes 9223372036854775807 + 1 as unsigned.
    const std::uint64_t magnitude =
        bytes < 0 ? static_cast<std::uint64_t>(-(bytes + 1)) + 1 : static_cast<std::uint64_t>(bytes);
    // Positive values get an explicit "+"; zero returned above, so it carries no sign.
    return (bytes < 0 ? "-" : "+") + size(magnitude);
}

std::string count(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    // There is at most one comma per three digits; for 7 digits this reserves 7 + 2 = 9, the exact
    // length of "1,234,567".
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before digit i when the count of digits from i on is a multiple of three:
        // for "1234567" that is at i = 1 (6 left) and i = 4 (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string plural(std::uint64_t value, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular form, so 0 reads "0 files".
    return fmt::format("{} {}", count(value), value == 1 ? one : many);
}

// Uses the first step whose bound lies above the elapsed time and divides by that step's length,
// truncating. For example, 90000 s is not below 86400, so the day step gives 90000 / 86400 = 1, "1
// day ago". 20 days (1728000 s) is past 14 days and gives 1728000 / 604800 = 2 weeks.
std::string age(std::int64_t seconds_ago) {
    if (seconds_ago < 0) return "in the future";
    if (seconds_ago == 0) return "just now";
    struct Step {
        std::int64_t seconds;
        const char* one;
        const char* many;
        std::int64_t below;  // the next unit takes over from here
    };
    constexpr std::int64_t kDay = 86400;
    // The bounds let one unit run past the size of the next. Days go up to 14 days, weeks up to 60
    // days and 30-day months up to 365 days. So 59 days reads "8 weeks ago" and 364 days reads "12
    // months ago".
    constexpr Step steps[] = {
        {1, "second", "seconds", 60},           {60, "minute", "minutes", 3600},
        {3600, "hour", "hours", kDay},          {kDay, "day", "days", 14 * kDay},
        {7 * kDay, "week", "weeks", 60 * kDay}, {30 * kDay, "month", "months", 365 * kDay},
    };
    for (const auto& step : steps) {
        if (seconds_ago < step.below) {
            const std::int64_t n = seconds_ago / step.seconds;
            return fmt::format("{} {} ago", n, n == 1 ? step.one : step.many);
        }
    }
    // Past the last bound it counts 365-day years, truncated, so 729 days is "1 year ago".
    const std::int64_t years = seconds_ago / (365 * kDay);
    return fmt::format("{} {} ago", years, years == 1 ? "year" : "years");
}

std::string local_time(base::UtcInstant instant) {
    const time_t seconds = static_cast<time_t>(instant.seconds);
    tm local{};
    // localtime_r writes into the caller's tm rather than a shared static one. A failed
    // conversion, like a failed strftime below, shows the raw seconds after "@".
    if (::localtime_r(&seconds, &local) == nullptr) return fmt::format("@{}", instant.seconds);
    char text[64];
    // strftime returns 0 when the result does not fit into the 64 bytes, and that case also falls
    // back to "@seconds".
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return fmt::format("@{}", instant.seconds);
    return text;
}

std::string local_time_of(std::string_view created_at) {
    const auto instant = base::parse_rfc3339(created_at);
    // Unparsable stored text is shown as itself, still passed through display().
    return instant ? local_time(*instant) : display(created_at);
}

std::string age_of(std::string_view created_at, base::UtcInstant now) {
    const auto instant = base::parse_rfc3339(created_at);
    if (!instant) return "";
    // Subtracts whole seconds and borrows one when now's fractional part is behind the instant's.
    // So 10.2 s against 9.8 s gives 10 - 9 - 1 = 0, "just now", not 1 s.
    return age(now.seconds - instant->seconds - (now.nanos < instant->nanos ? 1 : 0));
}

std::string duration(double seconds) {
    // The negated comparison also catches NaN, which fails every comparison, and turns it into 0.
    if (!(seconds >= 0)) seconds = 0;
    // The clamp to 1e12 keeps llround in range, and infinity lands there too. Rounding is to the
    // nearest second: 59.6 becomes 60, shown as "1:00".
    const auto whole = static_cast<std::uint64_t>(std::llround(std::min(seconds, 1e12)));
    const std::uint64_t h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
    // Hours are neither padded nor folded into days: 3723 s gives "1:02:03" and 90000 s gives
    // "25:00:00".
    if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", m, s);
}

std::string display(std::string_view text) {
    // Invalid input is replaced through utf8_lossy first, so decode() below only ever sees valid
    // UTF-8.
    const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const Decoded d = decode(valid, i);
        if (needs_escape(d.code)) {
            out += escape(d.code);
        } else {
            out.append(valid, i, d.length);
        }
        i += d.length;
    }
    return out;
}

std::string first_line(std::string_view text) {
    // Either "\r" or "\n" ends the first line. " ..." is added whenever one was found, even when
    // only a trailing line end followed: "abc\n" gives "abc ...".
    const auto end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) return display(text);
    return display(text.substr(0, end)) + " ...";
}

// Splits at "\n" only and drops one "\r" before it; a lone "\r" elsewhere stays and display()
// shows it as \r. Empty lines get no indent, so no trailing blanks appear. For example, "a\r\n\nb"
// with indent 2 gives "a", "" and "  b" joined by newlines.
std::string all_lines(std::string_view text, std::size_t indent) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string out;
    for (std::size_t start = 0;;) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (start > 0) out.append("\n").append(line.empty() ? 0 : indent, ' ');
        out += display(line);
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string shell_word(std::string_view text) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    // all_of is true for an empty text, so the emptiness test keeps "" from being returned bare;
    // it falls through to ''.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    const bool valid = base::is_valid_utf8(text);
    bool unsafe = !valid;
    // Runs only on valid UTF-8 and stops at the first character that needs_escape flags; invalid
    // text goes straight to the $'...' form.
    for (std::size_t i = 0; valid && i < text.size() && !unsafe;) {
        const Decoded d = decode(text, i);
        unsafe = needs_escape(d.code);
        i += d.length;
    }
    if (!unsafe) {
        std::string out = "'";
        for (const char c : text) {
            if (c == '\'') {
                // A quote cannot appear inside single quotes, so the quoting is closed, an escaped
                // quote written, and the quoting reopened.
                out += "'\\''";
            } else {
                out.push_back(c);
            }
        }
        return out + "'";
    }
    std::string out = "$'";
    for (std::size_t i = 0; i < text.size();) {
        const bool decodable = valid;
        const Decoded d = decodable ? decode(text, i) : Decoded{static_cast<unsigned char>(text[i]), 1};
        // For invalid text every byte is its own unit, and any control or high byte is
        // hex-escaped. For valid text only characters that needs_escape flags have their bytes
        // escaped, and other multibyte characters stay literal.
        const bool escape_all = !decodable || needs_escape(d.code);
        for (std::size_t k = 0; k < d.length; ++k) {
            const char c = text[i + k];
            // Bytes below 0x20 or from 0x7F up become \xHH, which $'...' reads back as the same
            // byte: ESC becomes \x1b.
            if (escape_all && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)) {
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            } else if (c == '\\' || c == '\'') {
                out.push_back('\\');
                out.push_back(c);
            } else {
                out.push_back(c);
            }
        }
        i += d.length;
    }
    return out + "'";
}

std::string Paint::operator()(std::string_view text, fmt::text_style style) const {
    // With colour off the text comes back unchanged, without any escape codes.
    if (!enabled_) return std::string(text);
    return fmt::format(style, "{}", text);
}

}  // namespace tarnwick::cli::format
