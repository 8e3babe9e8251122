#include "ipc/daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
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
// How often the daemon makes sure its socket file and lock file are still its own: two
// stat() calls, cheap enough to make every second.
constexpr auto artifact_check_interval = std::chrono::seconds(1);

std::string refusal(const std::string& message) {
    return serialize_response(DaemonResponseEnvelope{"", DaemonError{"INVALID_DAEMON_JSON", message}}) + "\n";
}

timespec to_timespec(nanoseconds span) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}

// One thread serves every open connection through poll(), and nothing it does waits for a
// client: each connection is answered one request at a time and in order, and connections
// take turns, one request or one piece of a long answer each, so that no client (one that
// stalls mid-line, one that never reads its answers, one that floods requests, one that
// stops reading a long listing) holds up another. What goes wrong on one connection (a
// failed read or write, a peer gone, a line that is not UTF-8 or is too long, a listing
// its client stopped taking) ends that connection and nothing else; only failures of the
// daemon's own listening socket, or the loss of its socket file or lock, stop it.
class Server {
public:
    Server(DaemonStart& start, int stop_fd, AutoCheckpoints* automatic)
        : start_(start), stop_fd_(stop_fd), automatic_(automatic) {
        if (automatic_ != nullptr) {
            dispatch_ = [automatic](EngineRequest request) { return automatic->answer(std::move(request)); };
        }
    }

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

    DaemonStart& start_;
    const int stop_fd_;
    AutoCheckpoints* const automatic_;  // null: not watching
    Dispatch dispatch_;
    std::list<DaemonConnection> connections_;
    std::vector<pollfd> fds_;
    std::optional<Clock::time_point> accept_resumes_;
};

