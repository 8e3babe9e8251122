// The walk half of the snapshot: lists the project's regular files, applying `rules`
// (walk_rules.hpp), and returns them sorted by relative path and not yet hashed. Several
// walkers list directories at once (each holds one directory descriptor at a time, however
// deep the tree); the result does not depend on their number or timing. With
// `look_at_files`, every file's metadata is read beside its directory listing (relative
// to the open directory, the cheapest way to reach it), which is what the stat cache
// compares. Links below the root are never followed; the root, opened by the caller, may
// be one. Whatever cannot be read (the root included) is left out without a message.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/result.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {

Result<Snapshot> walk(const std::filesystem::path& root, int root_fd, bool look_at_files, std::size_t workers,
                      const Rules& rules);

}  // namespace tarnwick::snapshot
