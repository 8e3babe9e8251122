#include "ipc/daemon_startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/metadata_dir.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unix_socket.hpp"

namespace tarnwick::ipc {
namespace {

namespace fs = std::filesystem;

constexpr int listen_backlog = 128;

Status remove_stale_artifacts(const fs::path& socket_path, const fs::path& pid_path) {
    if (!base::exists_follow(socket_path)) {
        (void)base::remove_file(pid_path);
        return {};
    }
    if (base::connect_unix(socket_path)) {
        return fail("daemon already running for this root: " + base::path_text(socket_path));
    }
    if (auto removed = base::remove_file(socket_path); !removed) {
        return fail("stale daemon socket remove failed: " + removed.error());
    }
    (void)base::remove_file(pid_path);
    return {};
}

// The socket file takes its permissions from the umask at bind time; with the umask
// narrowed first it is 0600 from the moment it appears.
Result<base::UniqueFd> bind_listener(const fs::path& socket_path) {
    auto address = base::unix_address(socket_path);
    if (!address) return fail(address.error());
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(base::last_os_error());
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length);
    const int bind_errno = errno;
    ::umask(previous);
    if (bound != 0) return fail(base::os_error_text(bind_errno));
    if (::listen(fd.get(), listen_backlog) != 0) return fail(base::last_os_error());
    return fd;
}

Status set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(base::last_os_error());
    return {};
}

// The lock file opened (made when missing) and locked without waiting: the locked
// descriptor, none when another process holds the lock, or the OS error. Read-only is
// enough for flock(), and a link planted at the path is refused, not followed.
Result<std::optional<base::UniqueFd>> take_lock(const fs::path& lock_path) {
    base::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(base::last_os_error());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<base::UniqueFd>();
        return fail(base::last_os_error());
    }
    return std::optional<base::UniqueFd>(std::move(fd));
}

FileId file_id(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The lock is ours while its path still names the file locked at start.
Status keep_lock(DaemonStart& start) {
    struct stat held {};
    if (::fstat(start.lock.get(), &held) != 0) return {};
    struct stat named {};
    if (::lstat(start.lock_path.c_str(), &named) == 0 && file_id(named) == file_id(held)) return {};
    auto taken = take_lock(start.lock_path);
    if (!taken || !*taken) return fail("daemon lock lost: " + base::path_text(start.lock_path));
    start.lock = std::move(**taken);
    return {};
}

}  // namespace

DaemonArtifactCleanup::DaemonArtifactCleanup(fs::path socket_path, fs::path pid_path)
    : socket_(identify(std::move(socket_path))), pid_(identify(std::move(pid_path))) {}

DaemonArtifactCleanup::DaemonArtifactCleanup(DaemonArtifactCleanup&& other) noexcept
    : socket_(std::move(other.socket_)), pid_(std::move(other.pid_)), active_(std::exchange(other.active_, false)) {}

void DaemonArtifactCleanup::socket_replaced() { socket_ = identify(socket_.path); }

void DaemonArtifactCleanup::pid_written(std::string text) {
    pid_.identified = true;
    pid_.by_content = true;
    pid_.content = std::move(text);
}

DaemonArtifactCleanup::~DaemonArtifactCleanup() {
    if (!active_) return;
    remove_if_ours(socket_);
    remove_if_ours(pid_);
}

bool DaemonArtifactCleanup::Artifact::operator==(const Artifact& other) const {
    if (by_content || other.by_content) return identified == other.identified && content == other.content;
    return identified == other.identified && device == other.device && inode == other.inode &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
           content == other.content;
}

DaemonArtifactCleanup::Artifact DaemonArtifactCleanup::identify(fs::path path) {
    Artifact artifact{std::move(path)};
    auto st = base::stat_nofollow(artifact.path);
    if (!st) return artifact;
    artifact.identified = true;
    artifact.device = st->st_dev;
    artifact.inode = st->st_ino;
    artifact.changed = st->st_ctim;
    if (S_ISREG(st->st_mode)) {
        auto content = base::read_file(artifact.path);
        if (!content)
            artifact.identified = false;
        else
            artifact.content = std::move(*content);
    }
    return artifact;
}

// A daemon starting for the same root while this one stops may already have replaced
// either file with its own; removing that would orphan the newer daemon. A file that
// could not be identified at start is removed as it stands.
void DaemonArtifactCleanup::remove_if_ours(const Artifact& artifact) {
    if (artifact.identified && !(identify(artifact.path) == artifact)) return;
    (void)base::remove_file(artifact.path);
}

