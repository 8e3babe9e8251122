// Checkpoint creation: a snapshot of the project compared with the newest checkpoint this
// engine wrote ("rust-v2") by content and executable bit (checkpoint/file_mode.hpp), then
// either nothing (no changes) or a new checkpoint whose files of unchanged content refer
// to the objects they already have and whose other files are stored in the object store.
// Every row records whether its file is executable.
//
// All catalogue writes of one creation happen in one "BEGIN DEFERRED" transaction: the
// checkpoint row, every file row and every object row or reference change. Each new or
// changed file is read once: its bytes go into the store while the snapshot hashes them,
// and the object is named by that hash only once the file's metadata shows it held still
// during the read, so the row records exactly what was stored. A file that changed or
// vanished on every one of a few reads keeps the base's row (or stays out, if new) with a
// warning naming it, and the stat cache does not vouch for it, so the next creation reads
// it again. What is left to write (content the snapshot did not read) is written and
// verified just before the transaction, on a pool of at most 8 threads, so the catalogue
// stays locked only for the catalogue work; everything written is synced before it. A
// failure rolls all catalogue writes back; object files written before it stay in the
// store without rows and are adopted by the next creation that stores the same content
// (or removed by the sweep of leftovers). Keeps nothing between calls
// but what the snapshot leaves in the stat cache, so an unchanged file is not read again.
//
// A creation holds every file once, in the snapshot's compact form (hashes as 32 bytes,
// paths in one buffer): the plan, the objects written and the result all refer to it.
// Its steps (planning, object writing, row inserts) are in create_steps.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::checkpoint::create {

namespace fs = std::filesystem;

// What the request adds to the message; each field may be absent.
struct CheckpointCreateMetadata {
    std::optional<std::string> trigger;  // "manual" when absent
    std::optional<std::string> git_commit_sha;
    std::optional<std::string> git_commit_message;
};

struct CreatedCheckpoint {
    std::string checkpoint_id;
    std::string created_at;
    snapshot::Snapshot files;  // ascending by relative path
    std::uint64_t file_count = 0;
    std::uint64_t total_size_bytes = 0;
};

// What a creation did: made `created`, or nothing because the project is unchanged since
// the checkpoint `base_id`, which then already holds the project as it is.
struct CreateOutcome {
    std::optional<CreatedCheckpoint> created;  // nothing: unchanged
    // The newest checkpoint this engine wrote before the call (the new one's parent), if any.
    std::optional<std::string> base_id;
    // One line for each file that changed or vanished on every read of it, naming it and
    // saying whether it was kept as in the base or left out; the next creation takes it.
    std::vector<std::string> warnings;

    bool unchanged() const { return !created.has_value(); }
};

// A new checkpoint, or none when the project is unchanged since the newest "rust-v2"
// checkpoint. `progress` hears of the snapshot's hashing and of the objects written.
Result<CreateOutcome> create_with_metadata(const fs::path& root, const std::string& message,
                                           const CheckpointCreateMetadata& metadata,
                                           base::Progress* progress = nullptr);

}  // namespace tarnwick::checkpoint::create
