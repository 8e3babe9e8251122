/*
 * Starts a program as a background child with its output on pipes, watches it until it is ready or
 * has exited, and talks to its Unix socket one line at a time. DaemonProcess holds the child's pid
 * and pipe ends, and wait_exit reaps the child once and caches the exit; running, the destructor
 * and later calls reuse that cached exit. DaemonClient holds one socket and one buffer, which
 * read_line, at_eof, answer_waiting and read_all all share, so bytes one of them reads ahead come
 * out of the next. DirectoryWatch reports names that appear in a folder, through inotify.
 */
#include "support/daemon_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "base/metadata_dir.hpp"
#include "base/unix_socket.hpp"
#include "support/test_support.hpp"
#include "support/wait_events.hpp"

// POSIX declares this array in no header, so it is declared here.
extern char** environ;

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until the stream ends and retries reads cut short by a signal. Any other error also ends
// it, returning what was read so far. It blocks, so it is only called after the child has been
// reaped.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// Clamped at 0 because poll treats a negative timeout as "wait forever", while a passed deadline
// must give one check that does not block.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

fs::path daemon_socket_path(const fs::path& root) { return root / ".tarnwick" / "engine.sock"; }
fs::path daemon_pid_path(const fs::path& root) { return root / ".tarnwick" / "engine.pid"; }

DaemonProcess::DaemonProcess(const fs::path& root, const std::map<std::string, std::string>& env)
    : DaemonProcess(root, {engine_path(), "--daemon", "--root", root.string()}, env) {}

DaemonProcess::DaemonProcess(const fs::path& root, std::vector<std::string> args,
                             const std::map<std::string, std::string>& env)
    : root_(root) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The child gets the parent's environment minus every name in `env`, with `env` appended. For
    // example, a parent with "A=0" and "B=2" and an `env` of {A: 1} gives "B=2", "A=1".
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is built before fork, so the child only calls open, dup2, execve
    // and _exit.
    const std::string exe = args.front();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 clears close-on-exec on descriptors 0 to 2, so those copies survive execve while
        // the original pipe ends close. Standard input reads /dev/null, and exit code 127 marks a
        // failed exec.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends were closed in the parent just above, so reads on these ends see end of
    // stream once every process holding a write end is gone.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

DaemonProcess::~DaemonProcess() {
    // A child that has not been reaped is killed, then reaped through wait_exit, which also
    // records its exit.
    if (!exit_) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    ::close(out_fd_);
    ::close(err_fd_);
}

bool DaemonProcess::wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Every step of the start-up (the folder, the lock, the socket, the pid file's
        // rename) changes `.tarnwick/`; the watch is set before the look.
        ChangeWatch changes(base::metadata_dir(root_));
        // The pid file is written just after the socket starts listening.
        if (base::connect_unix(daemon_socket_path(root_))) {
            // The pid file must hold exactly this child's pid and a newline (pid 4242 gives
            // "4242\n"), so a file naming another process does not count.
            auto pid_text = base::read_file(daemon_pid_path(root_));
            if (pid_text && *pid_text == std::to_string(pid_) + "\n") return true;
        }
        // A child that has already exited is reaped by this check, and readiness can no longer
        // come.
        if (!running()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        changes.wait(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now), pid_);
    }
}

void DaemonProcess::signal(int signo) const {
    ::kill(pid_, signo);
    // kill() returns before the stop takes hold: a test that changes the daemon's files
    // next must find it stopped, not about to look at them once more.
    if (signo == SIGSTOP) {
        // WNOWAIT only observes the stop and leaves the child's state in place for later waits.
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT);
    }
}

// Only a WNOHANG waitpid; as a side effect, a child that has exited is reaped and its exit cached.
bool DaemonProcess::running() { return !wait_exit(0ms).has_value(); }

