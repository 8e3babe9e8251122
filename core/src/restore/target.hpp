// Where restored content may land, shared by the full and the selective restore. A target
// is written only below the project root, through no symbolic link at any existing
// component between the root and the target (the root itself is taken as given), and
// every such check runs before a directory is created. A read-only target keeps its
// read-only state across the write. Thread-safe (no shared state); nothing is cached.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::restore::target {

namespace fs = std::filesystem;

// The refusals of a target reached through a symbolic link, and of one outside the root.
inline constexpr const char* kSymlinkMessage = "restore path contains symlink";
inline constexpr const char* kEscapedMessage = "restore path escaped project root";

// True for a relative path inside the metadata directory `.tarnwick/` (its first real
// component, `.` and empty pieces skipped). The full restore leaves those alone.
bool is_metadata_path(std::string_view relative_path);

// Why no restore writes `relative_path`: one of its folders is left out by the project's
// rules as they are now (a built-in folder name the ignore file does not bring back, or a
// line of it), or the file itself is left out by a line of the ignore file. Nothing
// otherwise. A restore writes only what the snapshot would take in: a file the rules
// leave out is in no newer checkpoint, so writing over it could lose work for good, and a
// row below a built-in folder came from some other writer. The refusal names the path.
std::optional<std::string> left_out_refusal(const snapshot::Rules& rules, std::string_view relative_path);
// The rules of the project at `root` (none when it cannot be opened), as a snapshot reads them.
Result<snapshot::Rules> rules_of(const fs::path& root);
// The refusal of a row below a folder left out, naming it.
std::string ignored_folder_message(std::string_view relative_path);

// Whether every name of `relative_path` fits `name_max` bytes and `root` joined with it
// fits `path_max` bytes (with its terminating NUL); the refusal names the row's path.
Status check_name_limits(const fs::path& root, std::string_view relative_path, std::size_t name_max,
                         std::size_t path_max);

// Refuses, with "restore path contains symlink", a symbolic link at any existing
// component of `path` below `root`, `path` itself included. The walk stops at the first
// absent component or at the first one that is not a directory. A path not under `root`
// fails with "restore path escaped project root".
Status ensure_no_symlink_below(const fs::path& root, const fs::path& path);

// The write procedure both restores use: checks the target's ancestry, creates its
// missing parent directories, refuses links at the parent and the target, lifts a
// read-only target's protection for `write` and puts it back whatever `write` returned (a
// failure to put it back wins over the write's own failure). Once `write` succeeded, the
// target's directory and those it made are synced, so the write survives a power loss
// (`write` syncs the content itself).
Status write(const fs::path& root, const fs::path& path, const std::function<Status()>& write_content);

// The non-empty, non-`.` pieces of a relative path: how the file system will walk it.
std::vector<std::string_view> pieces(std::string_view relative_path);
// The first `count` pieces joined by `/`.
std::string joined(const std::vector<std::string_view>& parts, std::size_t count);

// Refuses, with "restore path contains symlink", a symbolic link at `path` itself; an
// absent path passes.
Status ensure_existing_path_has_no_symlink(const fs::path& path);
// Clears or sets every write permission bit of `path` (followed), keeping the others.
Status set_readonly(const fs::path& path, bool readonly);
// Removes `directory` and then each parent while they are empty, stopping at the root
// (which is never removed) and at anything not strictly below it.
void remove_empty_parents(const fs::path& root, const fs::path& directory);

}  // namespace tarnwick::restore::target
