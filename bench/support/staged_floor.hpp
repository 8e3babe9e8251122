// The least a restore shaped like ours can cost: per file, open its object, read it whole,
// close it, decode it, create a temporary beside the target, write, close; once every file
// is staged, rename each into place. Nothing is checked, hashed, synced or recorded, and
// the rows come from one plain query. The restore benchmark times this beside the engine's
// restore and the checkout, so that the gap the design itself leaves can be told from the
// engine's own overhead.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::bench {

// Writes the files of checkpoint `id` of `project` below the empty or missing folder
// `into`, on as many threads as the restore uses. Returns 0, or 1 after printing why.
int staged_floor(const std::filesystem::path& project, const std::string& id, const std::filesystem::path& into);

}  // namespace tarnwick::bench
