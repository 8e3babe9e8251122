// The watching daemon's automatic checkpoints: a live tree (snapshot/live_tree.hpp) that
// serves every snapshot of the root in this process, and the timing of the checkpoints it
// takes by itself. After a change, once the tree has been quiet for `quiet`, one is taken
// (checkpoint/automatic.hpp); during endless changes one at the latest `max_wait` after
// the first change not yet in a checkpoint. Changes the watcher does not hear of (ignored
// folders, the metadata directory) never wake it. Once the system's watch limit has been
// reached the watcher hears nothing more; it then looks, by a walk of the whole tree,
// every `max_wait`.
//
// A `checkpoint_create` on a tree unchanged since the newest checkpoint is answered
// without a walk (daemon_unchanged.hpp); every other request goes to the dispatcher.
//
// Starting one also sets, for the whole process, how memory is handed back to the system
// (daemon_watch.cpp): a watching daemon lives long, and its resident size must stay near
// what it uses.
//
// The checkpoint runs on the daemon's thread, so a stop signal waits for it to finish.
// Reports go to `report` (when set) on the same thread. Threads: one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "checkpoint/automatic.hpp"
#include "ipc/daemon_unchanged.hpp"
#include "ipc/protocol.hpp"
#include "snapshot/live_tree.hpp"

namespace tarnwick::ipc {

// What a watching daemon tells: an automatic checkpoint taken, one that failed, or a
// notice from the watcher (the watch limit reached).
struct WatchReport {
    enum class Kind { created, failed, notice };
    Kind kind = Kind::created;
    std::optional<checkpoint::automatic::AutoOutcome> outcome;  // created
    std::string text;                                           // failed, notice
};

struct WatchSettings {
    std::chrono::nanoseconds quiet = std::chrono::seconds(2);
    std::chrono::nanoseconds max_wait = std::chrono::seconds(60);
    std::function<void(const WatchReport&)> report;
};

class AutoCheckpoints {
public:
    using Clock = std::chrono::steady_clock;

    // Starts watching `root` and serves its snapshots from the live tree until destroyed.
    static Result<std::unique_ptr<AutoCheckpoints>> start(const std::filesystem::path& root, WatchSettings settings);
    ~AutoCheckpoints();
    AutoCheckpoints(const AutoCheckpoints&) = delete;
    AutoCheckpoints& operator=(const AutoCheckpoints&) = delete;

    int fd() const { return tree_->fd(); }
    std::size_t watched() const { return tree_->watched(); }
    // The watcher's descriptor was readable at `now`.
    void heard(Clock::time_point now);
    // When the next checkpoint is due; nothing while no change waits.
    std::optional<Clock::time_point> due() const;
    // Takes the checkpoint when it is due at `now`.
    void run_if_due(Clock::time_point now);

    // Answers a request whose root is the daemon's.
    EngineResponse answer(EngineRequest request);
    // Work left for after the answers are out; call once per round of the daemon's loop.
    // After a request that went the full way (or an automatic checkpoint), the memory it
    // freed goes back to the system.
    void settle();
    const UnchangedTree& unchanged() const { return unchanged_; }

private:
    AutoCheckpoints(std::filesystem::path root, WatchSettings settings, std::shared_ptr<snapshot::LiveTree> tree);
    void tell(WatchReport report) const;

    std::filesystem::path root_;
    WatchSettings settings_;
    std::shared_ptr<snapshot::LiveTree> tree_;
    std::optional<Clock::time_point> first_change_;
    std::optional<Clock::time_point> last_change_;
    Clock::time_point last_look_;
    std::optional<Clock::time_point> retry_;  // after a failure
    std::string last_failure_;
    UnchangedTree unchanged_;
    bool trim_due_ = false;
};

}  // namespace tarnwick::ipc
