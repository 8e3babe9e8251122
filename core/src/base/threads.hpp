// Spreading one piece of work over a few threads, for loops that take their items from a
// shared counter: the calling thread works too, so the work is done even when no helper
// thread can be started.
//
// Thread safety: `work` runs on several threads at once and must be safe for that; it must
// not throw (an exception leaving a helper thread ends the process).
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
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

}  // namespace tarnwick::base
