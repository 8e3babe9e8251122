// Progress of long work (hashing the tree, writing objects, checking and writing restored
// files), for a caller that wants to show it. Operations take a `Progress*` that defaults
// to none; without a listener a hook is one null test per file, and nothing the operation
// returns or writes depends on whether anyone listens.
//
// Thread safety: `stage` is called by one thread at a time (the operation's own, or a
// helper it waits for) while no file of the previous stage is still being counted;
// `file_done` may be called from several worker threads at once and must not block them
// for long. Neither may throw.
#pragma once

#include <cstdint>

namespace tarnwick::base {

enum class ProgressStage {
    hashing,    // reading and hashing the project's files
    storing,    // writing new objects into the store
    verifying,  // checking the stored copies a restore will read
    restoring,  // writing files back into the tree
    mirroring,  // sending objects to the project's mirror
    fetching,   // reading and checking objects from a mirror
};

class Progress {
public:
    virtual ~Progress() = default;
    // A stage begins with this many files and bytes to go through; `bytes` is 0 when the
    // total is not known yet (the walk does not read file sizes).
    virtual void stage(ProgressStage stage, std::uint64_t files, std::uint64_t bytes) noexcept = 0;
    // One file of the current stage is done.
    virtual void file_done(std::uint64_t bytes) noexcept = 0;
};

inline void progress_stage(Progress* progress, ProgressStage stage, std::uint64_t files, std::uint64_t bytes) noexcept {
    if (progress != nullptr) progress->stage(stage, files, bytes);
}

inline void progress_file(Progress* progress, std::uint64_t bytes) noexcept {
    if (progress != nullptr) progress->file_done(bytes);
}

}  // namespace tarnwick::base
