/*
 * Forks children that run a test body and reports their exit statuses. spawn makes every child,
 * and wait_status turns a waited-for child into its exit code, or -1 when it ended by a signal.
 * The public calls combine these two: at once, in two steps, many at a time, or just to get the id
 * of a process that is gone.
 */
#include "support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tarnwick::test {
namespace {

pid_t spawn(const std::function<int()>& body) {
    // Without the flush, output still buffered in the parent would be copied into the child and
    // written by both.
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // An exception leaves 255 as the status; _exit skips atexit handlers and static
        // destructors that belong to the parent.
        int status = 255;
        try {
            status = body();
        } catch (...) {}
        ::_exit(status);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_in_child(const std::function<int()>& body) { return wait_status(spawn(body)); }

pid_t start_child(const std::function<int()>& body) { return spawn(body); }

int wait_child(pid_t pid) { return wait_status(pid); }

pid_t ended_process() {
    const pid_t child = spawn([] { return 0; });
    (void)wait_status(child);
    return child;
}

int run_children(int count, const std::function<int(int)>& body) {
    std::vector<pid_t> pids;
    // Every child is forked before any wait, so the bodies run at the same time.
    for (int i = 0; i < count; ++i) pids.push_back(spawn([&body, i] { return body(i); }));
    int ok = 0;
    for (pid_t pid : pids) ok += wait_status(pid) == 0 ? 1 : 0;
    return ok;
}

void limit_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Both soft and hard limits are set, so the child cannot raise the limit again.
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace tarnwick::test
