#include "support/lock_wait.hpp"

#include <sqlite3.h>
#include <sys/syscall.h>

#include <fstream>
#include <string>
#include <thread>

namespace tarnwick::test {

SqliteLockWait::SqliteLockWait(base::sqlite::Connection& db, std::chrono::milliseconds limit)
    : db_(db), limit_(limit), waiting_(reached_.get_future()) {
    sqlite3_busy_handler(db_.get(), &SqliteLockWait::on_busy, this);
}

SqliteLockWait::~SqliteLockWait() { sqlite3_busy_handler(db_.get(), nullptr, nullptr); }

int SqliteLockWait::on_busy(void* self, int attempts) {
    auto* wait = static_cast<SqliteLockWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
        wait->first_ = now;
        // Each statement's wait starts again at 0; only the first one is news.
        try {
            wait->reached_.set_value();
        } catch (const std::future_error&) {}
    }
    if (now - wait->first_ >= wait->limit_) return 0;
    // The waiting party's own back-off, as SQLite's time-out does it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

bool SqliteLockWait::wait_until_waiting(std::chrono::milliseconds limit) {
    return waiting_.wait_for(limit) == std::future_status::ready;
}

bool wait_until_sleeping(pid_t pid, std::chrono::milliseconds limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // No event tells that another process went to sleep; its state is polled instead,
    // with a deadline far beyond any machine's slowness.
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string first;
        if (!(in >> first)) return false;  // gone, or the kernel does not tell
        // "running", or the number of the call it is blocked in.
        if (first == std::to_string(SYS_nanosleep) || first == std::to_string(SYS_clock_nanosleep)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace tarnwick::test
