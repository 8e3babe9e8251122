#include "base/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/os_error.hpp"

namespace tarnwick::base {
namespace {

// True when the entry at `path` was last modified strictly more than `age` ago.
bool older_than(const std::filesystem::path& path, std::chrono::seconds age) {
    struct stat st {};
    // The entry itself: a link left at the lock path ages like a file.
    if (::lstat(path.c_str(), &st) != 0) return false;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t limit = age.count();
    const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // Whole seconds decide unless they are within one of the limit.
    if (seconds > limit + 1) return true;
    if (seconds < limit - 1) return false;
    const std::int64_t nanos = (seconds - limit) * 1000000000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    return nanos > 0;
}

// Who holds the lock now, as far as the lock file tells: a lock file made again by the
// next holder is a new inode or carries a new modification time.
struct Holder {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;

    static Holder of(const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {};
        return {true, st.st_dev, st.st_ino,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const Holder&) const = default;
};

}  // namespace

LockGuard::~LockGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

Result<LockGuard> acquire_lock(const std::filesystem::path& lock_path, std::string_view timeout_message,
                               const LockTiming& timing) {
    // The wait is bounded by how long one holder keeps the lock, not by how long this
    // waiter has been waiting: among many busy waiters on a slow machine, one that keeps
    // losing the race while others get through is not stuck, and giving up then would fail
    // a request that a moment's patience serves.
    auto deadline = std::chrono::steady_clock::now() + timing.wait;
    Holder seen;
    for (;;) {
        const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Holding the file is the lock; its descriptor is of no further use.
            ::close(fd);
            return LockGuard(lock_path);
        }
        const int err = errno;
        if (err != EEXIST) return fail(os_error_text(err));
        const auto now = std::chrono::steady_clock::now();
        if (const Holder holder = Holder::of(lock_path); !(holder == seen)) {
            seen = holder;
            deadline = now + timing.wait;
        } else if (now >= deadline) {
            return fail(std::string(timeout_message));
        }
        if (older_than(lock_path, timing.stale_after)) ::unlink(lock_path.c_str());
        std::this_thread::sleep_for(timing.poll);
    }
}

}  // namespace tarnwick::base
