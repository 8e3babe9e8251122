// Ways for a test to know that another party has reached a lock wait, so that it releases
// the lock only then, however slow the machine: a catalogue connection's wait for
// SQLite's write lock, and a process polling a lock file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>

#include "base/sqlite.hpp"

namespace tarnwick::test {

// Replaces `db`'s busy time-out with a handler that waits as a time-out would (retrying
// for up to `limit`) and, the first time it is asked, makes `waiting()` ready: the
// connection has found the lock taken and is waiting for it. The object must outlive
// every use of the connection while it is installed; the handler is removed again when
// it goes away. Code that sets its own busy time-out on the connection replaces it.
class SqliteLockWait {
public:
    explicit SqliteLockWait(base::sqlite::Connection& db, std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~SqliteLockWait();
    SqliteLockWait(const SqliteLockWait&) = delete;
    SqliteLockWait& operator=(const SqliteLockWait&) = delete;

    // Blocks until the connection waits for the lock; false when `limit` passed first.
    bool wait_until_waiting(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    static int on_busy(void* self, int attempts);

    base::sqlite::Connection& db_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point first_{};
    std::promise<void> reached_;
    std::future<void> waiting_;
};

// Blocks until process or thread `pid` sleeps in a timed wait (the poll interval of a lock
// file's waiter, which it only enters after finding the lock taken), or until `limit`
// passes; true in the first case. Linux only: reads /proc/<pid>/syscall, which tells a
// process's own children's state. The caller must know that the awaited wait is the
// first timed sleep the process makes.
bool wait_until_sleeping(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarnwick::test
