#include "restore/object_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"

namespace tarnwick::restore::object_writes {
namespace {

constexpr const char* kSymlink = "restore path contains symlink";
constexpr int kTempAttempts = 16;
// Writes taken by a thread at a time: neighbours in path order share directories.
constexpr std::size_t kChunk = 16;

std::string os_error(int err) { return err == ELOOP ? std::string(kSymlink) : base::os_error_text(err); }

// The directory `relative` below the root, opened with no link followed; missing levels
// are made (0777 before the umask), one at a time, each opened without following a link.
Result<base::UniqueFd> open_directory(int root_fd, std::string_view relative) {
    if (relative.empty()) {
        const int fd = ::dup(root_fd);
        if (fd < 0) return fail(base::last_os_error());
        return base::UniqueFd(fd);
    }
    const std::string whole(relative);
    const int fd = base::open_below(root_fd, whole.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno != ENOENT) return fail(os_error(errno));
    base::UniqueFd current;
    int at = root_fd;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string piece(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (::mkdirat(at, piece.c_str(), 0777) != 0 && errno != EEXIST) return fail(base::last_os_error());
        const int next = ::openat(at, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(os_error(errno));
        current = base::UniqueFd(next);
        at = next;
    }
    return current;
}

// The temporary file beside the target: "." + name + ".restore." + pid + "." + clock.
Result<std::pair<std::string, base::UniqueFd>> create_temp(int dir_fd, std::string_view name) {
    const std::string shown = base::is_valid_utf8(name) ? std::string(name) : std::string("restore");
    static const std::string pid = std::to_string(::getpid());
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const std::string temp = "." + shown + ".restore." + pid + "." +
                                 std::to_string(base::unix_nanos() + static_cast<std::uint64_t>(attempt)) + ".tmp";
        const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(temp, base::UniqueFd(fd));
        if (errno != EEXIST) return fail(base::last_os_error());
    }
    return fail("could not create temporary restore file");
}

// One worker's open directory, kept while the following targets share it.
struct DirectoryCache {
    std::string relative;
    base::UniqueFd fd;
};

enum class WriteResult { written, not_found, failed };

// The one place a file is written by the fast way.
WriteResult write_one(int root_fd, const store::ObjectReader& reader, const ObjectWrite& write, DirectoryCache& dirs,
                  std::string& failure) {
    const auto slash = write.relative_path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : write.relative_path.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? write.relative_path : write.relative_path.substr(slash + 1));
    if (!dirs.fd.valid() || dirs.relative != parent) {
        auto opened = open_directory(root_fd, parent);
        if (!opened) {
            failure = std::move(opened.error());
            return WriteResult::failed;
        }
        dirs.fd = std::move(*opened);
        dirs.relative.assign(parent);
    }
    const int dir = dirs.fd.get();

    bool was_readonly = false;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            failure = kSymlink;
            return WriteResult::failed;
        }
        was_readonly = (st.st_mode & 0222) == 0;
    } else if (errno != ENOENT) {
        failure = base::last_os_error();
        return WriteResult::failed;
    }

    auto object = reader.open(write.hash, write.object->storage_path);
    if (!object) return WriteResult::not_found;
    auto temp = create_temp(dir, name);
    if (!temp) {
        failure = std::move(temp.error());
        return WriteResult::failed;
    }
    auto& [temp_name, temp_fd] = *temp;
    Status done = store::copy_verified(object->get(), temp_fd.get(), write.hash, write.object->size,
                                       write.object->compression);
    // A read-only target is replaced by a file just as read-only.
    if (done && was_readonly) {
        struct stat written {};
        if (::fstat(temp_fd.get(), &written) != 0 || ::fchmod(temp_fd.get(), written.st_mode & 07777 & ~mode_t{0222}) != 0) {
            done = fail(base::last_os_error());
        }
    }
    if (done) done = temp_fd.close();
    if (done && ::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) done = fail(base::last_os_error());
    if (!done) {
        temp_fd = base::UniqueFd();
        ::unlinkat(dir, temp_name.c_str(), 0);
        failure = std::move(done.error());
        return WriteResult::failed;
    }
    return WriteResult::written;
}

}  // namespace

bool is_clean(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto end = relative_path.find('/', start);
        const auto piece = relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

Outcome write_all(const fs::path& root, const store::ObjectReader& reader, const std::vector<ObjectWrite>& writes,
                  std::size_t workers, base::Progress* progress) {
    Outcome outcome;
    if (writes.empty()) return outcome;
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) {
        outcome.status = fail(base::last_os_error());
        return outcome;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;  // guards the outcome
    std::size_t failed_at = writes.size();
    auto work = [&] {
        DirectoryCache dirs;
        std::string failure;
        for (;;) {
            const std::size_t from = next.fetch_add(kChunk);
            if (from >= writes.size()) return;
            for (std::size_t i = from; i < std::min(writes.size(), from + kChunk); ++i) {
                if (failed) return;
                const WriteResult result = write_one(root_fd.get(), reader, writes[i], dirs, failure);
                if (result == WriteResult::written) {
                    base::progress_file(progress, writes[i].object->size);
                    continue;
                }
                std::lock_guard lock(mutex);
                if (result == WriteResult::not_found) {
                    outcome.not_found.push_back(i);
                    continue;
                }
                failed = true;
                if (i < failed_at) {
                    failed_at = i;
                    outcome.status = fail(std::move(failure));
                }
                return;
            }
        }
    };
    workers = std::clamp<std::size_t>(workers, 1, (writes.size() + kChunk - 1) / kChunk);
    base::run_on_threads(workers, work);
    std::sort(outcome.not_found.begin(), outcome.not_found.end());
    return outcome;
}

}  // namespace tarnwick::restore::object_writes
