// Helpers for driving the engine in daemon mode: the executable started in the
// background for one root, and a small line-oriented client for its socket. Every wait
// has a deadline, so a daemon that misbehaves fails a test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path daemon_socket_path(const fs::path& root);
fs::path daemon_pid_path(const fs::path& root);

// The engine started with `--daemon --root <root>`; killed and reaped if still running
// when the object goes away.
class DaemonProcess {
public:
    explicit DaemonProcess(const fs::path& root, const std::map<std::string, std::string>& env = {});
    // Another program serving `root` the same way (`tarnwick watch`, say): `argv` whole.
    DaemonProcess(const fs::path& root, std::vector<std::string> argv, const std::map<std::string, std::string>& env);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True once the socket accepts connections and the pid file names this process.
    bool wait_ready(std::chrono::milliseconds limit = 60s);
    // Sends `signo`; for SIGSTOP, returns once the daemon has stopped.
    void signal(int signo) const;

    struct Exit {
        int code = -1;  // 128 + signal number when killed by a signal
        std::string out, err;
    };
    // The exit, or nothing if the process is still running after `limit`.
    std::optional<Exit> wait_exit(std::chrono::milliseconds limit = 60s);
    bool running();
    // The next line the process writes on standard output, without its "\n"; nothing when
    // none comes within `limit` or the output ends first.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 60s);

private:
    fs::path root_;
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_read_;  // read by read_line beyond its last line
    std::optional<Exit> exit_;
};

class DaemonClient {
public:
    // Connects to the daemon's socket; throws when it cannot.
    explicit DaemonClient(const fs::path& root);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    int fd() const { return fd_; }
    void send(std::string_view bytes);
    void close_write();
    void close();
    // The next line without its "\n"; nothing at end of stream or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
    // True when the stream ends (no more bytes) within `limit`.
    bool at_eof(std::chrono::milliseconds limit = 5s);
    // True when the daemon has closed this connection within `limit`; what it sent before
    // stays unread.
    bool hung_up(std::chrono::milliseconds limit = 5s);
    // True once answer bytes wait to be read, within `limit`; nothing is read.
    bool answer_waiting(std::chrono::milliseconds limit = 5s);
    // Every byte until the end of the stream, or what came before `limit` passed.
    std::string read_all(std::chrono::milliseconds limit = 5s);
    // Sends `line` + "\n" and parses the answer line (null JSON if none came).
    nlohmann::json request(const std::string& line);

private:
    int fd_ = -1;
    std::string buffer_;
};

// Names made in one directory (created or moved there) from the moment it is watched.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const fs::path& dir);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // True once `name` has been made there, within `limit`.
    bool wait_made(const std::string& name, std::chrono::milliseconds limit = 5s);

private:
    int fd_ = -1;
};

// An envelope line for `payload` (a JSON object text).
std::string envelope(const std::string& request_id, const std::string& payload);

}  // namespace tarnwick::test