std::chrono::nanoseconds idle_timeout_from(const char* value) {
    if (value == nullptr) return default_idle_timeout;
    std::string_view text(value);
    if (text.empty() || !base::is_valid_utf8(text)) return default_idle_timeout;
    // from_chars takes a leading minus but not a plus; both are part of a decimal number.
    if (text.front() == '+') text.remove_prefix(1);
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size()) return default_idle_timeout;
    if (!std::isfinite(seconds) || !(seconds > 0)) return default_idle_timeout;

    using std::chrono::nanoseconds;
    constexpr double max_whole_seconds = static_cast<double>(nanoseconds::max().count() / 1'000'000'000);
    const double whole = std::floor(seconds);
    if (whole >= max_whole_seconds) return nanoseconds::max();
    // Whole seconds and the fraction separately keep the rounding to the nanosecond exact.
    const long double fraction = static_cast<long double>(seconds - whole);
    const auto nanos = static_cast<std::int64_t>(std::llround(fraction * 1e9L));
    return std::chrono::seconds(static_cast<std::int64_t>(whole)) + nanoseconds(nanos);
}

std::chrono::nanoseconds idle_timeout_from_env() {
    return idle_timeout_from(std::getenv("TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS"));
}

Result<DaemonStart> start_daemon(const std::string& root_text) {
    auto root = base::canonicalize(root_text);
    if (!root) return fail("daemon root is invalid: " + root.error());
    const fs::path metadata = base::metadata_dir(*root);
    if (auto made = base::ensure_metadata_dir(*root); !made) {
        return fail("daemon metadata directory create failed: " + made.error());
    }
    const fs::path socket_path = metadata / "engine.sock";
    const fs::path pid_path = metadata / "engine.pid";
    const fs::path lock_path = metadata / "engine.lock";
    // Taken before anything of another daemon is looked at: while it is held, no other
    // daemon gets this far, so whatever socket file it finds is not a live daemon's.
    auto locked = take_lock(lock_path);
    if (!locked) return fail("daemon lock failed: " + locked.error());
    if (!*locked) return fail("daemon already running for this root: " + base::path_text(socket_path));
    if (auto cleared = remove_stale_artifacts(socket_path, pid_path); !cleared) return fail(cleared.error());

    auto listener = bind_listener(socket_path);
    if (!listener) return fail("daemon socket bind failed: " + listener.error());
    if (auto nonblocking = set_nonblocking(listener->get()); !nonblocking) {
        return fail("daemon socket nonblocking setup failed: " + nonblocking.error());
    }
    // The mode is set before the guard takes note of the socket, as it changes its change
    // time; and both happen before the pid file is written, since a client that finds the
    // pid file takes the daemon to be running and may act on the socket's path at once.
    (void)base::set_mode(socket_path, 0600);
    struct stat bound {};
    if (::lstat(socket_path.c_str(), &bound) != 0) return fail("daemon socket bind failed: " + base::last_os_error());
    DaemonArtifactCleanup cleanup(socket_path, pid_path);
    // Written through a fresh 0600 file renamed into place: readers never see a partial
    // pid, and a link planted at the path is replaced rather than followed.
    const std::string pid_text = std::to_string(::getpid()) + "\n";
    if (auto written = base::write_file_replace(pid_path, pid_text, 0600); !written) {
        return fail("daemon pid file write failed: " + written.error());
    }
    (void)base::set_mode(pid_path, 0600);
    cleanup.pid_written(pid_text);
    return DaemonStart{std::move(**locked),  std::move(*root), socket_path,        lock_path,
                       std::move(*listener), file_id(bound),   std::move(cleanup), idle_timeout_from_env()};
}

Status keep_artifacts(DaemonStart& start, const std::function<Status()>& take_pending) {
    if (auto kept = keep_lock(start); !kept) return kept;
    struct stat named {};
    if (::lstat(start.socket_path.c_str(), &named) == 0) {
        // An inode number freed with the socket file is soon handed to the next file made, so
        // a plain file put in its place can carry the socket's number: the kind tells them apart.
        if (S_ISSOCK(named.st_mode) && file_id(named) == start.socket_id) return {};
        return fail("daemon socket lost: " + base::path_text(start.socket_path));
    }
    // A path that cannot be looked at for another reason is looked at again next time.
    if (errno != ENOENT) return {};

    auto listener = bind_listener(start.socket_path);
    if (!listener) return fail("daemon socket bind failed: " + listener.error());
    if (auto nonblocking = set_nonblocking(listener->get()); !nonblocking) {
        return fail("daemon socket nonblocking setup failed: " + nonblocking.error());
    }
    if (::lstat(start.socket_path.c_str(), &named) != 0) {
        return fail("daemon socket bind failed: " + base::last_os_error());
    }
    // Clients that reached the old socket before its file went are still answered.
    if (auto taken = take_pending(); !taken) return taken;
    start.listener = std::move(*listener);
    start.socket_id = file_id(named);
    start.cleanup.socket_replaced();
    return {};
}

}  // namespace tarnwick::ipc
