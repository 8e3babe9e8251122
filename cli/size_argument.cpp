/*
 * Reads a size as digits, then an optional single blank, then an optional unit. It shifts the
 * number left by 10 bits per unit step, so "2 M" gives 2 << 20 = 2097152.
 */
#include "cli/size_argument.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/format.hpp"

namespace tarnwick::cli {

Result<std::uint64_t> parse_size(std::string_view text) {
    const auto not_a_size = [&] {
        return fail(
            fmt::format("\"{}\" is not a size: give bytes, or a whole number with K, M, G or T "
                        "(KiB, MiB, GiB, TiB: powers of 1024)",
                        format::display(text)));
    };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return not_a_size();
    std::uint64_t number = 0;
    // More digits than a uint64_t holds make from_chars fail, and that is reported as too large
    // rather than as not a size.
    if (std::from_chars(text.data(), text.data() + digits, number).ec != std::errc()) {
        return fail(fmt::format("\"{}\" is too large a size", format::display(text)));
    }
    std::string_view unit = text.substr(digits);
    // Only one blank is dropped, so "2  M" is refused.
    if (unit.starts_with(' ')) unit.remove_prefix(1);
    const std::string lower = base::ascii_lower(unit);
    unsigned shift = 0;
    if (lower.empty() || lower == "b") {
        shift = 0;
    } else if (lower == "k" || lower == "kib") {
        shift = 10;
    } else if (lower == "m" || lower == "mib") {
        shift = 20;
    } else if (lower == "g" || lower == "gib") {
        shift = 30;
    } else if (lower == "t" || lower == "tib") {
        shift = 40;
    } else {
        return not_a_size();
    }
    // The shift must not lose bits: UINT64_MAX >> 40 is 16777215, so 16777215T is accepted and
    // 16777216T is refused.
    if (shift > 0 && number > (UINT64_MAX >> shift))
        return fail(fmt::format("\"{}\" is too large a size", format::display(text)));
    return number << shift;
}

}  // namespace tarnwick::cli
