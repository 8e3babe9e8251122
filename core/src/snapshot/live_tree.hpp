// The live tree: a watcher (watcher.hpp) and the last snapshot it was used for, so that
// the next snapshot of the same root reads only the parts the watcher says may have
// changed and takes everything else from the last one. The answer is the snapshot a walk
// of the whole tree gives at the same moment; when the watcher is unsure, it is one.
//
// A file of the last snapshot that lies in a part that may have changed keeps its hash
// only when its metadata (size, both times, inode, device, mode) is what was recorded when
// it was read and both its times lie before the moment that snapshot began, read off the
// clock the file system stamps files with: a file written again within the tick in which
// it was read would keep both times, so such a file is read again.
//
// While one is `serve`d, every `snapshot::take` with the stat cache on for its root (the
// same directory, by device and inode) in this process goes through it, so checkpoint
// creation, restore and preview all answer from what the watcher saw. One root at a time
// is served per process. A failed snapshot forgets the last one: the next walks the whole
// tree.
//
// Threads: every member may be called from any thread; one mutex serializes them, so a
// snapshot taken through it waits for another one in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/watcher.hpp"

namespace tarnwick::snapshot {

class LiveTree {
public:
    static Result<std::shared_ptr<LiveTree>> start(const fs::path& root, const WatcherOptions& options = {});

    // The live tree serving `root`, if any.
    static std::shared_ptr<LiveTree> serving(const fs::path& root);
    // From now on `take` for this root goes through `tree`, until `stop_serving`.
    static void serve(std::shared_ptr<LiveTree> tree);
    static void stop_serving();

    // Readable when the watcher has events waiting (fixed for the tree's life).
    int fd() const { return fd_; }
    // Reads the waiting events; true when something may have changed since the last
    // snapshot.
    bool drain();
    // The watch limit was reached: every snapshot walks the whole tree.
    bool blind();
    std::optional<std::string> notice();
    std::size_t watched();

    Result<Snapshot> take(const TakeOptions& options);

    // Numbers the snapshots `take` made: it changes with every one (and is 0 before the
    // first), so a caller can tell whether the last one is still the one it looked at.
    std::uint64_t generation();
    // Whether a snapshot taken now would be snapshot `generation` again, with every field
    // the same: nothing was heard since it was taken, and the parts the watcher cannot hear
    // of (the metadata directory, files with more than one name) still hold the same names
    // with the same metadata. Reads no file's content. True leaves the live tree as it
    // was; false leaves what it looked at for the next `take` to look at again. Unsure
    // means false.
    bool still(std::uint64_t generation);
    // A copy of the last snapshot with its generation; nothing when the next one walks
    // the whole tree.
    struct Last {
        Snapshot snapshot;
        std::uint64_t generation = 0;
    };
    std::optional<Last> last();
    // The next snapshot walks the whole tree.
    void forget();

    // How the last snapshot was made, for tests and benchmarks.
    struct Counts {
        std::uint64_t whole = 0;      // snapshots that walked the whole tree
        std::uint64_t partial = 0;    // snapshots from what the watcher saw
        std::uint64_t looked_at = 0;  // files whose metadata the last partial one read
    };
    Counts counts();

private:
    LiveTree(fs::path root, Watcher watcher, std::uint64_t device, std::uint64_t inode);

    Result<Snapshot> update(const Changes& changes, const TakeOptions& options);
    bool parts_unchanged(const Changes& changes);

    const fs::path root_;
    std::mutex mutex_;
    Watcher watcher_;
    const int fd_;
    const std::uint64_t device_;
    const std::uint64_t inode_;
    std::optional<Snapshot> last_;
    std::int64_t last_began_ns_ = 0;  // the file system's clock when `last_` began
    Counts counts_;
    std::uint64_t generation_ = 0;
    // What `still` took from the watcher without making a snapshot of it; the next `take`
    // looks there too.
    std::optional<Changes> carried_;
};

}  // namespace tarnwick::snapshot
