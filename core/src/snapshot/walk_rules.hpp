// Which directories the walk enters, shared with the watcher so that both always agree on
// what belongs to the project.
#pragma once

#include <string_view>

namespace tarnwick::snapshot {

// True when the walk lists the directory `name` found below the root; `relative` is its
// raw relative path ending in `/` (for example "src/lib/"). False for an ignored tool or
// build folder and for an excluded part of the metadata directory.
bool walk_enters(std::string_view name, std::string_view relative);

// The metadata directory, relative to the root, without its trailing `/`.
inline constexpr std::string_view kMetadataDir = ".tarnwick";

}  // namespace tarnwick::snapshot
