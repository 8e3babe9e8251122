// File-system helpers shared by every module. Each returns the OS failure as
// "<description> (os error N)" and leaves nothing half-made behind unless stated. A path
// holding a NUL byte is refused with EINVAL before any system call: the call would stop
// at the NUL and act on a different, shorter path.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::base {

namespace fs = std::filesystem;

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // Closes now and reports a failing close (data may not have reached the file).
    Status close();

private:
    int fd_ = -1;
};

// Whether `path` holds a NUL byte, which no system call can be given.
bool has_nul(const fs::path& path);

// Metadata following links (stat) and of the entry itself (lstat).
Result<struct stat> stat_follow(const fs::path& path);
Result<struct stat> stat_nofollow(const fs::path& path);
bool exists_follow(const fs::path& path);
bool is_symlink(const fs::path& path);

// Whole-file reads. read_text fails with "stream did not contain valid UTF-8" for bytes
// that are not UTF-8.
Result<std::string> read_file(const fs::path& path);
Result<std::string> read_text(const fs::path& path);

// Everything left to read from `fd`, retrying interrupted reads.
Result<std::string> read_fd(int fd);
// read_text for files that may be missing: a missing file (ENOENT) gives no text instead
// of a failure; every other problem is still one.
Result<std::optional<std::string>> read_text_if_exists(const fs::path& path);

Result<UniqueFd> open_read(const fs::path& path);
// Opens `relative` below the open directory `dir_fd` without following a symbolic link
// at any of its components and without leaving the directory (no `..` above it, no
// absolute path); a link anywhere on the way fails with ELOOP. `flags` are open(2) flags
// (O_CLOEXEC is added). Returns the descriptor or -1 with errno set.
int open_below(int dir_fd, const char* relative, int flags, mode_t mode = 0);

// O_CREAT|O_EXCL: fails with EEXIST when anything is at the path, links included.
Result<UniqueFd> create_exclusive(const fs::path& path, mode_t mode = 0666);

// The system's read and write, with interrupted calls retried: the one place that retry
// is written. read_some and pread_some read up to `size` bytes (0 at the end of the file);
// read_full keeps reading until `size` bytes or the end, and gives the count it read;
// write_full writes every byte, retrying short writes.
Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);
Result<std::size_t> pread_some(int fd, void* buffer, std::size_t size, std::uint64_t offset);
Result<std::size_t> read_full(int fd, void* buffer, std::size_t size);
Status write_full(int fd, std::string_view data);
// read_some for a non-blocking descriptor: nothing (rather than a failure) when no byte is
// there yet.
Result<std::optional<std::size_t>> read_ready(int fd, void* buffer, std::size_t size);

// mkdir -p with mode 0777 before the umask; an existing directory is fine.
Status create_dir_all(const fs::path& path);
Status remove_file(const fs::path& path);
// Removes a tree without following links inside it.
Status remove_dir_all(const fs::path& path);
Status set_mode(const fs::path& path, mode_t mode);
// Absolute, links resolved, must exist.
Result<fs::path> canonicalize(const fs::path& path);

// Copies content and permission bits onto `to`, replacing what it held.
Status copy_file(const fs::path& from, const fs::path& to);

// Durability before a power cut. `sync_file_system` writes out everything pending on the
// file system that holds `dir` (syncfs: one call however many files were written, the
// cheaper choice after writing many); `sync_file_and_directory` the content of one file
// and the directory entry that names it.
Status sync_file_system(const fs::path& dir);
Status sync_file_and_directory(const fs::path& path);

// Replaces `path` whole: the bytes go to a fresh exclusive temporary file in the same
// directory, made durable and then renamed over the target, so a power cut leaves the
// old content or the new, never an empty file. On failure the previous content stays.
Status write_file_replace(const fs::path& path, std::string_view data, mode_t mode = 0666);

// Component-wise prefix test on paths as written (no resolution of links).
bool path_starts_with(const fs::path& path, const fs::path& prefix);

// Path as UTF-8 text, invalid bytes replaced.
std::string path_text(const fs::path& path);

}  // namespace tarnwick::base
