// The watching daemon's answer to a `checkpoint_create` on a tree that has not changed,
// at the cost of a few system calls instead of a walk and a read of the base's rows.
//
// After each creation it answered the full way (and each automatic checkpoint), the
// daemon proves once, on a catalogue connection it keeps open, that the newest checkpoint
// this engine wrote holds exactly the live tree's last snapshot: its rows compared with
// that snapshot the way a creation compares them, in one read transaction, with the
// catalogue's `PRAGMA data_version` and its files' metadata read around it. A request
// then answers "no_changes" straight away only while all of this still holds:
// - the checks a creation makes before it reads anything pass (free space, a readable
//   root, the metadata directory);
// - the catalogue and its log are the same files with the same metadata, and no other
//   connection, in this process or any other, has committed to it since (data_version);
// - the live tree says a snapshot taken now would be that same snapshot again;
// A file written only through a shared memory map raises no event, so neither the live
// tree nor this answer would see it: once `kWholeWalkEvery` has passed since the live
// tree last walked the whole tree, the next creation forgets the proof and walks it whole.
// Whatever fails or cannot be told sends the request the full way, whose answer then
// decides, so the answer is always the one the full way gives.
//
// The kept connection is closed before the daemon answers any other request. System locks
// on a file belong to the whole process, so this process's own plain opening and closing
// of the catalogue's files (a maintenance run's raw copy, the viewer's look at the file)
// would drop the locks that connection holds, and another process, believing itself the
// last user, could then take the log away from under it.
//
// Threads: the daemon's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/sqlite.hpp"
#include "ipc/protocol.hpp"
#include "snapshot/live_tree.hpp"

namespace tarnwick::ipc {

class UnchangedTree {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours kWholeWalkEvery{1};

    UnchangedTree(std::filesystem::path root, std::shared_ptr<snapshot::LiveTree> tree);

    // The "no_changes" answer to `request`, when the tree is known to be unchanged since
    // the newest checkpoint; nothing when the request must go the full way.
    std::optional<EngineResponse> answer(const CheckpointCreate& request);
    // A creation (or an automatic checkpoint) went the full way and succeeded: the proof
    // is made at the next `settle`. Any other outcome forgets the proof.
    void after_full_way(bool succeeded);
    // Closes the kept connection and forgets the proof, before any other request.
    void release();
    // Makes the proof when one is due; the daemon calls it once its answer is out.
    void settle();
    // Before a creation: once `kWholeWalkEvery` has passed since the last walk of the
    // whole tree, the next snapshot walks it whole and the proof is forgotten.
    void walk_whole_when_due(Clock::time_point now);

    // For tests: requests answered here.
    std::uint64_t answered() const { return answered_; }
    bool proven() const { return match_.has_value(); }

private:
    // A file's identity and what any write to it changes. Not its change time: a process
    // opening the catalogue as root hands the log to the catalogue's owner, which stamps it.
    struct FileState {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        bool operator==(const FileState&) const = default;
    };
    struct Match {
        std::string checkpoint_id;
        std::int64_t data_version = 0;
        FileState catalogue, log;
        std::uint64_t generation = 0;
    };

    std::optional<Match> prove();
    bool connection_current();
    std::optional<std::int64_t> data_version();
    static FileState file_state(const std::filesystem::path& path);

    const std::filesystem::path root_;
    const std::filesystem::path catalogue_path_, log_path_;
    std::shared_ptr<snapshot::LiveTree> tree_;
    std::optional<base::sqlite::Connection> db_;
    FileState db_file_;  // the file `db_` was opened on
    std::optional<Match> match_;
    bool due_ = false;
    std::uint64_t whole_walks_seen_ = 0;
    Clock::time_point whole_walk_at_;
    std::uint64_t answered_ = 0;
};

}  // namespace tarnwick::ipc