std::optional<std::string> DaemonProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (const auto end = out_read_.find('\n'); end != std::string::npos) {
            std::string line = out_read_.substr(0, end);
            out_read_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // A timeout or an interrupted poll just loops, and the deadline check above ends the wait.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        // End of stream or a read error gives nothing, and an unfinished last line stays in
        // `out_read_`.
        if (n <= 0) return std::nullopt;
        out_read_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<DaemonProcess::Exit> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
    if (exit_) return exit_;
    // With a positive limit the waiting happens in wait_for_exit, and the WNOHANG waitpid after it
    // reaps the child if it has ended. A limit of 0 is a pure check.
    if (limit > 0ms) (void)wait_for_exit(pid_, limit);
    {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            Exit e;
            // A normal exit gives its own status; a signal gives 128 plus the signal's number, so
            // SIGKILL (9) gives 137.
            e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Bytes already taken into `out_read_` by read_line are not part of `out`.
            e.out = drain(out_fd_);
            e.err = drain(err_fd_);
            exit_ = e;
            return exit_;
        }
        return std::nullopt;
    }
}

DaemonClient::DaemonClient(const fs::path& root) {
    auto fd = base::connect_unix(daemon_socket_path(root));
    if (!fd) throw std::runtime_error("connect failed: " + fd.error());
    // release() takes the descriptor out of the returned owner, so only this object closes it.
    fd_ = fd->release();
}

DaemonClient::~DaemonClient() { close(); }

void DaemonClient::close() {
    // Resetting to -1 makes a second close, including the destructor's, do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void DaemonClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
        // write to a closed peer into an error (and an exception here) instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Half-closes the socket: the daemon reads end of stream while answers can still be read here.
void DaemonClient::close_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> DaemonClient::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream or an error gives nothing, and any unfinished line stays in `buffer_`.
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

bool DaemonClient::at_eof(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Bytes met on the way are kept in `buffer_`, and the end counts only when nothing read so
        // far is left unread.
        if (n == 0) return buffer_.empty();
        if (n < 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// Only the hang-up is asked for, so bytes waiting unread do not end the wait.
bool DaemonClient::hung_up(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // POLLRDHUP asks only for the peer's shutdown of writing. POLLHUP and POLLERR are reported
        // even when not asked for, so all three count.
        pollfd p{fd_, POLLRDHUP, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
}

bool DaemonClient::answer_waiting(std::chrono::milliseconds limit) {
    // Bytes already held from an earlier read count as waiting, with no poll.
    if (!buffer_.empty()) return true;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (p.revents & POLLIN) != 0;
    }
}

std::string DaemonClient::read_all(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string out = std::move(buffer_);
    // A moved-from string is valid but unspecified, so it is cleared before later reads append to
    // it.
    buffer_.clear();
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return out;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

DirectoryWatch::DirectoryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // Only names created in, or moved into, the folder after this call are seen.
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        throw std::runtime_error("inotify failed for " + dir.string());
    }
}

DirectoryWatch::~DirectoryWatch() { ::close(fd_); }

bool DirectoryWatch::wait_made(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // Aligned so that each event header can be read in place. One read may hold several
        // events, each followed by `len` bytes of name, which sets the stride. Events for other
        // names are consumed and lost.
        alignas(inotify_event) char buf[4096];
        // The descriptor is non-blocking, so a read with nothing left returns -1 and the loop
        // below is skipped until the next poll.
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->len > 0 && name == event->name) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

nlohmann::json DaemonClient::request(const std::string& line) {
    send(line + "\n");
    auto answer = read_line();
    // No answer within read_line's default 5 s gives null JSON, and an answer that is not valid
    // JSON makes parse throw.
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
}

std::string envelope(const std::string& request_id, const std::string& payload) {
    // `payload` goes in as it stands, so it must already be JSON text; only the id is quoted.
    return "{\"request_id\":" + json_quote(request_id) + ",\"payload\":" + payload + "}";
}

}  // namespace tarnwick::test
