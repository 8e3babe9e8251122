#include "ipc/daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <exception>
#include <list>
#include <optional>
#include <string>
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
// Out of descriptors or memory for one more connection: the listener rests this long, and
// the connections already open are served meanwhile, some of which will end.
constexpr auto accept_rest_time = std::chrono::milliseconds(50);

std::string refusal(const std::string& message) {
    return serialize_response(DaemonResponseEnvelope{"", DaemonError{"INVALID_DAEMON_JSON", message}}) + "\n";
}

timespec to_timespec(nanoseconds span) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}

// One thread serves every open connection through poll(): each connection is answered
// one request at a time and in order, and connections take turns, one request each, so
// that no client (one that stalls mid-line, one that never reads its answers, one that
// floods requests) holds up another. What goes wrong on one connection (a failed read or
// write, a peer gone, a line that is not UTF-8 or is too long) ends that connection and
// nothing else; only failures of the daemon's own listening socket stop it.
class Server {
public:
    Server(const DaemonStart& start, int stop_fd) : start_(start), stop_fd_(stop_fd) {}

    // Serves until shutdown, a stop signal or the idle time-out (success), or until a
    // failure that stops the daemon.
    Status run();

    // Gives answers still queued a last, bounded chance to reach their clients.
    void flush_remaining();

private:
    enum class Step { go_on, stop };

    Status accept_pending();
    Step serve(DaemonConnection& connection, short revents);
    Step answer(DaemonConnection& connection);
    static void keep_closing(DaemonConnection& connection, short revents);

    const DaemonStart& start_;
    const int stop_fd_;
    std::list<DaemonConnection> connections_;
    std::vector<pollfd> fds_;
    std::optional<Clock::time_point> accept_resumes_;
};

Status Server::run() {
    // The idle clock runs only while no connection is open.
    Clock::time_point idle_since = Clock::now();
    for (;;) {
        bool runnable = false;
        fds_.clear();
        fds_.push_back({stop_fd_, POLLIN, 0});
        if (accept_resumes_ && Clock::now() >= *accept_resumes_) accept_resumes_.reset();
        // A negative descriptor is left out of the poll while the listener rests.
        fds_.push_back({accept_resumes_ ? -1 : start_.listener.get(), POLLIN, 0});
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
        if (accept_resumes_ && !runnable) {
            const nanoseconds rest = std::max<nanoseconds>(*accept_resumes_ - Clock::now(), nanoseconds(0));
            if (timeout == nullptr || rest < nanoseconds(wait.tv_sec * 1000000000LL + wait.tv_nsec)) {
                wait = to_timespec(rest);
                timeout = &wait;
            }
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
            if (serve(*it, fds_[2 + i].revents) == Step::stop) return {};
            if (it->finished()) {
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
        switch (errno) {
            case EINTR:
            // A client that gave up while waiting in the listen queue.
            case ECONNABORTED:
            case EPROTO:
                continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return {};
            // Limits of the moment: the pending clients wait in the queue meanwhile.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                accept_resumes_ = Clock::now() + accept_rest_time;
                return {};
            default: return fail("daemon socket accept failed: " + base::last_os_error());
        }
    }
}

// Sends what a closing connection still owes and throws away what its client still sends.
void Server::keep_closing(DaemonConnection& connection, short revents) {
    if (connection.sending() && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
        if (!connection.flush()) return connection.abandon();
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!connection.receive()) return connection.abandon();
    }
}

Server::Step Server::serve(DaemonConnection& connection, short revents) {
    if ((revents & POLLNVAL) != 0) {
        connection.abandon();
        return Step::go_on;
    }
    if (connection.closing()) {
        keep_closing(connection, revents);
        return Step::go_on;
    }
    if (connection.sending()) {
        if (revents == 0) return Step::go_on;
        if (!connection.flush()) {
            connection.abandon();
            return Step::go_on;
        }
        if (connection.sending()) return Step::go_on;
    }
    if (!connection.has_line() && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!connection.receive()) {
            connection.abandon();
            return Step::go_on;
        }
    }
    if (connection.overlong()) {
        (void)connection.close_after(refusal("daemon stream read failed: request line is longer than " +
                                             std::to_string(max_request_bytes) + " bytes"));
        return Step::go_on;
    }
    return connection.has_line() ? answer(connection) : Step::go_on;
}

Server::Step Server::answer(DaemonConnection& connection) {
    std::string line = connection.take_line();
    if (!base::is_valid_utf8(line)) {
        (void)connection.close_after(refusal("daemon stream read failed: stream did not contain valid UTF-8"));
        return Step::go_on;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return Step::go_on;

    DaemonAnswerSink sink(connection, stop_fd_);
    const WrittenLine reply = write_answer_line(start_.root, line, sink);
    // A line that could not go out whole (its client went away or stopped reading, or the
    // listing failed part-way) ends that client's connection alone, which also tells it a
    // line written in pieces is incomplete. A shutdown the client asked for still happens.
    if (!reply.written) connection.abandon();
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
