// Selective restore: writes chosen files back from one checkpoint and touches nothing
// else (no deletion, unselected files untouched). A file of an object-store checkpoint
// that already holds exactly its object, executable as recorded, is left alone and counts
// as restored; the others are written executable as recorded (checkpoint/file_mode.hpp). A chosen
// path below a folder that checkpoints leave out (`.git`, `node_modules`, ...) fails the
// restore before anything is written. Files are then written one by one in byte order of
// their paths, each synced with its directory before the next; a failure stops there
// (a path the checkpoint lacks, or one leaving the root, among them), files written
// before it keep their restored content, and the failing file is left as it was
// (a read-only target gets its protection back). Not thread-safe per call; holds nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/diff.hpp"
#include "restore/restore.hpp"

namespace tarnwick::restore::files {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// Number of files written. `progress` hears of every file written; `failed`, when given,
// learns which chosen file a failure was met on.
Result<std::uint64_t> restore_selected(const fs::path& root, const std::string& checkpoint_id,
                                       const std::vector<std::string>& relative_paths,
                                       base::Progress* progress = nullptr, FailedFile* failed = nullptr);

// The stored copy of one file: the object file for an object-store checkpoint, the
// checked legacy copy otherwise.
Result<fs::path> backup_source(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                               bool object_store, const checkpoint::diff::StoredFile& file);

Status copy_backup_file(const fs::path& root, const fs::path& target, const fs::path& source);
// The object's content at `target`, executable as `file_mode` records (NULL: the bits
// of the file it replaces, or a new file's default).
Status copy_backup_object(const fs::path& root, Connection& db, const fs::path& target, const std::string& object_hash,
                          std::optional<std::int64_t> file_mode = std::nullopt);

}  // namespace tarnwick::restore::files
