// The names of the engine's temporary files, formed and recognised in one place: every file
// the engine writes through a temporary file and one rename is first
// "." + name + "." + pid + "." + nanoseconds + ".tmp", so a later command can tell that its
// writer is gone and remove it. A restore's temporaries inside the project carry ".restore."
// before the pid, so the walk can leave exactly them out of every snapshot. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base::temp_files {

// The longest name most file systems accept; a temporary name is kept within it.
inline constexpr std::size_t kNameMax = 255;

// The writer's process id when `name` has the form of any engine temporary file.
std::optional<long> writer_pid(std::string_view name);

// A restore's temporary name for `target_name` (a name that is not UTF-8 stands as
// "restore"), with the target part shortened, at a character boundary, so the whole stays
// within `name_max` bytes.
std::string restore_name(std::string_view target_name, long pid, std::uint64_t nanos, std::size_t name_max = kNameMax);

// The writer's process id when `name` has exactly a restore's temporary form.
std::optional<long> restore_writer_pid(std::string_view name);

// Whether the process `pid` is gone (no such process). A process that exists but belongs
// to someone else counts as alive.
bool writer_gone(long pid);

}  // namespace tarnwick::base::temp_files
