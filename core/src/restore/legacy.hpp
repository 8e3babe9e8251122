// The legacy checkpoint layout, read by both restores: every file of a legacy checkpoint
// is a plain copy under `.tarnwick/rust_checkpoints/<checkpoint_id>/files/`, named by the
// row's `storage_path` relative to the project root. This engine only reads the layout.
// `checked_source` touches nothing; `copy_replace` writes only its target's directory and
// leaves the target as it was when it fails. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::restore::legacy {

namespace fs = std::filesystem;

// <root>/.tarnwick/rust_checkpoints/<checkpoint_id>/files, or "checkpoint storage path
// escaped storage root" for an id that is not one safe directory name.
Result<fs::path> files_dir(const fs::path& root, std::string_view checkpoint_id);

// The stored copy named by `storage_path`, once it is known to be a regular file that is
// no symbolic link and lies, links resolved, inside its checkpoint's `files` directory.
Result<fs::path> checked_source(const fs::path& root, std::string_view checkpoint_id, std::string_view storage_path);

// Copies the content and permission bits of `source` onto `target` through an exclusively
// created temporary file in the target's directory, synced before its one rename, so a
// failed copy never leaves a half-written target. The target's directory must exist (and
// is not synced here).
Status copy_replace(const fs::path& source, const fs::path& target);

}  // namespace tarnwick::restore::legacy
