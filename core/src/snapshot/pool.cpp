#include "snapshot/pool.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/os_error.hpp"

namespace tarnwick::snapshot {
namespace {

constexpr const char* kCannotStart = "snapshot worker could not start";
constexpr const char* kEndedAbnormally = "snapshot worker ended abnormally";
constexpr const char* kStillHolds = "snapshot worker still holds results";
constexpr const char* kLockFailed = "snapshot worker result lock failed";

// What the caller and every worker own together.
struct Shared {
    std::mutex queue_mutex;
    JobQueue jobs;

    std::mutex results_mutex;
    std::vector<SnapshotFile> files;     // in recording order
    std::optional<std::string> failure;  // the first failure recorded; later ones add nothing

    // A worker that failed while taking or holding the result lock, after which the list
    // can no longer be trusted, or anywhere else.
    std::atomic<bool> results_broken{false};
    std::atomic<bool> ended_abnormally{false};
};

// Exceptions (an allocation failure, a mutex error) must not leave the thread: that would
// end the process. They end this worker and are reported once all workers are joined.
void run_worker(const std::shared_ptr<Shared>& shared, const PoolHooks& hooks, base::Progress* progress) noexcept {
    bool at_results = false;
    try {
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(base::kStreamBuffer);
        for (;;) {
            SnapshotJob job;
            {
                std::lock_guard lock(shared->queue_mutex);
                if (shared->jobs.empty()) return;
                job = std::move(shared->jobs.front());
                shared->jobs.pop_front();
            }
            std::filesystem::path path(std::move(job.path));
            auto digest = hooks.hash_file(path, buffer.get(), base::kStreamBuffer);
            std::optional<SnapshotFile> record;
            if (digest) {
                base::progress_file(progress, digest->size);
                record.emplace(SnapshotFile{std::move(job.relative_path), std::move(path), digest->size,
                                            std::move(digest->hash)});
            }
            at_results = true;
            {
                std::lock_guard lock(shared->results_mutex);
                if (record) {
                    shared->files.push_back(std::move(*record));
                } else if (!shared->failure) {
                    shared->failure = std::move(digest.error());
                }
            }
            at_results = false;
        }
    } catch (...) {
        (at_results ? shared->results_broken : shared->ended_abnormally).store(true);
    }
}

}  // namespace

PoolHooks default_pool_hooks() {
    return {
        [](std::function<void()> body) { return std::thread(std::move(body)); },
        [](const std::filesystem::path& path, unsigned char* buffer, std::size_t size) {
            return base::blake3_file(path, buffer, size);
        },
    };
}

Result<std::vector<SnapshotFile>> hash_jobs(JobQueue jobs, std::size_t workers, const PoolHooks& hooks,
                                            base::Progress* progress) {
    auto shared = std::make_shared<Shared>();
    // Room for every record up front: appending under the lock then never reallocates.
    shared->files.reserve(jobs.size());
    shared->jobs = std::move(jobs);

    if (workers == 0) workers = 1;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::optional<std::string> start_failure;
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads.push_back(hooks.start_thread([shared, &hooks, progress] { run_worker(shared, hooks, progress); }));
        } catch (const std::system_error& error) {
            start_failure = std::string(kCannotStart) + ": " + base::os_error_text(error.code().value());
            break;
        } catch (...) {
            start_failure = kCannotStart;
            break;
        }
    }
    if (start_failure) {
        // The snapshot has failed already; the running workers need not hash the rest.
        std::lock_guard lock(shared->queue_mutex);
        shared->jobs.clear();
    }
    for (auto& thread : threads) thread.join();

    if (start_failure) return fail(std::move(*start_failure));
    if (shared->ended_abnormally) return fail(kEndedAbnormally);
    // A finished std::thread has destroyed its copy of the worker body before join returns.
    if (shared.use_count() != 1) return fail(kStillHolds);
    if (shared->results_broken) return fail(kLockFailed);
    if (shared->failure) return fail(std::move(*shared->failure));
    return std::move(shared->files);
}

}  // namespace tarnwick::snapshot
