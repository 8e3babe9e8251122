#include "support/wait_events.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>

#include "base/fs.hpp"

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

base::UniqueFd open_pidfd(pid_t pid) { return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// What is left of the wait, for ppoll.
timespec remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

// Polls `entries` until one is ready or the deadline passes, through interruptions; the
// number ready, 0 at the deadline, -1 on an error.
int poll_until(pollfd* entries, nfds_t count, Clock::time_point deadline) {
    for (;;) {
        const timespec left = remaining(deadline);
        const int ready = ::ppoll(entries, count, &left, nullptr);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

constexpr std::uint32_t kChanges =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// The nearest ancestor of `path` (itself excluded) that exists now.
std::filesystem::path existing_ancestor(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    std::error_code ec;
    while (!dir.empty() && dir != dir.root_path() && !std::filesystem::is_directory(dir, ec)) dir = dir.parent_path();
    return dir.empty() ? std::filesystem::path("/") : dir;
}

}  // namespace

bool wait_for_exit(pid_t pid, std::chrono::microseconds limit) {
    const base::UniqueFd fd = open_pidfd(pid);
    if (!fd.valid()) return false;
    pollfd entry{fd.get(), POLLIN, 0};
    return poll_until(&entry, 1, Clock::now() + limit) > 0;
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::microseconds limit, pid_t watched) {
    const auto deadline = Clock::now() + limit;
    base::UniqueFd process;
    if (watched != 0) process = open_pidfd(watched);
    std::error_code ec;
    for (;;) {
        if (std::filesystem::exists(path, ec)) return true;
        // Each round watches the nearest directory that exists; any change there (the next
        // directory down made, or the file itself) starts the next round.
        const base::UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!events.valid()) return false;
        const auto dir = existing_ancestor(path);
        if (::inotify_add_watch(events.get(), dir.c_str(), kChanges) < 0) {
            return false;
        }
        // Made between the first look and the watch.
        if (std::filesystem::exists(path, ec)) return true;
        pollfd entries[2] = {{events.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        const int ready = poll_until(entries, process.valid() ? 2 : 1, deadline);
        if (ready <= 0) return std::filesystem::exists(path, ec);
        if (process.valid() && (entries[1].revents & POLLIN) != 0) return std::filesystem::exists(path, ec);
    }
}

ChangeWatch::ChangeWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    std::error_code ec;
    const auto watched = std::filesystem::is_directory(dir, ec) ? dir : existing_ancestor(dir);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, watched.c_str(), kChanges) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ChangeWatch::~ChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void ChangeWatch::wait(std::chrono::microseconds limit, pid_t watched) {
    // Without inotify, a short pause stands in for the event.
    if (fd_ < 0) limit = std::min<std::chrono::microseconds>(limit, std::chrono::milliseconds(10));
    const auto deadline = Clock::now() + limit;
    base::UniqueFd process;
    if (watched != 0) process = open_pidfd(watched);
    pollfd entries[2] = {{fd_, POLLIN, 0}, {process.get(), POLLIN, 0}};
    (void)poll_until(entries, process.valid() ? 2 : 1, deadline);
}

}  // namespace tarnwick::test
