#include "ipc/daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <list>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "ipc/daemon_answer_sink.hpp"
#include "ipc/daemon_connection.hpp"
#include "ipc/daemon_envelope.hpp"
#include "ipc/daemon_signals.hpp"
#include "ipc/daemon_startup.hpp"

namespace tarnwick::ipc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Answers already queued for clients when the daemon stops get this long to leave.
constexpr auto final_flush_time = std::chrono::seconds(1);

timespec to_timespec(nanoseconds span) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}

// One thread serves every open connection through poll(): each connection is answered
// one request at a time and in order, and connections take turns, one request each, so
// that no client (one that stalls mid-line, one that never reads its answers, one that
// floods requests) holds up another.
class Server {
public:
    Server(const DaemonStart& start, int stop_fd) : start_(start), stop_fd_(stop_fd) {}

    // Serves until shutdown, a stop signal or the idle time-out (success), or until a
    // failure that stops the daemon.
    Status run();

    // Gives answers still queued a last, bounded chance to reach their clients.
    void flush_remaining();

private:
    // close: this connection alone is ended; the daemon serves on.
    enum class Step { go_on, stop, close };

    Status accept_pending();
    Result<Step> serve(DaemonConnection& connection, short revents);
    Result<Step> answer(DaemonConnection& connection);

    const DaemonStart& start_;
    const int stop_fd_;
    std::list<DaemonConnection> connections_;
    std::vector<pollfd> fds_;
};

Status Server::run() {
    // The idle clock runs only while no connection is open.
    Clock::time_point idle_since = Clock::now();
    for (;;) {
        bool runnable = false;
        fds_.clear();
        fds_.push_back({stop_fd_, POLLIN, 0});
        fds_.push_back({start_.listener.get(), POLLIN, 0});
        for (const auto& connection : connections_) {
            const short events = connection.wanted_events();
            runnable = runnable || events == 0;
            fds_.push_back({connection.fd(), events, 0});
        }

        timespec wait{};
        const timespec* timeout = nullptr;
        if (runnable) {
            timeout = &wait;
        } else if (connections_.empty()) {
            const nanoseconds idle = Clock::now() - idle_since;
            if (idle >= start_.idle_timeout) return {};
            wait = to_timespec(start_.idle_timeout - idle);
            timeout = &wait;
        }
        if (::ppoll(fds_.data(), fds_.size(), timeout, nullptr) < 0 && errno != EINTR) {
            // poll() fails only for faults of its arguments or a lack of memory.
            return fail("daemon socket accept failed: " + base::last_os_error());
        }
        if (fds_[0].revents != 0) return {};

        // Connections accepted now are polled from the next round on.
        const std::size_t polled = connections_.size();
        if (fds_[1].revents != 0) {
            if (auto accepted = accept_pending(); !accepted) return accepted;
        }
        auto it = connections_.begin();
        for (std::size_t i = 0; i < polled; ++i) {
            auto step = serve(*it, fds_[2 + i].revents);
            if (!step) return fail(step.error());
            if (*step == Step::stop) return {};
            if (*step == Step::close || it->finished()) {
                it = connections_.erase(it);
                if (connections_.empty()) idle_since = Clock::now();
            } else {
                ++it;
            }
        }
    }
}

Status Server::accept_pending() {
    for (;;) {
        const int fd = ::accept4(start_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            connections_.emplace_back(base::UniqueFd(fd));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return fail("daemon socket accept failed: " + base::last_os_error());
    }
}

Result<Server::Step> Server::serve(DaemonConnection& connection, short revents) {
    if (connection.sending()) {
        if (revents == 0) return Step::go_on;
        if (auto sent = connection.flush(); !sent) return fail("daemon stream write failed: " + sent.error());
        if (connection.sending()) return Step::go_on;
    }
    if (!connection.has_line() && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (auto read = connection.receive(); !read) return fail("daemon stream read failed: " + read.error());
    }
    return connection.has_line() ? answer(connection) : Step::go_on;
}

Result<Server::Step> Server::answer(DaemonConnection& connection) {
    std::string line = connection.take_line();
    if (!base::is_valid_utf8(line)) return fail("daemon stream read failed: stream did not contain valid UTF-8");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return Step::go_on;

    DaemonAnswerSink sink(connection, stop_fd_);
    const WrittenLine reply = write_answer_line(start_.root, line, sink);
    if (!reply.written) {
        // A line written in pieces that could not go out whole (its client stopped reading
        // or went away, or the listing failed part-way) ends that client's connection alone,
        // which tells it the line is incomplete.
        if (reply.streamed) return Step::close;
        return fail("daemon stream write failed: " + reply.written.error());
    }
    return reply.shutdown ? Step::stop : Step::go_on;
}

void Server::flush_remaining() {
    const auto deadline = Clock::now() + final_flush_time;
    for (;;) {
        fds_.clear();
        for (auto& connection : connections_) {
            if (connection.sending()) fds_.push_back({connection.fd(), POLLOUT, 0});
        }
        const auto now = Clock::now();
        if (fds_.empty() || now >= deadline) return;
        const timespec wait = to_timespec(deadline - now);
        if (::ppoll(fds_.data(), fds_.size(), &wait, nullptr) < 0 && errno != EINTR) return;
        for (auto it = connections_.begin(); it != connections_.end();) {
            // A client gone by now cannot be told anything more.
            if (it->sending() && !it->flush()) {
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

Status serve_root(const std::string& root) {
    auto signals = StopSignals::watch();
    if (!signals) return fail("daemon signal setup failed: " + signals.error());
    auto start = start_daemon(root);
    if (!start) return fail(start.error());
    Server server(*start, signals->fd());
    Status outcome = server.run();
    server.flush_remaining();
    return outcome;
}

}  // namespace

Status run_daemon(const std::string& root) {
    // Nothing may escape the serving loop without the artifacts being removed on the way;
    // the likely case is running out of memory for a client's line.
    try {
        return serve_root(root);
    } catch (const std::exception& e) {
        return fail(std::string("daemon stopped on an internal failure: ") + e.what());
    } catch (...) {
        return fail("daemon stopped on an internal failure");
    }
}

}  // namespace tarnwick::ipc
