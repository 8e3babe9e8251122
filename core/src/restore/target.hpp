// Where restored content may land, shared by the full and the selective restore. A target
// is written only below the project root, through no symbolic link at any existing
// component between the root and the target (the root itself is taken as given), and
// every such check runs before a directory is created. A read-only target keeps its
// read-only state across the write. Thread-safe (no shared state); nothing is cached.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::restore::target {

namespace fs = std::filesystem;

// True for a relative path inside the metadata directory `.tarnwick/` (its first real
// component, `.` and empty pieces skipped). The full restore leaves those alone.
bool is_metadata_path(std::string_view relative_path);

// Refuses, with "restore path contains symlink", a symbolic link at any existing
// component of `path` below `root`, `path` itself included. The walk stops at the first
// absent component or at the first one that is not a directory. A path not under `root`
// fails with "restore path escaped project root".
Status ensure_no_symlink_below(const fs::path& root, const fs::path& path);

// The write procedure both restores use: checks the target's ancestry, creates its
// missing parent directories, refuses links at the parent and the target, lifts a
// read-only target's protection for `write` and puts it back whatever `write` returned (a
// failure to put it back wins over the write's own failure).
Status write(const fs::path& root, const fs::path& path, const std::function<Status()>& write_content);

}  // namespace tarnwick::restore::target
