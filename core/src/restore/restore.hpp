// Subsystem restore/: putting checkpoint content back into the tree: the full restore
// below, the selective restore (files.hpp), previews (preview.hpp), suggestions
// (suggestions.hpp), where restored bytes may land (target.hpp), the full restore's check
// of each target's way (way_check.hpp) and the legacy copy layout (legacy.hpp). May call:
// checkpoint (loaders, legacy directory rule), snapshot, store, db, security and base.
// Threads: each call runs on the caller's thread and keeps nothing.
//
// The full restore of the project tree to one checkpoint (the file-system routines it
// shares with the selective restore are in target.hpp). The restore finds the stored copy
// of every file to write and checks every target (links, what stands in the way, name and
// path limits, folders checkpoints leave out, free space) before it changes anything,
// makes the missing directories nothing stands in the way of, stages every file whose
// current content or executable bit differs from the checkpoint's as a checked, synced
// temporary file beside its target (several at once), executable as the row records
// (checkpoint/file_mode.hpp), and only then deletes the files the checkpoint lacks and
// renames the staged files into place, syncing what changed before it succeeds. A
// failure before the deletions leaves the tree as it was; a killed restore may leave
// temporary files and empty directories, never a half-written file under its own name.
// In the metadata directory `.tarnwick/` only the stat cache is written: it learns what
// the restore wrote or left in place (cache_refresh.hpp), so the next snapshot does not
// read the tree again. It removes restore temporaries left by processes that are
// gone. It may call the snapshot, the object store and the catalogue; not thread-safe per
// call, holds nothing between calls.
#pragma once

#include <filesystem>
#include <string>

#include "base/progress.hpp"
#include "base/result.hpp"

namespace tarnwick::restore {

namespace fs = std::filesystem;

// The file a failed restore was busy with, for a message that names it: its path as the
// checkpoint records it and, when it has one, its object's hash. Left empty when the
// failure is no one file's (the catalogue, the walk, free space, the deletions). The
// failure text itself stays as it is: answers to peers carry it unchanged.
struct FailedFile {
    std::string relative_path;
    std::string object_hash;
};

// `progress` hears of the snapshot's hashing, the check of every stored copy and every
// file written back. `failed`, when given, learns which file a failure was met on.
Status restore(const fs::path& root, const std::string& checkpoint_id, base::Progress* progress = nullptr,
               FailedFile* failed = nullptr);

}  // namespace tarnwick::restore
