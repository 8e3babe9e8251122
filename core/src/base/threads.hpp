// Spreading one piece of work over a few threads, for loops that take their items from a
// shared counter: the calling thread works too, so the work is done even when no helper
// thread can be started. The one loop over numbered jobs that keeps the first failure, the
// one count of workers, and one task run beside the calling thread's own work.
//
// Thread safety: `work` runs on several threads at once and must be safe for that; it must
// not throw (an exception leaving a helper thread ends the process). A task run beside
// must share nothing with what the calling thread does until `wait` has returned.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::base {

// The processors this process may run on (its affinity mask), at most `cap` and at least 1.
std::size_t worker_count(std::size_t cap);

// Runs `work` on the calling thread and on up to `workers - 1` helper threads, and returns
// once every run has returned. A helper that cannot be started leaves its share to the
// others.
template <typename Work>
void run_on_threads(std::size_t workers, Work& work) {
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < workers; ++i) {
        try {
            pool.emplace_back([&work] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; the calling thread works through the rest
        }
    }
    work();
    for (auto& thread : pool) thread.join();
}

// Runs `job(state, i)` for every `i` below `count`, on the calling thread and up to
// `workers - 1` helpers (no more than there are chunks). Each thread has a `State` of its
// own, made by `State{}`, for what its jobs may reuse. Indices are handed out in ascending
// chunks of `chunk`; once a job fails no new job starts, and the failure returned is that
// of the lowest index that failed, so a caller reports the first of its items that failed
// among those tried; `failed_index`, when given, learns that index. `job` runs on several
// threads at once.
template <typename State, typename Job>
Status run_jobs(std::size_t count, std::size_t workers, std::size_t chunk, Job&& job,
                std::size_t* failed_index = nullptr) {
    if (count == 0) return {};
    chunk = std::max<std::size_t>(chunk, 1);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::size_t failed_at = count;
    Status failure;
    auto work = [&] {
        State state{};
        for (;;) {
            const std::size_t from = next.fetch_add(chunk);
            if (from >= count) return;
            for (std::size_t i = from; i < std::min(count, from + chunk); ++i) {
                if (failed) return;
                Status done = job(state, i);
                if (done) continue;
                std::lock_guard lock(failure_mutex);
                failed = true;
                if (i < failed_at) {
                    failed_at = i;
                    failure = std::move(done);
                }
                return;
            }
        }
    };
    run_on_threads(std::clamp<std::size_t>(workers, 1, (count + chunk - 1) / chunk), work);
    if (failed_index != nullptr && failed_at < count) *failed_index = failed_at;
    return failure;
}

// Runs `task` on a helper thread while the caller goes on; `wait` (or the destructor)
// returns once it has run. When no thread can be started, `wait` runs it on the calling
// thread instead.
template <typename Task>
class RunBeside {
public:
    explicit RunBeside(Task task) : task_(std::move(task)) {
        try {
            thread_ = std::thread([this] { task_(); });
        } catch (const std::system_error&) {
            // runs in `wait`
        }
    }
    ~RunBeside() { wait(); }
    RunBeside(const RunBeside&) = delete;
    RunBeside& operator=(const RunBeside&) = delete;

    void wait() {
        if (done_) return;
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        } else {
            task_();
        }
    }

private:
    Task task_;
    std::thread thread_;
    bool done_ = false;
};

}  // namespace tarnwick::base
