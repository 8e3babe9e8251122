// Start-up of the daemon: the canonical root, the metadata directory, the stale-artifact
// check, the listening socket (never reachable by other users, not even for an instant),
// the pid file and the guard that removes both artifacts again. Also the idle time-out
// read from the environment. Start-up runs before the daemon has any other thread: it
// changes the process umask for the length of the bind.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <filesystem>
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

private:
    // What tells this daemon's file from a newer one at the same path: inode numbers are
    // reused at once, so the change time and (for the pid file) the content count too.
    struct Artifact {
        std::filesystem::path path;
        bool identified = false;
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

// A daemon that has started: the socket is listening (non-blocking) and the pid file is
// written. Destroying it removes the artifacts first and closes the listener after.
struct DaemonStart {
    std::filesystem::path root;  // canonical
    std::filesystem::path socket_path;
    base::UniqueFd listener;
    DaemonArtifactCleanup cleanup;
    std::chrono::nanoseconds idle_timeout;
};

// The start-up steps in order; the first failure ends it with its message. A failure
// after the bind leaves the socket file behind (the next start removes it as stale).
Result<DaemonStart> start_daemon(const std::string& root);

}  // namespace tarnwick::ipc
