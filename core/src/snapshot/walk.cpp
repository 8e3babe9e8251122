#include "snapshot/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/temp_files.hpp"
#include "base/text.hpp"
#include "snapshot/stat_cache.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {
namespace {

constexpr std::string_view kMetadataPrefix = ".tarnwick/";

bool is_ascii(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Files the engine makes and removes again beside its own state while other commands run:
// SQLite's rollback journal (present while a new catalogue is set up), lock files, and the
// temporaries through which state files are replaced. Listed by the walk, one could be gone
// before it is hashed or stored and fail the creation for nothing the user did; a copy of
// one would never be wanted back. The stat cache is rewritten by every snapshot that uses
// it, so a snapshot that took it in would never find the project unchanged. The
// `.gitignore` that keeps git out of the folder is the engine's too, written by whichever
// command finds it missing: taken in, it would change checkpoints and answers. The mirror's
// setting and push state change with every push, and a restore must never point the
// project back at a mirror it has left.
// The record of the checkpoint the tree last matched (checkpoint/last_match.hpp) is
// rewritten by every creation and restore, like the stat cache; the snapshot cannot
// include the checkpoint layer's header, so the name is spelled here.
constexpr std::string_view kLastMatchFile = "last_match";

bool is_transient_metadata(std::string_view relative) {
    if (!relative.starts_with(kMetadataPrefix)) return false;
    const std::string_view name = relative.substr(kMetadataPrefix.size());
    if (name.find('/') != std::string_view::npos) return false;
    return name == "tarnwick.db-journal" || name == stat_cache::kFileName || name == kLastMatchFile ||
           name == ".gitignore" || name == "mirror.conf" || name == "mirror_state" || name.ends_with(".lock") ||
           (name.starts_with('.') && name.ends_with(".tmp"));
}

// The name the root is known by: its last component, ignoring trailing separators and
// trailing `.` components, so `/p/dist/` and `/p/dist/.` both count as `dist`.
std::string_view root_name(std::string_view root) {
    for (;;) {
        while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
        if (root.ends_with("/.")) {
            root.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = root.rfind('/');
    return slash == std::string_view::npos ? root : root.substr(slash + 1);
}

// One file met by the walk: where its names lie in the walker's buffer, and, when the
// walk looks at metadata, what it saw.
struct Found {
    Snapshot::Name name;
    FileIdentity identity;
    std::uint64_t size = 0;
    bool has_identity = false;
};

// What one walker collected: its own name buffer and files.
struct Collected {
    std::string names;
    std::vector<Found> files;
    std::vector<std::string> restore_temporaries;
};

constexpr std::size_t kListBuffer = 32768;

// The walkers share a stack of directories still to list (raw relative paths ending in
// `/`, the root as ""), under one mutex; a walker that finds none waits until the others
// have either added some or all gone idle.
class Walk {
public:
    Walk(int root_fd, std::string root_text, bool look_at_files, const Rules& rules)
        : root_fd_(root_fd), prefix_(std::move(root_text)), look_(look_at_files), rules_(rules) {
        if (prefix_.back() != '/') prefix_.push_back('/');
    }

    // A directory to list (raw relative path ending in `/`, the root as ""): its direct
    // entries only, or everything below it too.
    void seed(std::string dir, bool recurse) { pending_.push_back({std::move(dir), recurse}); }

    // One file named by its raw relative path, looked at on its own: kept when it is a
    // regular file the rules keep.
    void add_single(Collected& into, const std::string& relative) {
        struct stat st;
        if (::fstatat(root_fd_, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        const auto slash = relative.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(relative) : std::string_view(relative).substr(slash + 1);
        add_file(into, relative, name, look_ ? &st : nullptr);
    }

    // Runs on the calling thread and `workers - 1` more; every thread has ended on return.
    std::vector<Collected> run(std::size_t workers) {
        std::vector<Collected> out(std::max<std::size_t>(workers, 1));
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < out.size(); ++i) {
            try {
                threads.emplace_back([this, &out, i] { work(out[i]); });
            } catch (const std::system_error&) {
                break;  // fewer walkers; the rest still get everything listed
            }
        }
        work(out[0]);
        for (auto& thread : threads) thread.join();
        return out;
    }

private:
    void work(Collected& into) noexcept {
        std::vector<std::string> found_dirs;
        std::unique_ptr<char[]> buffer;  // getdents64 records, 8-byte aligned
        std::string relative;
        bool holding = false;  // counted as busy
        try {
            buffer = std::make_unique_for_overwrite<char[]>(kListBuffer);
            for (;;) {
                Pending dir;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return !pending_.empty() || busy_ == 0; });
                    if (pending_.empty()) return;
                    dir = std::move(pending_.back());
                    pending_.pop_back();
                    ++busy_;
                    holding = true;
                }
                list(dir.dir, into, found_dirs, buffer.get(), relative);
                {
                    std::lock_guard lock(mutex_);
                    if (dir.recurse) {
                        for (auto& d : found_dirs) pending_.push_back({std::move(d), true});
                    }
                    --busy_;
                    holding = false;
                }
                found_dirs.clear();
                wake_.notify_all();
            }
        } catch (...) {
            // Out of memory: this walker stops, and what it held back is listed by no one.
            // The snapshot is then incomplete, so the walk is marked as failed.
            failed_ = true;
            std::lock_guard lock(mutex_);
            if (holding) --busy_;
            wake_.notify_all();
        }
    }

    // Lists one directory whole and closes it again before anything below it is listed, so
    // a walker holds one directory descriptor at a time however deep the tree. Entries
    // that are neither directories nor regular files are dropped; an entry whose type
    // cannot be read has vanished and is dropped too. A read error part-way keeps what was
    // listed before it; a directory that cannot be opened is left out.
    void list(const std::string& dir, Collected& into, std::vector<std::string>& found_dirs, char* buffer,
              std::string& relative) {
        int fd = -1;
        if (dir.empty()) {
            // A descriptor of its own: listing through a duplicate would move the root
            // descriptor's position too.
            fd = ::openat(root_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            // Opened without the trailing `/`, which would make the kernel follow a link
            // that replaced the directory since it was listed.
            const std::string name = dir.substr(0, dir.size() - 1);
            fd = ::openat(root_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return;
        base::UniqueFd closer(fd);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, kListBuffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // The kernel's records have the layout of glibc's dirent64.
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                unsigned char type = entry->d_type;
                struct stat st;  // filled only when `stated`
                bool stated = false;
                if (type == DT_UNKNOWN || (type == DT_REG && look_)) {
                    // Some file systems do not report types in the listing.
                    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                        if (type == DT_UNKNOWN) continue;
                    } else {
                        stated = true;
                        if (type == DT_UNKNOWN) {
                            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                        }
                    }
                }
                relative.assign(dir).append(name);
                if (type == DT_DIR) {
                    relative.push_back('/');
                    if (!walk_enters(rules_, name, relative)) continue;
                    found_dirs.push_back(relative);
                } else if (type == DT_REG) {
                    add_file(into, relative, name, stated && S_ISREG(st.st_mode) ? &st : nullptr);
                }
            }
        }
    }

    void add_file(Collected& into, const std::string& relative, std::string_view name, const struct stat* st) {
        if (is_excluded_name(name)) return;
        // A restore's own temporary file, possibly left by one that was killed: never
        // project content, and taken in it would come back with the next restore.
        if (base::temp_files::restore_writer_pid(name)) {
            into.restore_temporaries.push_back(relative);
            return;
        }
        // Inside the metadata directory only names the front end can show are kept.
        if (relative.starts_with(kMetadataPrefix) && !base::is_valid_utf8(name)) return;
        Found found;
        found.name.offset = into.names.size();
        if (is_ascii(relative)) {
            // ASCII is its own NFC: the name on disk is the relative text.
            if (is_transient_metadata(relative)) return;
            if (rules_.has_file() && rules_.file_left_out(name, relative)) return;
            into.names.append(relative);
            found.name.text_length = static_cast<std::uint32_t>(relative.size());
        } else {
            const std::string text = relative_text(relative);
            if (is_transient_metadata(text)) return;
            if (rules_.has_file() && rules_.file_left_out(name, text)) return;
            into.names.append(text);
            found.name.text_length = static_cast<std::uint32_t>(text.size());
            if (text != relative) {
                into.names.append(relative);
                found.name.raw_length = static_cast<std::uint32_t>(relative.size());
            }
        }
        if (st != nullptr) {
            found.identity = stat_cache::identity_of(*st);
            found.size = static_cast<std::uint64_t>(st->st_size);
            found.has_identity = true;
        }
        into.files.push_back(found);
    }

    const int root_fd_;
    std::string prefix_;
    const bool look_;
    const Rules& rules_;
    std::mutex mutex_;
    std::condition_variable wake_;
    struct Pending {
        std::string dir;
        bool recurse = true;
    };
    std::vector<Pending> pending_;
    std::size_t busy_ = 0;

public:
    std::atomic<bool> failed_{false};
};

}  // namespace

namespace {

// The walkers' findings as one snapshot: one name buffer and one list, sorted while the
// records are small: by relative path, and by the name on disk where two files share one
// (names that differ only in normalization), so the order never depends on the walkers'
// timing.
Snapshot gather(const std::filesystem::path& root, std::vector<Collected> collected) {
    std::size_t count = 0, bytes = 0;
    for (const auto& c : collected) {
        count += c.files.size();
        bytes += c.names.size();
    }
    std::string names;
    names.reserve(bytes);
    std::vector<Found> files;
    files.reserve(count);
    std::vector<std::string> restore_temporaries;
    for (auto& c : collected) {
        for (auto& temp : c.restore_temporaries) restore_temporaries.push_back(std::move(temp));
        const std::uint64_t base = names.size();
        names.append(c.names);
        for (Found f : c.files) {
            f.name.offset += base;
            files.push_back(f);
        }
        c = Collected();
    }
    auto text = [&names](const Found& f) { return std::string_view(names.data() + f.name.offset, f.name.text_length); };
    auto raw = [&names](const Found& f) {
        return f.name.raw_length == 0
                   ? std::string_view(names.data() + f.name.offset, f.name.text_length)
                   : std::string_view(names.data() + f.name.offset + f.name.text_length, f.name.raw_length);
    };
    std::sort(files.begin(), files.end(), [&](const Found& a, const Found& b) {
        const auto ta = text(a), tb = text(b);
        if (ta != tb) return ta < tb;
        return raw(a) < raw(b);
    });
    std::vector<Snapshot::Name> order(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) order[i] = files[i].name;
    Snapshot out = Snapshot::from_names(root, std::move(names), order);
    out.set_restore_temporaries(std::move(restore_temporaries));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].has_identity) continue;
        auto& entry = out.entry(i);
        entry.set_identity(files[i].identity);
        entry.size = files[i].size;
    }
    return out;
}

}  // namespace

