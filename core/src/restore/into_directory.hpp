// Restore into another folder: a checkpoint, or chosen files and folders of it, written
// into a folder that is empty or does not exist yet, for a look at an old version beside
// the current one. The project tree is never touched (the folder may not lie inside it),
// no safety checkpoint is needed, and nothing of the metadata directory is written. Every
// stored copy is found and every path checked before the first file is written; files
// are staged and checked against their hashes like the full restore's
// (object_writes.hpp), executable as the row records. A failure while staging leaves the
// folder with no files of the restore in it; one while renaming leaves the files already
// in place. Uses the caller's thread (the writes their own workers); holds nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "restore/restore.hpp"

namespace tarnwick::restore::into_directory {

namespace fs = std::filesystem;

struct Written {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// `relative_paths` empty: the whole checkpoint; otherwise each names a file of it or a
// folder whose files are all written, and one that names neither fails the restore.
// `failed`, when given, learns which file a failure was met on.
Result<Written> restore_into(const fs::path& root, const std::string& checkpoint_id,
                             const std::vector<std::string>& relative_paths, const fs::path& directory,
                             base::Progress* progress = nullptr, FailedFile* failed = nullptr);

}  // namespace tarnwick::restore::into_directory
