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
#include <string>
#include <vector>

#include "base/result.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {

Result<Snapshot> walk(const std::filesystem::path& root, int root_fd, bool look_at_files, std::size_t workers,
                      const Rules& rules);

// Parts of the tree to list, by raw relative path without a trailing `/` (the root is
// ""): directories whose direct entries are listed, trees listed whole, and single files.
// The caller makes sure they do not overlap and that the rules let the walk reach each
// of them. Every file's metadata is read.
struct WalkParts {
    std::vector<std::string> directories;
    std::vector<std::string> trees;
    std::vector<std::string> files;
};

// The files found in `parts`, sorted as `walk` sorts them.
Result<Snapshot> walk_parts(const std::filesystem::path& root, int root_fd, std::size_t workers, const Rules& rules,
                            const WalkParts& parts);

}  // namespace tarnwick::snapshot
