/*
 * File-system helpers over raw POSIX calls, each returning a Result or Status whose error text
 * comes from the OS error. Routines that take a path first refuse one containing a NUL byte, since
 * c_str() would cut the path at that byte and name a different file. UniqueFd owns one descriptor
 * and closes it on destruction or reassignment, and most reads go through read_some, which retries
 * on EINTR. Replacing writes go through an exclusively created temporary file beside the target,
 * synced and renamed over it. open_below resolves a relative path beneath a directory without
 * following links.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace tarnwick::base {
namespace {

// The failure a system call would give, errno included, for callers that look at it.
std::string refuse_nul() {
    // Setting errno means a caller that inspects errno after a failed result sees EINVAL rather
    // than a stale value.
    errno = EINVAL;
    return os_error_text(EINVAL);
}

}  // namespace

// Self-move is skipped, because closing first would close the very descriptor being taken over;
// the old descriptor's close error is ignored.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Ownership passes to the caller, and this object holds -1 afterwards, so the destructor closes
// nothing.
int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// The descriptor is released before close, so a failing close is never repeated by the destructor.
// On Linux an interrupted close has still freed the descriptor, so EINTR counts as done.
Status UniqueFd::close() {
    if (fd_ < 0) return {};
    const int fd = release();
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error());
    return {};
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

Result<struct stat> stat_follow(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    return st;
}

Result<struct stat> stat_nofollow(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    return st;
}

// Any stat failure counts as absent, not only ENOENT; a dangling link also reads as absent because
// its target is followed.
bool exists_follow(const fs::path& path) {
    if (has_nul(path)) return (void)refuse_nul(), false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// lstat looks at the entry itself, so a dangling link still counts as a link, while an unreadable
// path counts as not one.
bool is_symlink(const fs::path& path) {
    if (has_nul(path)) return (void)refuse_nul(), false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<UniqueFd> open_read(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    return UniqueFd(fd);
}

// Returns a raw descriptor, or -1 with errno set. RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH make the
// kernel refuse any link in the path and any escape from dir_fd, whether by .., an absolute path
// or a link.
int open_below(int dir_fd, const char* relative, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 rejects a nonzero mode unless the open can create a file, so mode is passed only
    // with O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
    // A success or a refusal from openat2 is final; only a kernel without openat2 (ENOSYS) falls
    // through to the walk below.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels before 5.6: one level at a time, none of them a link.
    std::string_view rest(relative);
    // An empty path fails with ENOENT and an absolute one with EXDEV, which is the error
    // RESOLVE_BENEATH gives for an escape.
    if (rest.empty() || rest.front() == '/') {
        errno = rest.empty() ? ENOENT : EXDEV;
        return -1;
    }
    // current owns the directory reached so far, and assigning the next one closes the previous,
    // so at most one directory stays open.
    UniqueFd current;
    int at = dir_fd;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string piece(rest.substr(0, slash));
        // Every .. is refused outright rather than tracked; for example, a/../b fails with EXDEV
        // even though it stays below dir_fd.
        if (piece == "..") {
            errno = EXDEV;
            return -1;
        }
        // The last name gets the caller's flags plus O_NOFOLLOW, so a link there fails instead of
        // being followed.
        if (slash == std::string_view::npos) {
            return ::openat(at, piece.c_str(), flags | O_NOFOLLOW, mode);
        }
        rest.remove_prefix(slash + 1);
        // Doubled slashes and . are skipped, so a//b walks a then b. A trailing slash leaves an
        // empty last name, which openat rejects.
        if (piece.empty() || piece == ".") continue;
        // Intermediate levels open only as directories and never through a link, so a link or a
        // file on the way stops the walk with openat's error.
        const int next = ::openat(at, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return -1;
        current = UniqueFd(next);
        at = next;
    }
}

// O_EXCL fails with EEXIST if anything, a link included, is already at the path, so the caller
// gets a file it alone created.
Result<UniqueFd> create_exclusive(const fs::path& path, mode_t mode) {
    if (has_nul(path)) return fail(refuse_nul());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(last_os_error());
    return UniqueFd(fd);
}

// The fstat size only reserves capacity; reading goes on to end of file, so a file that changes
// meanwhile is read as it then is.
Result<std::string> read_file(const fs::path& path) {
    auto fd = open_read(path);
    if (!fd) return fail(fd.error());
    std::string out;
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        auto n = read_some(fd->get(), buffer, sizeof buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

Result<std::string> read_text(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

// Retries only on EINTR; a short count is returned as it is, and 0 means end of file.
Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error());
    }
}

Result<std::size_t> pread_some(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_error());
    }
}

// An empty optional means a non-blocking descriptor has no data right now; a 0 inside the optional
// is end of file.
Result<std::optional<std::size_t>> read_ready(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        if (errno != EINTR) return fail(last_os_error());
    }
}

// Stops early only at end of file; for example, asking for 10 bytes of a 4-byte file returns 4.
Result<std::size_t> read_full(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        auto n = read_some(fd, bytes + got, size - got);
        if (!n) return n;
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// write may take only part of the data, so the loop goes on with the remainder until every byte is
// written.
Status write_full(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // Only a device at its end takes nothing of a non-empty write; waiting would not help.
        if (n == 0) return fail(os_error_text(ENOSPC));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status create_dir_all(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    if (path.empty()) return {};
    // mkdir first, parents only when it says they are missing: a file in the way then
    // reports "Not a directory" for the path asked for, as mkdir -p does.
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    const fs::path parent = path.parent_path();
    // Climbs to the parent only on ENOENT, so a/b/c with nothing present makes a, then a/b, then
    // a/b/c; parent != path stops the climb at the root, whose parent is itself.
    if (err == ENOENT && !parent.empty() && parent != path) {
        if (auto made = create_dir_all(parent); !made) return made;
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        err = errno;
    }
    // An existing directory, or one another process made meanwhile, is fine.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // err holds mkdir's own errno, because the stat above may have overwritten errno.
    return fail(os_error_text(err));
}

Status remove_file(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    return {};
}

Status remove_dir_all(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    std::error_code ec;
    // With an error_code, fs::remove_all reports failure here instead of throwing, and a missing
    // path is no error.
    fs::remove_all(path, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return {};
}

Status set_mode(const fs::path& path, mode_t mode) {
    if (has_nul(path)) return fail(refuse_nul());
    if (::chmod(path.c_str(), mode) != 0) return fail(last_os_error());
    return {};
}

Result<fs::path> canonicalize(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    // realpath allocates its result with malloc, so the unique_ptr frees it on every return.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(last_os_error());
    return fs::path(resolved.get());
}

Status copy_file(const fs::path& from, const fs::path& to) {
    if (has_nul(from) || has_nul(to)) return fail(refuse_nul());
    auto in = open_read(from);
    if (!in) return fail(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return fail(last_os_error());
    // The permission bits apply only when the file is newly created, so the fchmod below sets them
    // on an existing destination too.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) return fail(last_os_error());
    UniqueFd out(fd);
    char buffer[65536];
    for (;;) {
        auto n = read_some(in->get(), buffer, sizeof buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (auto w = write_full(out.get(), std::string_view(buffer, *n)); !w) return w;
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_os_error());
    // Closing through UniqueFd::close reports a failing close, which the destructor would ignore.
    return out.close();
}

Status sync_file_system(const fs::path& dir) {
    if (has_nul(dir)) return fail(refuse_nul());
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    UniqueFd held(fd);
    // syncfs flushes the whole file system holding dir, not only that directory.
    if (::syncfs(held.get()) != 0) return fail(last_os_error());
    return {};
}

Status sync_file_and_directory(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return fail(last_os_error());
        UniqueFd file(fd);
        // The data is synced first, then the parent directory is fsynced so the file's entry is
        // durable as well; O_NOFOLLOW refuses a link at path.
        if (::fdatasync(file.get()) != 0) return fail(last_os_error());
    }
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    UniqueFd held(fd);
    if (::fsync(held.get()) != 0) return fail(last_os_error());
    return {};
}

Status write_file_replace(const fs::path& path, std::string_view data, mode_t mode) {
    if (has_nul(path)) return fail(refuse_nul());
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    UniqueFd fd;
    // Up to 16 names are tried; adding the attempt number to the nanosecond clock gives each retry
    // a new name, and only EEXIST leads to another try.
    for (int attempt = 0;; ++attempt) {
        std::string name = ".";
        name += path.filename().string();
        name += '.';
        name += std::to_string(::getpid());
        name += '.';
        name += std::to_string(unix_nanos() + static_cast<std::uint64_t>(attempt));
        name += ".tmp";
        temp = dir / name;
        auto created = create_exclusive(temp, mode);
        if (created) {
            fd = std::move(*created);
            break;
        }
        if (errno != EEXIST || attempt >= 15) return fail(created.error());
    }
    auto written = write_full(fd.get(), data);
    // Each step runs only if every earlier one succeeded, keeping the first failure; the data is
    // synced before the rename, so the name never points at unwritten data.
    if (written && ::fdatasync(fd.get()) != 0) written = fail(last_os_error());
    if (written) written = fd.close();
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(last_os_error());
    // After a successful rename the temporary name is gone, so it is only unlinked on failure.
    if (!written) ::unlink(temp.c_str());
    return written;
}

// Compares whole components, not characters: /a/bc does not start with /a/b, and an empty prefix
// matches every path.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q) {
        // A trailing separator shows up as an empty last component.
        if (q->empty() && std::next(q) == prefix.end()) break;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *q) return false;
        ++p;
    }
    return true;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_fd(int fd) {
    std::string out;
    struct stat st {};
    // Capacity is reserved only for a regular file, since fstat gives no readable amount for pipes
    // and the like; reading goes on to end of file either way.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        auto n = read_some(fd, buffer, sizeof buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

Result<std::optional<std::string>> read_text_if_exists(const fs::path& path) {
    if (has_nul(path)) return fail(refuse_nul());
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        // errno is copied at once because later calls may change it; only ENOENT maps to an empty
        // optional, and any other open failure is returned.
        const int err = errno;
        if (err == ENOENT) return std::optional<std::string>();
        return fail(os_error_text(err));
    }
    UniqueFd fd(raw);
    auto bytes = read_fd(fd.get());
    if (!bytes) return fail(bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tarnwick::base
