// Runs a piece of a test in a forked child, for what must not touch the test process
// itself: resource limits, dropped privileges, many processes at once. Fork before the
// test creates threads.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>

namespace tarnwick::test {

// Forks, runs `body` in the child and returns its result as the child's exit status
// (0..255), or -1 when the child died otherwise.
int run_in_child(const std::function<int()>& body);

// The same in two steps, for a test that acts while the child runs.
pid_t start_child(const std::function<int()>& body);
int wait_child(pid_t pid);

// The id of a process that has ended and been waited for: no process has it now (until
// the system hands it out again, which takes a while).
pid_t ended_process();

// Forks one child per index 0..count-1, all started before any is waited for; returns
// how many exited with status 0.
int run_children(int count, const std::function<int(int)>& body);

// In a child: writes past `bytes` in any file fail with "File too large" instead of
// killing the process.
void limit_file_size(rlim_t bytes);

}  // namespace tarnwick::test
