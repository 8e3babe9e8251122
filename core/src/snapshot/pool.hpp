// The hashing half of the snapshot: a fixed number of worker threads take files from one
// first-in-first-out queue (under its own mutex) and append each file's record, or its
// failure, to one result list (under a second mutex); a worker never holds both locks.
// A failed file does not stop a worker: every queued file is hashed. All started threads
// are joined before `hash_jobs` returns, whatever went wrong, so nothing outlives the call.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/result.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::snapshot {

// One file queued for hashing.
struct SnapshotJob {
    std::string path;           // root followed by the walked names, raw bytes
    std::string relative_path;  // `/`-separated, NFC
};

using JobQueue = std::deque<SnapshotJob>;

// How a worker thread is started and how one file is hashed through a worker's buffer.
// Tests replace them to make thread start-up or hashing fail on purpose.
struct PoolHooks {
    std::function<std::thread(std::function<void()>)> start_thread;
    std::function<Result<base::FileDigest>(const std::filesystem::path&, unsigned char*, std::size_t)> hash_file;
};

PoolHooks default_pool_hooks();

// Hashes every job on `workers` threads (at least one is started) and returns the records
// in the order they were recorded. Failures, in this order of precedence: a thread that
// could not be started, a worker that ended abnormally, a worker still owning the shared
// state, a result list left unusable by a failure inside its lock, and finally the first
// failed file in recording order. `progress` hears of every file hashed, from the workers.
Result<std::vector<SnapshotFile>> hash_jobs(JobQueue jobs, std::size_t workers,
                                            const PoolHooks& hooks = default_pool_hooks(),
                                            base::Progress* progress = nullptr);

}  // namespace tarnwick::snapshot
