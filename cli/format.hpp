// How numbers, sizes, times and stored texts are shown to people: binary size units,
// grouped counts, local times with their age, and texts from the catalogue or the file
// system made safe for a terminal (a file name or message must never move the cursor,
// change colours or turn the text around). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/color.h>

#include "base/time.hpp"

namespace tarnwick::cli::format {

// "0 B", "512 B", "1.0 KiB", "12.3 MiB", "4.0 GiB".
std::string size(std::uint64_t bytes);
// size() with a sign: "+1.2 KiB", "-300 B", "0 B".
std::string signed_size(std::int64_t bytes);
// "1,234,567".
std::string count(std::uint64_t value);
// "1 file", "2 files".
std::string plural(std::uint64_t value, std::string_view one, std::string_view many);

// How long ago, from the seconds elapsed: "just now", "1 second ago", "3 minutes ago",
// "2 hours ago", "5 days ago", "3 weeks ago", "4 months ago", "2 years ago"; a negative
// time is "in the future".
std::string age(std::int64_t seconds_ago);
// "2025-03-01 18:15:42" in the local time zone.
std::string local_time(base::UtcInstant instant);
// A checkpoint time shown as local time, or the stored text itself when it does not parse.
std::string local_time_of(std::string_view created_at);
// The age of a checkpoint time relative to `now`, or "" when the text does not parse.
std::string age_of(std::string_view created_at, base::UtcInstant now);
// "0:07", "12:34", "1:02:03".
std::string duration(double seconds);

// Text from outside made safe to print: bytes that are not UTF-8 become U+FFFD, control
// characters (C0, DEL, C1) and the bidirectional overrides and isolates are written as
// escapes ("\n", "\t", "\x1b", "\u{202e}").
std::string display(std::string_view text);
// The first line of a message, shown with display().
std::string first_line(std::string_view text);
// Every line of a message, each shown with display(), the lines after the first indented
// by `indent` blanks; line ends ("\n" or "\r\n") at the end are left out.
std::string all_lines(std::string_view text, std::size_t indent);

// One shell word that a POSIX shell reads back as `text`: bare when every character is
// plainly safe, in single quotes otherwise, and as $'...' with \xHH escapes when the text
// holds characters display() would escape.
std::string shell_word(std::string_view text);

// Colour for standard output, or none.
class Paint {
public:
    explicit Paint(bool enabled) : enabled_(enabled) {}
    bool enabled() const { return enabled_; }
    std::string operator()(std::string_view text, fmt::text_style style) const;

    static fmt::text_style id() { return fmt::fg(fmt::terminal_color::yellow); }
    static fmt::text_style added() { return fmt::fg(fmt::terminal_color::green); }
    static fmt::text_style modified() { return fmt::fg(fmt::terminal_color::yellow); }
    static fmt::text_style removed() { return fmt::fg(fmt::terminal_color::red); }
    static fmt::text_style dim() { return fmt::emphasis::faint; }
    static fmt::text_style strong() { return fmt::emphasis::bold; }
    static fmt::text_style mark() { return fmt::fg(fmt::terminal_color::magenta); }

private:
    bool enabled_;
};

}  // namespace tarnwick::cli::format
