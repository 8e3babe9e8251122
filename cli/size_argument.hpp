// Sizes as people type them on the command line: plain bytes, or a whole number with a
// 1024-based unit. Decimal units (KB, MB) and fractions are refused rather than guessed at:
// a size limit that is off by 5 % or rounded without saying so decides what gets deleted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::cli {

// "1073741824", "512B", "800K", "800KiB", "2 M", "1GiB", "1t" (units in any case, an
// optional blank before the unit). Failure: one line naming the text and what is accepted.
Result<std::uint64_t> parse_size(std::string_view text);

}  // namespace tarnwick::cli
