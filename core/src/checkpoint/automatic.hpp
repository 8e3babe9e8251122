// Automatic checkpoints, as a watching daemon takes them: trigger "auto", a message naming
// what changed, and the stored retention policy applied after each, so a watcher left on
// for months stays within the policy. Nothing is written when nothing the snapshot holds
// has changed since the newest checkpoint.
//
// What changed is measured against the newest checkpoint this engine wrote, the base the
// creation compares with: files added, removed, or changed in content or executable bit.
// Changes made between that measure and the creation itself go into the checkpoint
// without being named in its message.
//
// Threads: as checkpoint creation (create.hpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/create_steps.hpp"
#include "checkpoint/retention.hpp"

namespace tarnwick::checkpoint::automatic {

inline constexpr std::string_view kTrigger = "auto";
// Paths named in a message; the rest are counted only.
inline constexpr std::size_t kNamedInMessage = 3;

struct AutoOutcome {
    // Nothing when nothing had changed.
    std::optional<create::CreatedCheckpoint> created;
    std::string message;
    std::vector<std::string> changed;  // relative paths, ascending
    std::optional<retention::Outcome> retention;
    std::optional<std::string> retention_error;  // the checkpoint stands even so
    std::vector<std::string> warnings;           // files being written while read (create.hpp)
};

// "auto: 3 files changed: a, b, c" ("1 file changed: a"; past kNamedInMessage names: ", ...").
std::string message_for(const std::vector<std::string>& changed);

// Relative paths (ascending) in which `snapshot` differs from `base`.
std::vector<std::string> changed_paths(const snapshot::Snapshot& snapshot,
                                       const std::optional<create::LatestSnapshot>& base);

Result<AutoOutcome> take(const std::filesystem::path& root);

}  // namespace tarnwick::checkpoint::automatic
