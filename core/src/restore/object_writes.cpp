#include "restore/object_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/temp_files.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "checkpoint/file_mode.hpp"
#include "store/stream.hpp"

namespace tarnwick::restore::object_writes {
namespace {

constexpr const char* kSymlink = "restore path contains symlink";
constexpr int kTempAttempts = 16;
// Writes taken by a thread at a time: neighbours in path order share directories.
constexpr std::size_t kChunk = 16;

std::string os_error(int err) { return err == ELOOP ? std::string(kSymlink) : base::os_error_text(err); }

struct Split {
    std::string_view parent;  // "" at the root
    std::string name;
    std::size_t parent_depth = 0;  // components of `parent`
};

Split split(std::string_view relative) {
    const auto slash = relative.rfind('/');
    Split out;
    out.parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    out.name.assign(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (!out.parent.empty()) {
        out.parent_depth = static_cast<std::size_t>(std::count(out.parent.begin(), out.parent.end(), '/')) + 1;
    }
    return out;
}

// The first `depth` components of a clean relative path.
std::string_view prefix(std::string_view relative, std::size_t depth) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < depth; ++i) {
        const auto slash = relative.find('/', i == 0 ? 0 : end + 1);
        end = slash == std::string_view::npos ? relative.size() : slash;
    }
    return relative.substr(0, end);
}

Result<base::UniqueFd> open_dir(int root_fd, std::string_view relative) {
    const std::string whole = relative.empty() ? std::string(".") : std::string(relative);
    const int fd = base::open_below(root_fd, whole.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail(os_error(errno));
    return base::UniqueFd(fd);
}

// How many leading components of `parent` exist as directories, reached with no link.
Result<std::size_t> existing_depth(int root_fd, std::string_view parent) {
    if (parent.empty()) return std::size_t{0};
    base::UniqueFd current;
    int at = root_fd;
    std::size_t depth = 0;
    std::string_view rest = parent;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string piece(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        const int next = ::openat(at, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) return depth;
            struct stat st {};
            if (errno == ENOTDIR && ::fstatat(at, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                return fail(kSymlink);
            }
            return fail(os_error(errno));
        }
        current = base::UniqueFd(next);
        at = next;
        ++depth;
    }
    return depth;
}

std::int64_t nanos(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// Gives a staged file the bits of the file it replaces, or keeps the new file's default,
// with the execute bits set as recorded. `written` learns what the content's write left.
Status set_restored_bits(int fd, std::optional<mode_t> replaced_bits, std::optional<bool> executable,
                         Written& written) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(base::last_os_error());
    written = Written{static_cast<std::uint64_t>(st.st_ino), nanos(st.st_mtim), true};
    const mode_t bits = checkpoint::file_mode::restored_bits(replaced_bits.value_or(st.st_mode), executable);
    if (bits == (st.st_mode & 07777)) return {};
    if (::fchmod(fd, bits) != 0) return fail(base::last_os_error());
    return {};
}

Result<std::pair<std::string, base::UniqueFd>> create_temp(int dir_fd, std::string_view name) {
    static const long pid = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const std::string temp =
            base::temp_files::restore_name(name, pid, base::unix_nanos() + static_cast<std::uint64_t>(attempt));
        const int fd = ::openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(temp, base::UniqueFd(fd));
        if (errno != EEXIST) return fail(base::last_os_error());
    }
    return fail("could not create temporary restore file");
}

// One staged file: where it lies and under which name.
struct Staged {
    std::string dir;  // relative, "" for the root
    std::string temp;
    std::size_t depth = 0;  // components of `dir`
    Written written;
    bool awaits_source = false;  // the fast way did not open its object: nothing staged yet
};

// One worker's open directory, kept while the following writes share it.
struct DirectoryCache {
    std::string relative;
    base::UniqueFd fd;
    bool valid = false;
    bool device_noted = false;  // per_file_system: its file system is among those to sync
};

Result<int> cached_dir(int root_fd, std::string_view relative, DirectoryCache& cache) {
    if (!cache.valid || cache.relative != relative) {
        auto opened = open_dir(root_fd, relative);
        if (!opened) return fail(std::move(opened.error()));
        cache.fd = std::move(*opened);
        cache.relative.assign(relative);
        cache.valid = true;
        cache.device_noted = false;
    }
    return cache.fd.get();
}

// The content of one write, staged in its directory and checked; the file is synced when
// `sync_file` is set. An object the fast way does not open leaves `staged` awaiting its
// source, with nothing written.
Status stage_one(int root_fd, const store::ObjectReader& reader, const ObjectWrite& write, bool sync_file,
                 DirectoryCache& dirs, Staged& staged) {
    const Split parts = split(write.relative_path);
    std::size_t depth = 0;
    // Its directories were made before staging began: nothing was in them but what this
    // restore puts there.
    const bool fresh_parent =
        write.make_parents_first && write.existing_depth && *write.existing_depth < parts.parent_depth;
    if (fresh_parent) {
        depth = parts.parent_depth;
    } else if (write.existing_depth) {
        depth = std::min(*write.existing_depth, parts.parent_depth);
    } else {
        auto found = existing_depth(root_fd, parts.parent);
        if (!found) return fail(std::move(found.error()));
        depth = *found;
    }
    const std::string_view dir_relative = prefix(parts.parent, depth);
    auto dir = cached_dir(root_fd, dir_relative, dirs);
    if (!dir) return fail(std::move(dir.error()));

    bool was_readonly = false;
    std::optional<mode_t> replaced_bits;  // of the regular file the write replaces
    if (depth == parts.parent_depth && !fresh_parent) {
        struct stat st {};
        if (::fstatat(*dir, parts.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return fail(kSymlink);
            was_readonly = S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
            if (S_ISREG(st.st_mode)) replaced_bits = st.st_mode & 0777;
        } else if (errno != ENOENT) {
            return fail(base::last_os_error());
        }
    }

    base::UniqueFd in;
    struct stat source_st {};
    std::optional<std::uint64_t> stored_length;
    if (write.object != nullptr && write.source == nullptr) {
        std::uint64_t length = 0;
        auto object = reader.open(write.hash, write.object->storage_path, &length);
        if (!object) {
            staged.awaits_source = true;
            return {};
        }
        in = std::move(*object);
        stored_length = length;
    } else {
        auto opened = base::open_read(*write.source);
        if (!opened) return fail(std::move(opened.error()));
        in = std::move(*opened);
        if (::fstat(in.get(), &source_st) != 0) return fail(base::last_os_error());
    }

    auto temp = create_temp(*dir, parts.name);
    if (!temp) return fail(std::move(temp.error()));
    auto& [temp_name, temp_fd] = *temp;
    Status done;
    Written written;
    if (write.object != nullptr) {
        done = store::copy_verified(in.get(), temp_fd.get(), write.hash, write.object->size, write.object->compression,
                                    stored_length);
        if (done) done = set_restored_bits(temp_fd.get(), replaced_bits, write.executable, written);
    } else {
        // A legacy copy carries no hash: its bytes and permission bits are taken as they are.
        done = store::stream::copy_content(in.get(), temp_fd.get(), store::stream::kNone);
        if (done && ::fchmod(temp_fd.get(), source_st.st_mode & 07777) != 0) done = fail(base::last_os_error());
    }
    // A read-only target is replaced by a file just as read-only.
    if (done && was_readonly) {
        struct stat st {};
        if (::fstat(temp_fd.get(), &st) != 0 || ::fchmod(temp_fd.get(), st.st_mode & 07777 & ~mode_t{0222}) != 0) {
            done = fail(base::last_os_error());
        }
    }
    if (done && sync_file && ::fdatasync(temp_fd.get()) != 0) done = fail(base::last_os_error());
    if (done) done = temp_fd.close();
    if (!done) {
        temp_fd = base::UniqueFd();
        ::unlinkat(*dir, temp_name.c_str(), 0);
        return done;
    }
    staged = Staged{std::string(dir_relative), std::move(temp_name), depth, written};
    return {};
}

// Keeps one open directory of the file system `dirs` lies on, for its syncfs.
Status note_device(DirectoryCache& dirs, std::map<dev_t, base::UniqueFd>& devices, std::mutex& mutex) {
    struct stat st {};
    if (::fstat(dirs.fd.get(), &st) != 0) return fail(base::last_os_error());
    dirs.device_noted = true;
    std::lock_guard lock(mutex);
    if (devices.contains(st.st_dev)) return {};
    const int copy = ::dup(dirs.fd.get());
    if (copy < 0) return fail(base::last_os_error());
    devices.emplace(st.st_dev, base::UniqueFd(copy));
    return {};
}

// Makes the missing directories of every write that may have them before staging, each
// once, parents before children, noting each made in `made` and its parent in `changed`.
Status make_parents_first(int root_fd, const std::vector<ObjectWrite>& writes, std::vector<std::string>& made,
                          std::set<std::string>& changed) {
    std::unordered_set<std::string> standing;  // made or met here, reached with no link
    std::string key;
    for (const auto& write : writes) {
        if (!write.make_parents_first || !write.existing_depth) continue;
        const Split parts = split(write.relative_path);
        if (*write.existing_depth >= parts.parent_depth) continue;
        key.assign(parts.parent);
        if (standing.contains(key)) continue;
        // From the deepest directory on the way that stands already.
        std::size_t depth = parts.parent_depth - 1;
        while (depth > *write.existing_depth && !standing.contains(key.assign(prefix(parts.parent, depth)))) --depth;
        auto opened = open_dir(root_fd, prefix(parts.parent, depth));
        if (!opened) return fail(std::move(opened.error()));
        base::UniqueFd at = std::move(*opened);
        for (std::size_t k = depth + 1; k <= parts.parent_depth; ++k) {
            const std::string_view relative = prefix(parts.parent, k);
            const auto slash = relative.rfind('/');
            const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
            if (::mkdirat(at.get(), name.c_str(), 0777) == 0) {
                made.emplace_back(relative);
                changed.emplace(prefix(parts.parent, k - 1));
            } else if (errno != EEXIST) {
                return fail(base::last_os_error());
            }
            const int next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return fail(os_error(errno));
            at = base::UniqueFd(next);
            standing.emplace(relative);
        }
    }
    return {};
}

// Removes the directories `make_parents_first` made, children first, those that are empty.
void remove_made(int root_fd, const std::vector<std::string>& made) {
    for (auto dir = made.rbegin(); dir != made.rend(); ++dir) {
        const auto slash = dir->rfind('/');
        auto parent = open_dir(
            root_fd, slash == std::string::npos ? std::string_view() : std::string_view(*dir).substr(0, slash));
        if (!parent) continue;
        ::unlinkat(parent->get(), slash == std::string::npos ? dir->c_str() : dir->c_str() + slash + 1, AT_REMOVEDIR);
    }
}

void remove_staged(int root_fd, std::vector<Staged>& staged, std::size_t from) {
    DirectoryCache dirs;
    for (std::size_t i = from; i < staged.size(); ++i) {
        if (staged[i].temp.empty()) continue;
        if (auto dir = cached_dir(root_fd, staged[i].dir, dirs)) ::unlinkat(*dir, staged[i].temp.c_str(), 0);
        staged[i].temp.clear();
    }
}

// Renames one staged file onto its target, making the directories missing between.
// `made` keeps the last target directory reached that way: files in path order share it.
Status put_in_place(int root_fd, const ObjectWrite& write, const Staged& staged, DirectoryCache& dirs,
                    DirectoryCache& made_dirs, std::set<std::string>& changed) {
    const Split parts = split(write.relative_path);
    auto from = cached_dir(root_fd, staged.dir, dirs);
    if (!from) return fail(std::move(from.error()));
    int to = *from;
    base::UniqueFd made;
    if (staged.depth < parts.parent_depth && made_dirs.valid && made_dirs.relative == parts.parent) {
        to = made_dirs.fd.get();
    } else if (staged.depth < parts.parent_depth) {
        std::string relative = staged.dir;
        std::string_view rest = parts.parent.substr(staged.dir.empty() ? 0 : staged.dir.size() + 1);
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string piece(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (::mkdirat(to, piece.c_str(), 0777) == 0) {
                changed.insert(relative);
            } else if (errno != EEXIST) {
                return fail(base::last_os_error());
            }
            const int next = ::openat(to, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return fail(os_error(errno));
            made = base::UniqueFd(next);
            to = next;
            if (!relative.empty()) relative.push_back('/');
            relative.append(piece);
        }
    }
    if (made.valid()) {
        made_dirs.fd = std::move(made);
        made_dirs.relative.assign(parts.parent);
        made_dirs.valid = true;
    }
    if (::renameat(*from, staged.temp.c_str(), to, parts.name.c_str()) != 0) return fail(base::last_os_error());
    changed.insert(std::string(parts.parent));
    return {};
}

// Makes the changed directories durable: each one fsynced, or one syncfs for every file
// system they (and `devices`, already open) lie on.
Status sync_directories(int root_fd, const std::set<std::string>& changed, Sync sync,
                        std::map<dev_t, base::UniqueFd>& devices) {
    for (const auto& relative : changed) {
        auto dir = open_dir(root_fd, relative);
        if (!dir) continue;  // removed since: its parent is in the set as well
        if (sync == Sync::per_file) {
            if (::fsync(dir->get()) != 0) return fail(base::last_os_error());
            continue;
        }
        struct stat st {};
        if (::fstat(dir->get(), &st) != 0) return fail(base::last_os_error());
        if (!devices.contains(st.st_dev)) devices.emplace(st.st_dev, std::move(*dir));
    }
    if (sync == Sync::per_file_system) {
        for (const auto& [device, fd] : devices) {
            if (::syncfs(fd.get()) != 0) return fail(base::last_os_error());
        }
    }
    return {};
}

}  // namespace

bool is_clean(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const auto end = relative_path.find('/', start);
        const auto piece =
            relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

Outcome write_all(const fs::path& root, const store::ObjectReader& reader, const std::vector<ObjectWrite>& writes,
                  const Options& options) {
    Outcome outcome;
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) {
        outcome.status = fail(base::last_os_error());
        return outcome;
    }
    std::vector<Staged> staged(writes.size());
    std::vector<std::string> made;  // directories made here, parents first
    std::set<std::string> changed;  // directories whose entries changed, relative
    // Removes the staged files from `from` on and the directories made that are empty again.
    // `write`: the write whose failure it is, if it is one write's.
    const auto give_up = [&](Status failure, std::size_t from, std::optional<std::size_t> write = std::nullopt) {
        outcome.status = std::move(failure);
        outcome.failed_write = write;
        remove_staged(root_fd.get(), staged, from);
        remove_made(root_fd.get(), made);
        return std::move(outcome);
    };

    // Files staged beside their targets are renamed within one directory later, which
    // costs the file system less than a rename from one directory into another.
    if (auto done = make_parents_first(root_fd.get(), writes, made, changed); !done) return give_up(std::move(done), 0);

    // Staging, on several threads.
    std::map<dev_t, base::UniqueFd> devices;  // per_file_system: one open directory per file system
    std::mutex mutex;                         // guards `devices`
    const bool sync_files = options.sync == Sync::per_file;
    const auto stage = [&](DirectoryCache& dirs, const ObjectWrite& write, std::size_t i) -> Status {
        Status done = stage_one(root_fd.get(), reader, write, sync_files, dirs, staged[i]);
        if (done && !staged[i].awaits_source && !sync_files && !dirs.device_noted) {
            done = note_device(dirs, devices, mutex);
        }
        return done;
    };
    std::size_t failed_index = 0;  // the write whose failure staging reports
    Status staging = base::run_jobs<DirectoryCache>(
        writes.size(), options.workers, kChunk,
        [&](DirectoryCache& dirs, std::size_t i) -> Status {
            Status done = stage(dirs, writes[i], i);
            if (done) base::progress_file(options.progress, writes[i].bytes);
            return done;
        },
        &failed_index);
    if (!staging) return give_up(std::move(staging), 0, failed_index);
    // The objects the fast way did not open: found the checked way, or the restore stops
    // with why, changing nothing.
    DirectoryCache late_dirs;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (!staged[i].awaits_source) continue;
        if (!options.find_source) return give_up(fail("backup object file missing"), 0, i);
        auto source = options.find_source(i);
        if (!source) return give_up(fail(std::move(source.error())), 0, i);
        ObjectWrite found = writes[i];
        found.source = &*source;
        staged[i] = Staged();
        if (auto done = stage(late_dirs, found, i); !done) return give_up(std::move(done), 0, i);
    }
    // Every staged byte is on disk before anything is deleted or replaced.
    if (!sync_files) {
        for (const auto& [device, fd] : devices) {
            if (::syncfs(fd.get()) != 0) return give_up(fail(base::last_os_error()), 0);
        }
    }

    if (options.between) {
        std::vector<std::string> changed_list;
        if (auto done = options.between(changed_list); !done) return give_up(std::move(done), 0);
        changed.insert(changed_list.begin(), changed_list.end());
    }
    DirectoryCache dirs;
    DirectoryCache made_dirs;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (auto done = put_in_place(root_fd.get(), writes[i], staged[i], dirs, made_dirs, changed); !done) {
            return give_up(std::move(done), i, i);
        }
        staged[i].temp.clear();
    }
    outcome.status = sync_directories(root_fd.get(), changed, options.sync, devices);
    if (outcome.status) {
        outcome.written.reserve(staged.size());
        for (const auto& one : staged) outcome.written.push_back(one.written);
    }
    return outcome;
}

Outcome write_all(const fs::path& root, const store::ObjectReader& reader, const std::vector<ObjectWrite>& writes,
                  std::size_t workers, base::Progress* progress) {
    Options options;
    options.workers = workers;
    options.progress = progress;
    return write_all(root, reader, writes, options);
}

}  // namespace tarnwick::restore::object_writes
