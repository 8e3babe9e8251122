// Subsystem checkpoint/: checkpoints as records: creation (create.hpp, its steps in
// create_steps.hpp), the listing and the prune below, the diff with the catalogue loaders
// every reader of file rows shares (diff.hpp), the retention policy (retention.hpp), the
// removal of checkpoints' rows that the prune and the retention share (removal.hpp) and
// the executable bit's rules (file_mode.hpp). May call: snapshot, store, db, security and base. Threads: each call
// runs on the caller's thread with its own catalogue connection (creation adds the
// snapshot's and the object writer's worker pools); a listing cursor keeps its connection
// from its opening to its end, on one thread.
//
// Operations on existing checkpoints: the listing (newest first, with their files), the
// prune by count (planned first, so a caller can show the plan before carrying it out),
// the pin flag, and the legacy directory rule that prune, retention and the legacy
// restore share. Each call opens its own catalogue connection and keeps nothing afterwards.
// The listing can be read whole, handed on row by row (`visit`), or pulled a row at a time
// (`ListingCursor`), so that what a caller holds need not grow with the history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::checkpoint {

namespace fs = std::filesystem;

// The trigger of the checkpoint taken just before a restore; retention spares these.
inline constexpr const char* kSafeRestoreTrigger = "safe_restore";

// ---- listing ---------------------------------------------------------------------------

struct ListedCheckpointFile {
    std::string relative_path;
    std::uint64_t size = 0;
};

struct ListedCheckpoint {
    std::string checkpoint_id;
    std::string created_at;
    std::string message;
    std::uint64_t file_count = 0;
    std::uint64_t total_size_bytes = 0;
    bool pinned = false;
    std::optional<std::string> trigger;
    std::optional<std::string> git_commit_message;
    std::vector<ListedCheckpointFile> files;
};

Result<std::vector<ListedCheckpoint>> list(const fs::path& root);
// The same checkpoints in the same order with their `files` left empty: the checkpoint
// rows alone, so its cost does not grow with the file rows of the history.
Result<std::vector<ListedCheckpoint>> list_headers(const fs::path& root);

// Receives a listing as it is read: for each checkpoint, newest first, its row (`files`
// left empty), then, when files are read, each of its files in ascending byte order of
// the path, then the end of that checkpoint. A failure returned by any call stops the
// reading and comes back from `visit` unchanged.
class ListingVisitor {
public:
    virtual ~ListingVisitor() = default;
    virtual Status begin_checkpoint(const ListedCheckpoint& checkpoint) = 0;
    // `relative_path` is valid for the length of the call only.
    virtual Status file(std::string_view relative_path, std::uint64_t size) = 0;
    virtual Status end_checkpoint() = 0;
};

enum class ListedFiles { read, skipped };

// The listing handed on as it is read, from one read transaction, so every row belongs to
// the same state of the catalogue. Every checkpoint row is read and checked before the
// first is handed on: a row of the wrong kind fails the listing before the visitor hears
// of anything. After that only a file row of the wrong kind or a fault of the database
// itself can stop it midway. Failures and their texts are those of `list`.
Status visit(const fs::path& root, ListingVisitor& visitor, ListedFiles files = ListedFiles::read);

// The listing of `visit`, pulled one row at a time by a reader that hands it on at its own
// pace (a daemon client reading slowly, say) and does other work between the rows. The
// read transaction, and with it the one snapshot of the catalogue, stays open from `open`
// until the last row has been handed on, a step fails or the cursor goes away; a cursor
// left unfinished therefore holds a reader on the catalogue. Belongs to one thread.
class ListingCursor {
public:
    // Opens the catalogue and checks every checkpoint row, as `visit` does before it hands
    // anything on; the failures and their texts are those of `visit`. No catalogue: a
    // cursor with nothing to hand on, and nothing is made.
    static Result<std::unique_ptr<ListingCursor>> open(const fs::path& root, ListedFiles files = ListedFiles::read);
    ~ListingCursor();
    ListingCursor(const ListingCursor&) = delete;
    ListingCursor& operator=(const ListingCursor&) = delete;

    // Hands the next row on: a checkpoint's row, one of its files, or the end of a
    // checkpoint (right after its row when files are skipped). False, with the read ended,
    // once everything was handed on. After a failure (the visitor's, unchanged, or the
    // catalogue's) the read is ended and nothing more is handed on.
    Result<bool> next(ListingVisitor& visitor);

private:
    struct State;
    explicit ListingCursor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// ---- prune ----------------------------------------------------------------------------

// What a prune by count removes: every checkpoint after the newest `keep_latest`, pinned
// or not, newest first as listed (rows only, `files` empty). Writes nothing; no catalogue
// gives an empty plan.
struct PrunePlan {
    std::vector<ListedCheckpoint> checkpoints;
};
Result<PrunePlan> plan_prune(const fs::path& root, std::uint64_t keep_latest);

struct PruneOutcome {
    std::uint64_t removed = 0;      // checkpoints removed
    std::uint64_t bytes_freed = 0;  // store bytes swept, or a legacy checkpoint's size
    bool operator==(const PruneOutcome&) const = default;
};

// Removes exactly the planned checkpoints, in the plan's order, each in its own committed
// transaction; stops at the first failure, and what went before stays removed. A plan
// made a while ago removes what it names, never a checkpoint taken since. Afterwards the
// catalogue gives back the space the removed rows held when that is a large share of it
// (`db::reclaim_space`).
Result<PruneOutcome> prune_planned(const fs::path& root, const PrunePlan& plan);

// `plan_prune` and `prune_planned` in one go.
Result<PruneOutcome> prune(const fs::path& root, std::uint64_t keep_latest);

// ---- pins -----------------------------------------------------------------------------

// Sets or clears the pin that the retention policy spares (the prune by count does not).
// True when the flag changed, false when it already was as asked. An unknown id fails
// with "checkpoint not found".
Result<bool> set_pinned(const fs::path& root, const std::string& checkpoint_id, bool pinned);

// Not empty, no `/`, `\` or NUL, exactly one ordinary path component (not `.` or `..`).
bool is_safe_storage_dir_name(const std::string& checkpoint_id);

// `.tarnwick/rust_checkpoints/<checkpoint_id>` under the root, formed only from a safe
// storage directory name; otherwise "checkpoint id is not a safe storage directory name".
Result<fs::path> legacy_checkpoint_dir(const fs::path& root, const std::string& checkpoint_id);

}  // namespace tarnwick::checkpoint
