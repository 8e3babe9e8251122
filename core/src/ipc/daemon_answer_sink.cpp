/*
 * Holds back each piece of an answer until the connection has less than a window queued, polling
 * the socket for room and the stop descriptor for a stop, then queues the piece and sends what the
 * socket takes now.
 */
#include "ipc/daemon_answer_sink.hpp"

#include <poll.h>

#include <cerrno>
#include <string>

#include "base/os_error.hpp"

namespace tarnwick::ipc {

Status DaemonAnswerSink::write(std::string_view bytes) {
    if (auto room = wait_for_room(); !room) return room;
    return connection_.send(std::string(bytes));
}

Status DaemonAnswerSink::wait_for_room() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + stall_limit_;
    // Example: with a 256 KiB window and 300 KiB queued, flushes repeat until the queue drops
    // under 256 KiB or the deadline passes.
    while (connection_.queued() >= window_bytes_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return fail("client did not read its answer for " + std::to_string(stall_limit_.count()) + " ms");
        }
        pollfd fds[2] = {{connection_.fd(), POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        // Without a stop descriptor only the socket is polled.
        const int ready = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(base::last_os_error());
        }
        if (stop_fd_ >= 0 && fds[1].revents != 0) return fail("daemon stopping");
        // An error or hang-up surfaces as the send's own failure.
        if (fds[0].revents != 0) {
            if (auto sent = connection_.flush(); !sent) return sent;
        }
    }
    return {};
}

}  // namespace tarnwick::ipc
