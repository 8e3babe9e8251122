// Whether a file is executable, the one permission fact a checkpoint keeps: the column
// `checkpoint_files.file_mode`, 0644 or 0755 (octal) as git records a regular file, and
// NULL where the row's writer did not record it (older engines, other tools). Only the
// owner's execute bit counts, on disk and in the column; every other permission bit stays
// out of checkpoints. A NULL on either side of a comparison is never a change.
// Pure functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::checkpoint::file_mode {

inline constexpr std::int64_t kRegular = 0644;
inline constexpr std::int64_t kExecutable = 0755;

// What the column says of a file whose `st_mode` is given.
constexpr std::int64_t of_st_mode(std::uint32_t st_mode) { return (st_mode & 0100) != 0 ? kExecutable : kRegular; }

// What a row says: executable or not, nothing for NULL. A value another tool wrote is read
// by its owner's execute bit, as git reads it.
constexpr std::optional<bool> executable(std::optional<std::int64_t> file_mode) {
    if (!file_mode) return std::nullopt;
    return (*file_mode & 0100) != 0;
}

// Whether two recorded modes differ in what checkpoints keep; unknown on either side is no change.
constexpr bool changed(std::optional<std::int64_t> before, std::optional<std::int64_t> after) {
    const auto a = executable(before);
    const auto b = executable(after);
    return a && b && *a != *b;
}

// "644" or "755", for people.
inline std::string text(std::int64_t file_mode) { return executable(file_mode).value_or(false) ? "755" : "644"; }

// The permission bits a restored file gets: `bits` (what the file has now when it is
// replaced in place, the default a new file gets otherwise) with the execute bits set as
// recorded: on for every class that may read the file, or all off. Nothing recorded
// leaves `bits` as they are.
constexpr mode_t restored_bits(mode_t bits, std::optional<bool> executable) {
    bits &= 0777;
    if (!executable) return bits;
    return *executable ? (bits | ((bits & 0444) >> 2)) : (bits & ~mode_t{0111});
}

}  // namespace tarnwick::checkpoint::file_mode
