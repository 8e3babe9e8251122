// Operations on existing checkpoints: the listing (newest first, with their files), the
// prune by count, and the legacy directory rule that prune, retention and the legacy
// restore share. Each call opens its own catalogue connection and keeps nothing afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::checkpoint {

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
// The same checkpoints in the same order with their `files` left empty: the checkpoint
// rows alone, so its cost does not grow with the file rows of the history.
Result<std::vector<ListedCheckpoint>> list_headers(const fs::path& root);

// ---- prune ----------------------------------------------------------------------------

// (checkpoints removed, bytes freed). Afterwards the catalogue gives back the space the
// removed rows held when that is a large share of it (`db::reclaim_space`).
Result<std::pair<std::uint64_t, std::uint64_t>> prune(const fs::path& root, std::uint64_t keep_latest);

// Not empty, no `/`, `\` or NUL, exactly one ordinary path component (not `.` or `..`).
bool is_safe_storage_dir_name(const std::string& checkpoint_id);

// `.tarnwick/rust_checkpoints/<checkpoint_id>` under the root, formed only from a safe
// storage directory name; otherwise "checkpoint id is not a safe storage directory name".
Result<fs::path> legacy_checkpoint_dir(const fs::path& root, const std::string& checkpoint_id);

}  // namespace tarnwick::checkpoint