Result<Snapshot> walk(const std::filesystem::path& root, int root_fd, bool look_at_files, std::size_t workers,
                      const Rules& rules) {
    const std::string& root_text = root.native();
    // The root is the one place a link is followed. A root that is not a directory has no
    // project files; it would otherwise be listed as a file with an empty relative path.
    struct stat st {};
    if (root_fd < 0 || ::fstat(root_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return Snapshot(root);
    if (is_ignored_dir({root_name(root_text), true})) return Snapshot(root);

    Walk walk(root_fd, root_text, look_at_files, rules);
    walk.seed(std::string(), true);
    std::vector<Collected> collected = walk.run(workers);
    if (walk.failed_) return fail("snapshot worker ended abnormally");
    return gather(root, std::move(collected));
}

Result<Snapshot> walk_parts(const std::filesystem::path& root, int root_fd, std::size_t workers, const Rules& rules,
                            const WalkParts& parts) {
    Walk walk(root_fd, root.native(), true, rules);
    auto as_dir = [](const std::string& relative) { return relative.empty() ? relative : relative + "/"; };
    for (const auto& d : parts.directories) walk.seed(as_dir(d), false);
    for (const auto& t : parts.trees) walk.seed(as_dir(t), true);
    Collected singles;
    for (const auto& f : parts.files) walk.add_single(singles, f);
    std::vector<Collected> collected = walk.run(workers);
    if (walk.failed_) return fail("snapshot worker ended abnormally");
    collected.push_back(std::move(singles));
    return gather(root, std::move(collected));
}

}  // namespace tarnwick::snapshot
