// The free-space check made before a checkpoint creation or a restore: refuses to start
// when the file system of the project root has less than 1 GiB available.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace tarnwick::security::disk {

inline constexpr std::uint64_t kMinFreeBytes = 1073741824;  // 1 GiB

// Available bytes (f_bavail * f_frsize) of the file system holding `path`.
Result<std::uint64_t> available_bytes(const std::filesystem::path& path);

// Success at kMinFreeBytes or more; "not enough free disk space for safe backup
// operation" below it; the OS error text when the file system cannot be queried.
Status ensure_min_free_space(const std::filesystem::path& path);

// The decision alone, for a given amount of available space.
Status check_free_space(std::uint64_t available);

}  // namespace tarnwick::security::disk
