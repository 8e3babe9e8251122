// The names of the temporary files a restore writes beside its targets inside the project:
// "." + target name + ".restore." + pid + "." + nanoseconds + ".tmp". One place forms them
// and one place recognises them, so the walk can leave them out of every snapshot and a
// later restore can remove those whose writer is gone. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base::restore_temp {

// The longest name most file systems accept; a temporary name is kept within it.
inline constexpr std::size_t kNameMax = 255;

// The temporary name for `target_name` (a name that is not UTF-8 stands as "restore"),
// with the target part shortened, at a character boundary, so the whole stays within
// `name_max` bytes.
std::string name(std::string_view target_name, long pid, std::uint64_t nanos, std::size_t name_max = kNameMax);

// The writer's process id when `name` has exactly the temporary form, nothing otherwise.
std::optional<long> writer_pid(std::string_view name);

// Whether the process `pid` is gone (no such process). A process that exists but belongs
// to someone else counts as alive.
bool writer_gone(long pid);

}  // namespace tarnwick::base::restore_temp
