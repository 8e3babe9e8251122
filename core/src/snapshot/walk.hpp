// The walk half of the snapshot: lists the project's regular files, depth first in the
// order the OS gives each directory, applying the ignore and exclusion rules, and returns
// them, sorted by relative path and not yet hashed. Links below the root are never
// followed; a root that is a link is. Whatever cannot be read (the root included) is left out without a message. The walk
// holds one directory descriptor at a time, however deep the tree.
#pragma once

#include <filesystem>

#include "snapshot/snapshot.hpp"

namespace tarnwick::snapshot {

Snapshot walk(const std::filesystem::path& root);

}  // namespace tarnwick::snapshot
