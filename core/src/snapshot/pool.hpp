// The hashing half of the snapshot: a fixed number of worker threads take files from one
// first-in-first-out queue (under its own mutex) and fill in each file's size, hash and
// metadata in place, recording the first failure under a second mutex; a worker never
// holds both locks. A failed file does not stop a worker: every queued file is hashed.
// Files the stat cache already vouched for (`from_cache`) are not queued. All started
// threads are joined before `hash_entries` returns, whatever went wrong, so nothing
// outlives the call.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::snapshot {

// One file as read: its content's digest and size, and its metadata just before the read.
// `unsettled` says the file changed during the read (its size or times after it differ
// from before it, or the bytes read are not its size) or was gone when opened (`gone` then
// holds the open's error number); the content is then not the file's.
struct HashedFile {
    Digest hash{};
    std::uint64_t size = 0;
    FileIdentity identity;
    Unsettled unsettled = Unsettled::no;
    int gone = 0;
};

// How a worker thread is started and how one file (named relative to the open root) is
// read through a worker's buffer. Tests replace them to make thread start-up or hashing
// fail on purpose.
struct PoolHooks {
    std::function<std::thread(std::function<void()>)> start_thread;
    std::function<Result<HashedFile>(int root_fd, const char* relative, unsigned char* buffer, std::size_t size,
                                     const ContentReader& keep)>
        hash_file;
};

PoolHooks default_pool_hooks();

// Reads and hashes one file relative to `root_fd` through `buffer` (or through `keep`,
// when set, whose read is committed only when the file did not change), taking its
// metadata from the open file first and again after the read. A read error of any kind,
// an interrupted read included, is returned.
Result<HashedFile> read_file(int root_fd, const char* relative, unsigned char* buffer, std::size_t size,
                             const ContentReader& keep = {});

// Called between taking a file's metadata and reading it, with its relative name, by every
// read of every snapshot; for tests that change a file while it is being read. Set it only
// while no snapshot runs.
void set_mid_read_hook(std::function<void(std::string_view relative)> hook);

// How files are read: see `TakeOptions::settle` and `TakeOptions::keep`.
struct ReadMode {
    bool settle = false;
    ContentReader keep;
};

// Hashes every entry of `snapshot` not taken from the stat cache (its root is open as
// `root_fd`) on `workers` threads (at least one is started). Failures, in this order of
// precedence: a thread that could not be started, a worker that ended
// abnormally, a worker still owning the shared state, a failure state left unusable by a
// failure inside its lock, and finally the first failed file in recording order.
// `progress` hears of every file hashed, from the workers.
Status hash_entries(Snapshot& snapshot, int root_fd, std::size_t workers, const PoolHooks& hooks = default_pool_hooks(),
                    base::Progress* progress = nullptr, const ReadMode& mode = {});

}  // namespace tarnwick::snapshot
