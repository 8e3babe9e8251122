// Waiting for what another process does, woken by the kernel rather than by polling: a
// path coming into being (inotify on its nearest existing ancestor) and a child process
// ending (a pidfd). Every wait has a limit, meant to be generous: it only bounds a test
// whose awaited event never comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace tarnwick::test {

// Blocks until process `pid` (a child of this one, not yet waited for) has ended; false
// when `limit` passed first. The child is left for waitpid to reap.
bool wait_for_exit(pid_t pid, std::chrono::microseconds limit);

// Blocks until `path` exists (made in place or renamed there, its directories included);
// false when `limit` passed first or, with `watched` not 0, process `watched` ended first.
bool wait_for_path(const std::filesystem::path& path, std::chrono::microseconds limit, pid_t watched = 0);

// Watches a directory (or, while it is missing, its nearest existing ancestor) from its
// construction on, so that a change made after a look at the directory cannot be missed:
// make the watch, look, and wait only when what was looked for is not there yet.
class ChangeWatch {
public:
    explicit ChangeWatch(const std::filesystem::path& dir);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Blocks until an entry of the watched directory is made, renamed, written and closed
    // or removed since the construction, `limit` passes, or process `watched` (when not 0)
    // ends.
    void wait(std::chrono::microseconds limit, pid_t watched = 0);

private:
    int fd_ = -1;
};

}  // namespace tarnwick::test