Status Server::run() {
    // The idle clock runs only while no connection is open.
    Clock::time_point idle_since = Clock::now();
    Clock::time_point next_check = idle_since + artifact_check_interval;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= next_check) {
            if (auto kept = keep_artifacts(start_, [this] { return accept_pending(); }); !kept) return kept;
            next_check = now + artifact_check_interval;
        }
        // The longest the poll may sleep; none while some connection can go on at once.
        nanoseconds wait = next_check - now;
        const auto wake_by = [&](nanoseconds left) { wait = std::clamp(left, nanoseconds(0), wait); };

        fds_.clear();
        fds_.push_back({stop_fd_, POLLIN, 0});
        if (accept_resumes_ && now >= *accept_resumes_) accept_resumes_.reset();
        // A negative descriptor is left out of the poll while the listener rests.
        fds_.push_back({accept_resumes_ ? -1 : start_.listener.get(), POLLIN, 0});
        if (accept_resumes_) wake_by(*accept_resumes_ - now);
        for (const auto& connection : connections_) {
            const short events = connection.wanted_events();
            if (events == 0) wake_by(nanoseconds(0));
            if (const auto stall = connection.stall_deadline()) wake_by(*stall - now);
            fds_.push_back({connection.fd(), events, 0});
        }
        std::size_t watch_index = 0;
        if (automatic_ != nullptr) {
            watch_index = fds_.size();
            fds_.push_back({automatic_->fd(), POLLIN, 0});
            if (const auto due = automatic_->due()) wake_by(*due - now);
        } else if (connections_.empty()) {
            // A watching daemon stays for as long as it is left on.
            const nanoseconds idle = now - idle_since;
            if (idle >= start_.idle_timeout) return {};
            wake_by(start_.idle_timeout - idle);
        }

        const timespec timeout = to_timespec(wait);
        if (::ppoll(fds_.data(), fds_.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            // poll() fails only for faults of its arguments or a lack of memory.
            return fail("daemon socket accept failed: " + base::last_os_error());
        }
        if (fds_[0].revents != 0) return {};
        if (automatic_ != nullptr) {
            if (fds_[watch_index].revents != 0) automatic_->heard(Clock::now());
            // Runs to its end on this thread: a stop signal meanwhile is taken after it.
            automatic_->run_if_due(Clock::now());
        }

        // Connections accepted now are polled from the next round on.
        const std::size_t polled = connections_.size();
        if (fds_[1].revents != 0) {
            if (auto accepted = accept_pending(); !accepted) return accepted;
        }
        now = Clock::now();
        auto it = connections_.begin();
        for (std::size_t i = 0; i < polled; ++i) {
            if (serve(*it, fds_[2 + i].revents) == Step::stop) return {};
            // A client that took nothing of a listing for the whole stall limit is given
            // up on, which also ends the listing's read of the catalogue.
            if (it->stalled(now)) it->abandon();
            if (it->finished()) {
                it = connections_.erase(it);
                if (connections_.empty()) idle_since = Clock::now();
            } else {
                ++it;
            }
        }
        // Answers given this round are on their way; what is left to do for them is done
        // before the next request is read.
        if (automatic_ != nullptr) automatic_->settle();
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
            case EPROTO: continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return {};
            // Limits of the moment: the pending clients wait in the queue meanwhile.
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: accept_resumes_ = Clock::now() + accept_rest_time; return {};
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
        // Waiting for its client to make room, and none was made.
        if (revents == 0 && connection.wanted_events() != 0) return Step::go_on;
        // A failure here is the client's (gone, or its socket failed) or the listing's
        // (failed part-way): either way the line cannot be finished, and ending the
        // connection tells the client that a line written in pieces is incomplete.
        if (!connection.pump()) {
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

    PreparedLine reply = prepare_answer_line(start_.root, line, dispatch_);
    // A long answer is produced piece by piece in the rounds that follow, as its client
    // reads. A line that cannot even start ends that client's connection alone; a shutdown
    // the client asked for still happens.
    const Status sent = reply.rest ? connection.send_streamed(std::move(reply.text), std::move(reply.rest))
                                   : connection.send(std::move(reply.text));
    if (!sent) connection.abandon();
    return reply.shutdown ? Step::stop : Step::go_on;
}

void Server::flush_remaining() {
    const auto deadline = Clock::now() + final_flush_time;
    std::vector<DaemonConnection*> sending;
    for (;;) {
        fds_.clear();
        sending.clear();
        bool runnable = false;
        for (auto& connection : connections_) {
            if (!connection.sending()) continue;
            // Nothing but room to write is waited for now.
            const short events = static_cast<short>(connection.wanted_events() & POLLOUT);
            runnable = runnable || events == 0;
            fds_.push_back({connection.fd(), events, 0});
            sending.push_back(&connection);
        }
        const auto now = Clock::now();
        if (fds_.empty() || now >= deadline) return;
        const timespec wait = to_timespec(runnable ? nanoseconds(0) : nanoseconds(deadline - now));
        if (::ppoll(fds_.data(), fds_.size(), &wait, nullptr) < 0 && errno != EINTR) return;
        for (std::size_t i = 0; i < sending.size(); ++i) {
            if (fds_[i].revents == 0 && fds_[i].events != 0) continue;
            // A client gone by now cannot be told anything more.
            if (!sending[i]->pump()) sending[i]->abandon();
        }
        connections_.remove_if([](const DaemonConnection& c) { return c.finished() && !c.sending(); });
    }
}

Status serve_root(const std::string& root, const std::optional<WatchSettings>& watch) {
    auto signals = StopSignals::watch();
    if (!signals) return fail("daemon signal setup failed: " + signals.error());
    // Watching starts before the pid file is written, so that a daemon that can be seen
    // running hears every change from then on.
    std::unique_ptr<AutoCheckpoints> automatic;
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (watch && !ec) {
        auto started = AutoCheckpoints::start(canonical, *watch);
        if (!started) return fail(started.error());
        automatic = std::move(*started);
    }
    auto start = start_daemon(root);
    if (!start) return fail(start.error());
    Server server(*start, signals->fd(), automatic.get());
    Status outcome = server.run();
    server.flush_remaining();
    return outcome;
}

}  // namespace

Status run_daemon(const std::string& root, const std::optional<WatchSettings>& watch) {
    // Nothing may escape the serving loop without the artifacts being removed on the way;
    // the likely case is running out of memory for a client's line.
    try {
        return serve_root(root, watch);
    } catch (const std::exception& e) {
        return fail(std::string("daemon stopped on an internal failure: ") + e.what());
    } catch (...) {
        return fail("daemon stopped on an internal failure");
    }
}

}  // namespace tarnwick::ipc
