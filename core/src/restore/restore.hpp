// Subsystem restore/: putting checkpoint content back into the tree: the full restore
// below, the selective restore (files.hpp), previews (preview.hpp), suggestions
// (suggestions.hpp), where restored bytes may land (target.hpp) and the legacy copy layout
// (legacy.hpp). May call: checkpoint (loaders, legacy directory rule), snapshot, store, db,
// security and base. Threads: each call runs on the caller's thread and keeps nothing.
//
// The full restore of the project tree to one checkpoint, and the file-system routines
// that the full and the selective restore share. The restore checks every row's stored
// copy before it deletes or writes anything, then deletes the files the checkpoint lacks
// and writes only the files whose current content differs from the checkpoint's (several
// at once); the metadata directory `.tarnwick/` is left alone. It may call the snapshot
// (which refreshes the stat cache), the object store and the catalogue; not thread-safe
// per call, holds nothing between calls.
#pragma once

#include <filesystem>
#include <string>

#include "base/progress.hpp"
#include "base/result.hpp"

namespace tarnwick::restore {

namespace fs = std::filesystem;

// `progress` hears of the snapshot's hashing, the check of every stored copy and every
// file written back.
Status restore(const fs::path& root, const std::string& checkpoint_id, base::Progress* progress = nullptr);

Status ensure_existing_path_has_no_symlink(const fs::path& path);
Status set_readonly(const fs::path& path, bool readonly);
void remove_empty_parents(const fs::path& root, const fs::path& directory);

}  // namespace tarnwick::restore
