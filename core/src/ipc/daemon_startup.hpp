// Start-up of the daemon: the canonical root, the metadata directory, the root's lock, the
// stale-artifact check, the listening socket (never reachable by other users, not even for
// an instant), the pid file and the guard that removes both artifacts again. Also the idle
// time-out read from the environment, and the check, made again and again while the
// daemon runs, that its socket file and lock file are still its own. Everything here runs
// on the daemon's one thread: binding changes the process umask for its length.
//
// The lock: `.tarnwick/engine.lock`, an empty 0600 file locked with flock() for as long as
// the daemon lives and never removed (removing it would let a daemon lock a file that no
// longer has a name). A second daemon for the root is refused while it is held, whatever
// became of the socket file; the kernel lets go of it however the daemon ends.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tarnwick::ipc {

// Removes the socket file and then the pid file when destroyed, ignoring failures of
// either removal. A path is only removed while it is still the file it was when the guard
// was made: once another daemon has put its own artifact there, it is left alone.
class DaemonArtifactCleanup {
public:
    DaemonArtifactCleanup(std::filesystem::path socket_path, std::filesystem::path pid_path);
    DaemonArtifactCleanup(DaemonArtifactCleanup&& other) noexcept;
    DaemonArtifactCleanup& operator=(DaemonArtifactCleanup&&) = delete;
    DaemonArtifactCleanup(const DaemonArtifactCleanup&) = delete;
    DaemonArtifactCleanup& operator=(const DaemonArtifactCleanup&) = delete;
    ~DaemonArtifactCleanup();

    // The socket file was made anew at its path: that one is removed at the end.
    void socket_replaced();
    // The pid file was written with `text` (after the guard was made): a pid file holding
    // that text is removed at the end. Told the text rather than looking at the file, since
    // a newer daemon may have replaced the file before this one got to look.
    void pid_written(std::string text);

private:
    // What tells this daemon's file from a newer one at the same path: inode numbers are
    // reused at once, so the change time counts too. The pid file is told by its content
    // alone: no other live process writes this daemon's pid.
    struct Artifact {
        std::filesystem::path path;
        bool identified = false;
        bool by_content = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
        std::string content;
        bool operator==(const Artifact& other) const;
    };
    static Artifact identify(std::filesystem::path path);
    static void remove_if_ours(const Artifact& artifact);

    Artifact socket_, pid_;
    bool active_ = true;
};

inline constexpr std::chrono::seconds default_idle_timeout{300};

// The idle time-out for a value of TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS (null when unset):
// a whole-text decimal number that is finite and above zero, in seconds rounded to the
// nanosecond; anything else gives the default. Values beyond what the clock can count are
// clamped to the longest representable time-out.
std::chrono::nanoseconds idle_timeout_from(const char* value);
std::chrono::nanoseconds idle_timeout_from_env();

// Where a file stands: what tells it from another file made at the same path later.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// A daemon that has started: the lock is held, the socket is listening (non-blocking) and
// the pid file is written. Destroying it removes the artifacts first, closes the listener
// after and lets go of the lock last.
struct DaemonStart {
    base::UniqueFd lock;
    std::filesystem::path root;  // canonical
    std::filesystem::path socket_path;
    std::filesystem::path lock_path;
    base::UniqueFd listener;
    FileId socket_id;
    DaemonArtifactCleanup cleanup;
    std::chrono::nanoseconds idle_timeout;
};

// The start-up steps in order; the first failure ends it with its message. A failure
// after the bind leaves the socket file behind (the next start removes it as stale).
Result<DaemonStart> start_daemon(const std::string& root);

// What became of the daemon's socket and lock file, looked at with two stat() calls and
// put right where that can be done:
//  - a lock file removed or replaced is made and locked anew; when someone else already
//    holds the new one, fails with "daemon lock lost: " and the lock file's path;
//  - a socket file removed is bound anew at its path, for a listener that replaces the
//    old one once `take_pending` has accepted what waited on it; fails with "daemon socket
//    bind failed: " and the error;
//  - a socket path that now names another file fails with "daemon socket lost: " and the
//    path: someone else put it there, and it is left alone.
// A failure means the daemon must stop. `take_pending` accepts what waits on the old
// listener, so no client that reached it is dropped.
Status keep_artifacts(DaemonStart& start, const std::function<Status()>& take_pending);

}  // namespace tarnwick::ipc
