// Unified diffs of two texts, three lines of context, as a person reads them in a terminal
// or a patch tool reads them from a file. The line matching is libgit2's (its diff of two
// buffers: the same algorithm version control users know from their own diffs, kept up
// to date with security fixes); the layout, the colours and what counts as binary are
// ours. Pure functions; thread-safe once `unified` has run once (it starts the library).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cli/format.hpp"

namespace tarnwick::cli::patch {

inline constexpr unsigned kContextLines = 3;

// Content that a text diff would garble: a NUL byte anywhere in it.
bool is_binary(std::string_view content);

struct Hunks {
    std::string text;  // "@@ ... @@" headers and their lines, every line ending in "\n"
    std::uint64_t added = 0;
    std::uint64_t deleted = 0;
};

// The hunks that turn `before` into `after`. With `for_terminal` the lines are made safe
// to show (control characters other than tabs escaped, as format::display does); without
// it they are the files' bytes, so the patch applies.
Result<Hunks> unified(std::string_view before, std::string_view after, const format::Paint& paint, bool for_terminal);

}  // namespace tarnwick::cli::patch
