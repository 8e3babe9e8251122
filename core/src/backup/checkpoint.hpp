// Operations on existing checkpoints: the listing (newest first, with their files), the
// full restore of the project tree to one checkpoint, and the prune by count, plus the
// file-system routines the restore operations share. Each call opens its own catalogue
// connection and keeps nothing afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::backup::checkpoint {

namespace fs = std::filesystem;

// ---- listing ---------------------------------------------------------------------------

struct ListedCheckpointFile {
    std::string relative_path;
    std::uint64_t size = 0;
};

struct ListedCheckpoint {
    std::string checkpoint_id;
    std::string created_at;
    std::string message;
    std::uint64_t file_count = 0;
    std::uint64_t total_size_bytes = 0;
    bool pinned = false;
    std::optional<std::string> trigger;
    std::optional<std::string> git_commit_message;
    std::vector<ListedCheckpointFile> files;
};

Result<std::vector<ListedCheckpoint>> list(const fs::path& root);

// ---- full restore ---------------------------------------------------------------------

Status restore(const fs::path& root, const std::string& checkpoint_id);

// Shared with the selective restore.
Status ensure_existing_path_has_no_symlink(const fs::path& path);
Status set_readonly(const fs::path& path, bool readonly);
void remove_empty_parents(const fs::path& root, const fs::path& directory);

// ---- prune ----------------------------------------------------------------------------

// (checkpoints removed, bytes freed)
Result<std::pair<std::uint64_t, std::uint64_t>> prune(const fs::path& root, std::uint64_t keep_latest);

// Not empty, no `/`, `\` or NUL, exactly one ordinary path component (not `.` or `..`).
bool is_safe_storage_dir_name(const std::string& checkpoint_id);

// `.tarnwick/rust_checkpoints/<checkpoint_id>` under the root, formed only from a safe
// storage directory name; otherwise "checkpoint id is not a safe storage directory name".
Result<fs::path> legacy_checkpoint_dir(const fs::path& root, const std::string& checkpoint_id);

}  // namespace tarnwick::backup::checkpoint
