// What the rules (walk_rules.hpp) leave out of the project now, for people to see: the
// top-most folders and the files, each with the rule that does it. The engine's own parts
// of the metadata directory, its transient files and restore temporaries are not listed
// (no rule a person can change touches them), nor links, sockets and other non-files,
// which no checkpoint holds. Reads only; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {

struct LeftOutPath {
    std::string relative_path;  // NFC; "" for the project root itself
    bool is_directory = false;
    LeftOut why;
};

// Sorted by relative path. Fails when the ignore file cannot be read, as a snapshot would;
// what cannot be listed is skipped, as the walk skips it.
Result<std::vector<LeftOutPath>> list_left_out(const std::filesystem::path& root);

}  // namespace tarnwick::snapshot
