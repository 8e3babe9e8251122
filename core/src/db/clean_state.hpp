// The record of the last catalogue state in which `initialize` found nothing to do, so that
// opening that same state again skips the work (above all the pass over every file row)
// instead of repeating it. The record is a small file, `rust_objects/catalogue.clean`
// beside the catalogue: a part of `.tarnwick/` that no snapshot takes in and no restore
// touches. The catalogue itself gains no table, row, index or trigger.
//
// A state is named by what every commit of any writer changes:
// - While SQLite's write-ahead log holds committed frames: the log's generation (its two
//   salts, renewed each time the log starts over and drawn at random when a log file is
//   made) and the number of its last committed frame, as the log index this connection
//   maps says. Within one generation frames are only appended, so an equal name means
//   equal content. The main file then changes only through checkpoints, which copy
//   committed frames and change no content, so only its device and inode belong to the
//   name (a file put in its place is another catalogue).
// - While the log holds no frame: the main file alone, by device, inode, size and
//   modification and change times. Such a name is recorded only when no later write can
//   leave it unchanged: when both times are at least 2 s older than the clock read before
//   them (covering timestamp ticks, whole-second file systems and small clock skew), or,
//   under the exclusive lock of `fold_log_before_close`, once the file system stamps a
//   newer time on the record itself.
// The main file's own header counters are no help: in WAL mode its change counter only
// moves when a commit happens to touch the first page.
// Whatever cannot be told for certain (another journal mode, a log index that does not
// settle, a record that is missing, damaged, of another catalogue, a link or not a
// regular file) counts as "not recorded", and the full initialization runs.
//
// The engine's own write transactions whose changes keep the catalogue clean carry the
// record across their commit with `CleanCommit`: a creation's rows, and a prune's or the
// retention's deletions and the sweep after them. Any other write (another program's
// above all) leaves the record behind, and the next opening checks everything again. The last connection to close a catalogue
// copies the log into the main file and deletes it, which changes the main file's name;
// so an engine connection closing on a recorded state with frames in the log does that
// copy itself first (`fold_log_before_close`), under an exclusive lock that proves no
// other connection exists, and records the main file's new name before letting go.
//
// Everything here is best effort: a record that cannot be read or written costs a full
// initialization, never a failure. One connection belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/commit_watch.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::db {

using base::sqlite::Connection;

struct CatalogueState {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool in_log = false;
    // in_log: the log's generation and its last committed frame.
    std::array<unsigned char, 8> generation{};
    std::uint32_t frames = 0;
    // !in_log: the main file.
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const CatalogueState&) const = default;
};

struct ObservedState {
    CatalogueState state;
    // False for a main-file name read too soon after the file's last change to record.
    bool recordable = false;
};

// The committed state this connection sees now. Needs WAL mode; runs one small read
// first so the log index is mapped.
std::optional<ObservedState> observe_state(Connection& db);

// Whether the record beside the catalogue names `state`.
bool recorded_clean(Connection& db, const CatalogueState& state);

// Replaces the record with `state` (a temporary file and one rename; no link followed).
void record_clean(Connection& db, const CatalogueState& state);

// For `Connection::set_before_close` on engine connections. When the connection sees a
// recorded clean state whose log holds frames and no other connection is open (checked
// without waiting), copies the whole log into the main file, empties the log and records
// the main file's name once the file system's clock has passed the main file's new times
// (a write after that cannot leave them unchanged), all under an exclusive lock; the
// close that follows deletes the empty log without touching the main file. Otherwise
// does nothing and the close goes as usual.
void fold_log_before_close(Connection& db);

// Carries the record across one write transaction of the engine's own that leaves the
// catalogue clean (new paths NFC and unique within their checkpoint, stored sizes set,
// nothing else of what `initialize` checks touched). Construct it inside the transaction
// after its first write statement, so this connection holds the write lock: no other
// commit can come between the state checked here and this transaction's commit. Call
// `before_commit` right before COMMIT and `committed` once COMMIT succeeded.
class CleanCommit final : public base::sqlite::CommitWatch {
public:
    explicit CleanCommit(Connection& db);
    CleanCommit(const CleanCommit&) = delete;
    CleanCommit& operator=(const CleanCommit&) = delete;
    ~CleanCommit() override;

    void before_commit() override;
    void committed() override;

private:
    struct Hook {
        int frames = 0;
        int threshold = 0;
    };
    static int on_wal_commit(void* hook, sqlite3* db, const char* name, int frames);
    void unhook();

    Connection* db_;
    std::optional<CatalogueState> base_;  // set only when the state before is recorded clean
    std::optional<std::array<unsigned char, 8>> generation_;
    std::unique_ptr<Hook> hook_;
    bool hooked_ = false;
};

// A `CleanCommit` for each write transaction of code that takes a factory (the sweep), for
// callers whose writes through it keep the catalogue clean.
base::sqlite::CommitWatchFactory clean_commits();

}  // namespace tarnwick::db
