// Spreading one piece of work over a few threads, for loops that take their items from a
// shared counter: the calling thread works too, so the work is done even when no helper
// thread can be started. And one task run beside the calling thread's own work.
//
// Thread safety: `work` runs on several threads at once and must be safe for that; it must
// not throw (an exception leaving a helper thread ends the process). A task run beside
// must share nothing with what the calling thread does until `wait` has returned.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::base {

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
