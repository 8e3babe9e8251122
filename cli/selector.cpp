/*
 * Turns a selector typed on the command line into a full checkpoint id. resolve reads the
 * checkpoint listing and hands it to pick. pick tries, in turn, an exact id, latest or latest~N, a
 * time selector (via moment_of and local_date_time, which use mktime in the process's local zone),
 * and last a unique id prefix. resolve_or_report wraps this for commands: it checks the text's
 * form first, then prints any miss and up to kCandidatesShown candidates to standard error and
 * sets the exit code.
 */
#include "cli/selector.hpp"

#include <ctime>

#include <fmt/format.h>

#include "cli/output.hpp"

namespace tarnwick::cli::selector {
namespace {

// An ambiguous prefix lists at most this many candidates; with 13 matches, ten lines are printed,
// then "... and 3 more".
constexpr std::size_t kCandidatesShown = 10;

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// At most nine digits are taken, so the value stays below 10^9 and the loop cannot overflow. Empty
// text, signs, blanks and longer text all give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!all_digits(text) || text.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

// Seconds since the epoch of a local wall-clock time, the zone's rules (summer time
// included) applied as the C library knows them.
std::optional<std::int64_t> local_seconds(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A tm_isdst of -1 lets mktime decide whether summer time applies at that moment.
    tm.tm_isdst = -1;
    const std::tm asked = tm;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime moves an impossible date (February 30th) on; such a date was a typing slip.
    if (tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

// The last moment of the local day that begins at `day_start` seconds.
base::UtcInstant end_of_day(int year, int month, int day, std::int64_t fallback) {
    // The next day's midnight, less a nanosecond; days of 23 or 25 hours come out right.
    const auto next = local_seconds(year, month, day + 1, 0, 0);
    // When the next day's midnight cannot be computed, the day's start plus 86400 seconds is used
    // instead.
    const std::int64_t midnight = next.value_or(fallback + 86400);
    // One nanosecond before that midnight, so a checkpoint taken at any instant of the day counts
    // as at or before it.
    return {midnight - 1, 999'999'999};
}

std::optional<base::UtcInstant> local_date_time(std::string_view text) {
    // YYYY-MM-DD, then nothing or a `T` or blank and HH:MM.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = number(text.substr(0, 4));
    const auto month = number(text.substr(5, 2));
    const auto day = number(text.substr(8, 2));
    // Day 31 passes this test for every month; local_seconds refuses the days a month lacks.
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    const int y = static_cast<int>(*year), mo = static_cast<int>(*month), d = static_cast<int>(*day);
    // A bare date stands for the end of that day, not its start.
    if (text.size() == 10) {
        const auto start = local_seconds(y, mo, d, 0, 0);
        if (!start) return std::nullopt;
        return end_of_day(y, mo, d, *start);
    }
    // Only the exact 16-character form is accepted, so seconds, a zone or any other separator make
    // the text no time selector.
    if (text.size() != 16 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':') return std::nullopt;
    const auto hour = number(text.substr(11, 2));
    const auto minute = number(text.substr(14, 2));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    const auto at = local_seconds(y, mo, d, static_cast<int>(*hour), static_cast<int>(*minute));
    if (!at) return std::nullopt;
    // The whole minute counts: a checkpoint taken at 10:30:40 is "at 10:30".
    return base::UtcInstant{*at + 59, 999'999'999};
}

std::string candidate_line(const checkpoint::ListedCheckpoint& c) {
    return fmt::format("  {}  {}  {}", format::display(c.checkpoint_id), format::local_time_of(c.created_at),
                       c.message.empty() ? "(no message)" : format::first_line(c.message));
}

// A plain miss has no candidates, and its not_found flag tells it apart from an ambiguous prefix.
Miss not_found(std::string_view text) {
    return Miss{fmt::format("checkpoint not found: \"{}\" (see `tarnwick log` for the checkpoints there are)",
                            format::display(text)),
                {},
                true};
}

}  // namespace

std::optional<base::UtcInstant> moment_of(std::string_view text, base::UtcInstant now) {
    // The end of yesterday is one nanosecond before today's local midnight, and today is found
    // from now in the local zone.
    if (text == "yesterday") {
        const std::time_t t = static_cast<std::time_t>(now.seconds);
        std::tm tm{};
        if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
        const auto today = local_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0);
        if (!today) return std::nullopt;
        return base::UtcInstant{*today - 1, 999'999'999};
    }
    // N followed by m, h or d means now less N minutes, hours or days; 90m is now less 5400
    // seconds. Days count as 86400 seconds each, not by the calendar.
    if (text.size() >= 2) {
        const char unit = text.back();
        const auto amount = number(text.substr(0, text.size() - 1));
        if (amount && (unit == 'm' || unit == 'h' || unit == 'd')) {
            const std::int64_t seconds = static_cast<std::int64_t>(*amount) * (unit == 'm'   ? 60
                                                                               : unit == 'h' ? 3600
                                                                                             : 86400);
            return base::UtcInstant{now.seconds - seconds, now.nanos};
        }
    }
    // Anything else is tried as a local date, with or without a time.
    return local_date_time(text);
}

tl::expected<std::string, Miss> pick(std::string_view text, const std::vector<checkpoint::ListedCheckpoint>& listed,
                                     base::UtcInstant now) {
    // An exact id wins before any other reading, so an id that happens to spell latest or a time
    // still names itself.
    for (const auto& c : listed) {
        if (c.checkpoint_id == text) return c.checkpoint_id;
    }
    // latest is index 0 of the newest-first list and latest~N is index N. A latest~ with no
    // number, or with a non-digit after it, is not found.
    if (text == "latest" || text.starts_with("latest~")) {
        std::uint64_t back = 0;
        if (text != "latest") {
            const auto n = number(text.substr(7));
            if (!n) return tl::make_unexpected(not_found(text));
            back = *n;
        }
        // With 3 checkpoints, latest~3 has no index, and the message says there are only 3.
        if (back >= listed.size()) {
            if (listed.empty()) return tl::make_unexpected(not_found(text));
            return tl::make_unexpected(
                Miss{fmt::format("checkpoint not found: \"{}\": there {} only {} (see `tarnwick log`)",
                                 format::display(text), listed.size() == 1 ? "is" : "are",
                                 format::plural(listed.size(), "checkpoint", "checkpoints")),
                     {},
                     true});
        }
        return listed[back].checkpoint_id;
    }
    // A text that reads as a time never reaches the prefix matching below, so 3d always means
    // three days ago.
    if (const auto moment = moment_of(text, now)) {
        // Newest first, so the first one at or before the moment is the newest such.
        for (const auto& c : listed) {
            // Rows whose creation time does not parse are skipped rather than failing the
            // selection.
            const auto created = base::parse_rfc3339(c.created_at);
            if (created && *created <= *moment) return c.checkpoint_id;
        }
        return tl::make_unexpected(
            Miss{fmt::format("no checkpoint was taken at or before \"{}\" ({}) (see `tarnwick log`)",
                             format::display(text), format::local_time(*moment)),
                 {},
                 true});
    }
    // Prefix matching comes last. An empty text is a prefix of every id, so it picks the one
    // checkpoint there is or is ambiguous among several.
    std::vector<checkpoint::ListedCheckpoint> matches;
    for (const auto& c : listed) {
        if (c.checkpoint_id.starts_with(text)) matches.push_back(c);
    }
    if (matches.size() == 1) return matches.front().checkpoint_id;
    if (matches.empty()) return tl::make_unexpected(not_found(text));
    return tl::make_unexpected(
        Miss{fmt::format("checkpoint id prefix \"{}\" is ambiguous: it matches {}", format::display(text),
                         format::plural(matches.size(), "checkpoint", "checkpoints")),
             std::move(matches), false});
}

tl::expected<std::string, Miss> resolve(const Context& ctx, std::string_view text) {
    auto listed = checkpoint::list_headers(ctx.root);
    // A failure to list the checkpoints gives a Miss with no candidates and not_found false.
    if (!listed) return tl::make_unexpected(Miss{listed.error(), {}, false});
    return pick(text, *listed, base::utc_now());
}

std::optional<std::string> resolve_or_report(const Context& ctx, std::string_view text, int& exit_code) {
    // check_id judges the text's form first. The one exception let through is a YYYY-MM-DD HH:MM
    // text with a blank, and only when local_date_time accepts it.
    if (auto valid = check_id(text); !valid) {
        // A date and time typed as one quoted word holds a blank; anything else with one is no selector.
        if (!(text.size() == 16 && text[10] == ' ' && local_date_time(text))) {
            exit_code = usage_error(valid.error());
            return std::nullopt;
        }
    }
    auto found = resolve(ctx, text);
    if (found) return std::move(*found);
    // With --json, any miss without candidates, a listing failure included, is handed on unchanged
    // for the engine to answer.
    if (ctx.json && found.error().candidates.empty()) return std::string(text);
    print_error(found.error().message);
    const auto& candidates = found.error().candidates;
    for (std::size_t i = 0; i < candidates.size() && i < kCandidatesShown; ++i) {
        fmt::print(stderr, "{}\n", candidate_line(candidates[i]));
    }
    if (candidates.size() > kCandidatesShown)
        fmt::print(stderr, "  ... and {} more\n", candidates.size() - kCandidatesShown);
    exit_code = kExitFailure;
    return std::nullopt;
}

}  // namespace tarnwick::cli::selector
