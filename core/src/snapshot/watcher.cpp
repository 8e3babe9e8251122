#include "snapshot/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/os_error.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {
namespace {

// Everything that can change what the walk finds in a directory: names coming and going,
// content written (also while a file stays open, so not only on close), metadata, and the
// directory itself going away. Events of a name already unlinked concern no project file.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (!out.empty()) out.push_back('/');
    out.append(name);
    return out;
}

bool is_metadata_dir(const std::string& relative) { return relative == kMetadataDir; }

std::string watch_limit_text() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    unsigned long limit = 0;
    if (!(in >> limit)) return "unknown";
    return std::to_string(limit);
}

}  // namespace

Result<Watcher> Watcher::start(const std::filesystem::path& root, const WatcherOptions& options) {
    Watcher w;
    w.root_ = root;
    w.options_ = options;
    if (w.options_.add_watch == nullptr) w.options_.add_watch = &::inotify_add_watch;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(base::os_failure("cannot start watching", root));
    w.inotify_ = base::UniqueFd(fd);
    if (auto built = w.rebuild(); !built) return fail(built.error());
    return w;
}

// A fresh inotify instance takes the place of the old one under the same descriptor, so
// the caller's poll set stays valid and no event of the old watches can arrive any more.
Status Watcher::rebuild() {
    const int fresh = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fresh < 0) return fail(base::os_failure("cannot start watching", root_));
    if (::dup3(fresh, inotify_.get(), O_CLOEXEC) < 0) {
        const std::string error = base::os_failure("cannot start watching", root_);
        ::close(fresh);
        return fail(error);
    }
    ::close(fresh);
    by_wd_.clear();
    by_path_.clear();
    linked_.clear();
    linked_moves_.clear();
    directories_.clear();
    trees_.clear();
    files_.clear();
    everything_ = false;

    bool rules_read = true;
    {
        auto root = open_root();
        if (!root) return fail(root.error());
        struct stat st {};
        if (::fstat(root->get(), &st) != 0) return fail(base::os_failure("cannot look at", root_));
        root_device_ = st.st_dev;
        root_inode_ = st.st_ino;
        // The ignore file decides which folders are watched. One that cannot be read fails
        // every snapshot; meanwhile the built-in rules watch what they can, and every
        // answer is unsure until it can be read again.
        auto rules = Rules::load(root->get());
        rules_read = rules.has_value();
        rules_ = rules ? std::move(*rules) : Rules();
    }
    add_tree("");
    if (!rules_read) unsure();
    if (by_path_.find("") == by_path_.end() && !limit_reached_) return fail("the project root cannot be watched");
    if (limit_reached_) stop_watching();
    return {};
}

// Half a tree watched is of no use; the watches go back to the system for others.
void Watcher::stop_watching() {
    if (by_wd_.empty()) return;
    const int empty = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (empty >= 0) {
        ::dup3(empty, inotify_.get(), O_CLOEXEC);
        ::close(empty);
    }
    by_wd_.clear();
    by_path_.clear();
    linked_.clear();
    everything_ = true;
}

// Watches first, lists after: a directory made below one after its listing is heard of,
// one made before is in the listing. A directory that vanished or cannot be read is left
// out, as the walk leaves it out.
void Watcher::add_tree(const std::string& top) {
    auto root = open_root();
    if (!root) return unsure();
    const int root_fd = root->get();
    std::vector<std::string> pending{top};
    while (!pending.empty() && !limit_reached_) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const int fd = dir.empty() ? ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::openat(root_fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (dir.empty()) unsure();
            continue;
        }
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            unsure();
            continue;
        }
        // Through the open descriptor, so the watch lands on exactly the directory listed
        // even if a name on the way was swapped for a link meanwhile.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        int wd = options_.add_watch(inotify_.get(), proc.c_str(), kMask);
        // Events are handled after the fact: the directory met here may have been renamed
        // since, and its watch and those below it still carry the old names. They are
        // dropped and made again under the new ones (the whole tree is being walked).
        if (auto known = by_wd_.find(wd); wd >= 0 && known != by_wd_.end() && known->second != dir) {
            const std::string old = known->second;
            trees_.insert(old);
            drop_tree(old);
            wd = options_.add_watch(inotify_.get(), proc.c_str(), kMask);
        }
        if (wd < 0) {
            const int error = errno;
            ::closedir(listing);
            if (error == ENOSPC) {
                limit_reached_ = true;
                unsure();
            } else if (error != ENOENT && error != EACCES) {
                unsure();
            }
            continue;
        }
        // Or it may have taken the place of another directory, whose watch is stale now.
        if (auto old = by_path_.find(dir); old != by_path_.end() && old->second != wd) {
            ::inotify_rm_watch(inotify_.get(), old->second);
            by_wd_.erase(old->second);
        }
        by_wd_[wd] = dir;
        by_path_[dir] = wd;

        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) unsure();
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            struct stat st {};
            bool stated = false;
            if (type == DT_UNKNOWN || type == DT_REG) {
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                stated = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            const std::string path = join(dir, name);
            if (type == DT_DIR) {
                if (is_metadata_dir(path) || !walk_enters(rules_, name, path + "/")) continue;
                pending.push_back(path);
            } else if (type == DT_REG && stated && st.st_nlink > 1) {
                linked_.insert(path);
            }
        }
        ::closedir(listing);
    }
}

void Watcher::drop_tree(const std::string& top) {
    auto drop = [this](std::map<std::string, int>::iterator it) {
        ::inotify_rm_watch(inotify_.get(), it->second);
        by_wd_.erase(it->second);
        return by_path_.erase(it);
    };
    if (auto it = by_path_.find(top); it != by_path_.end()) drop(it);
    const std::string prefix = top + "/";
    for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix);) {
        it = drop(it);
    }
}

void Watcher::forget_links_under(const std::string& top) {
    const std::string prefix = top + "/";
    for (auto it = linked_.lower_bound(prefix); it != linked_.end() && it->starts_with(prefix);) {
        it = linked_.erase(it);
    }
}

// The root is the one place a link is followed, as in the walk. It is held open only for
// the moment: while any descriptor holds it, its removal is not reported.
Result<base::UniqueFd> Watcher::open_root() const {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(base::os_failure("cannot open", root_));
    return base::UniqueFd(fd);
}

std::optional<unsigned long> Watcher::link_count(const std::string& relative) const {
    struct stat st {};
    const std::string path = (root_ / relative).native();
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<unsigned long>(st.st_nlink);
}

void Watcher::drain() {
    // Large enough for many events per read; aligned for the records inside.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        auto read = base::read_ready(inotify_.get(), buffer, sizeof buffer);
        if (!read) {
            unsure();
            return;
        }
        if (!*read) return;  // every event read
        const std::size_t n = **read;
        if (n == 0) {
            unsure();
            return;
        }
        for (std::size_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + event->len;
            // Once unsure, the watches start afresh anyway: the events need only be read.
            if (everything_) continue;
            on_event(event->wd, event->mask, event->cookie, event->len > 0 ? event->name : "");
            if (directories_.size() + trees_.size() + files_.size() > options_.max_recorded) {
                // A record that big saves little over a full walk and would grow without bound.
                unsure();
                directories_.clear();
                trees_.clear();
                files_.clear();
            }
        }
    }
}

void Watcher::on_event(int wd, std::uint32_t mask, std::uint32_t cookie, const char* name) {
    if (mask & IN_Q_OVERFLOW) return unsure();
    const auto it = by_wd_.find(wd);
    // A watch already dropped (its directory went away or moved): its place was recorded
    // when it was dropped.
    if (it == by_wd_.end()) return;
    const std::string dir = it->second;
    if (*name != '\0') return on_entry(dir, join(dir, name), mask, cookie);

    // About the watched directory itself.
    if (dir.empty() && (mask & (IN_MOVE_SELF | IN_DELETE_SELF))) return unsure();
    if (mask & (IN_IGNORED | IN_UNMOUNT)) return unsure();  // gone without word of why
    if (mask & IN_DELETE_SELF) {
        // Only this watch: its name may already belong to another directory. The system
        // removes the watch itself.
        const auto slash = dir.rfind('/');
        directories_.insert(slash == std::string::npos ? std::string() : dir.substr(0, slash));
        trees_.insert(dir);
        if (auto at = by_path_.find(dir); at != by_path_.end() && at->second == wd) by_path_.erase(at);
        by_wd_.erase(wd);
        return;
    }
    // A folder below the root moves only within a watched parent, whose rename events
    // tell where it went.
    if (mask & IN_MOVE_SELF) return;
    if (mask & IN_ATTRIB) {
        trees_.insert(dir);
        add_tree(dir);
    }
}

void Watcher::on_entry(const std::string& dir, const std::string& path, std::uint32_t mask, std::uint32_t cookie) {
    if (is_metadata_dir(path)) return;  // in every answer anyway
    // The ignore file changes what every folder holds for the walk, and which are watched.
    if (path == ignore::kFileName) return unsure();
    const std::string_view name = std::string_view(path).substr(dir.empty() ? 0 : dir.size() + 1);
    if (mask & IN_ISDIR) {
        const bool entered = walk_enters(rules_, name, path + "/");
        if (mask & (IN_DELETE | IN_MOVED_FROM)) {
            directories_.insert(dir);
            if (entered) trees_.insert(path);
            drop_tree(path);
            forget_links_under(path);
        }
        if (mask & (IN_CREATE | IN_MOVED_TO)) {
            directories_.insert(dir);
            if (entered) {
                // Whatever was made inside before its watch existed is found by walking it.
                trees_.insert(path);
                add_tree(path);
            }
        }
        if ((mask & IN_ATTRIB) && entered) {
            // Permissions decide whether the walk can list it at all.
            trees_.insert(path);
            add_tree(path);
        }
        return;
    }

    if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        directories_.insert(dir);
        if (linked_.erase(path) > 0 && (mask & IN_MOVED_FROM)) linked_moves_.insert(cookie);
    }
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        directories_.insert(dir);
        if (const auto links = link_count(path); links && *links > 1) {
            // A known linked file renamed keeps its names known; a new link has another
            // name somewhere that was never recorded.
            if ((mask & IN_MOVED_TO) && linked_moves_.erase(cookie) > 0) {
                linked_.insert(path);
            } else {
                unsure();
            }
        }
    }
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) files_.insert(path);
    if (mask & IN_ATTRIB) {
        // A link made from elsewhere, or the other names removed.
        const auto links = link_count(path);
        if (links && *links > 1) {
            linked_.insert(path);
        } else {
            linked_.erase(path);
        }
    }
}

Changes Watcher::take() {
    Changes out;
    if (!limit_reached_) drain();
    if (limit_reached_) {
        stop_watching();
        out.everything = true;
        return out;
    }
    // A root removed while some process still has it open is not reported as removed, and
    // a new folder may since have taken its name; only its identity tells.
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 || st.st_dev != root_device_ || st.st_ino != root_inode_) unsure();
    if (everything_) {
        out.everything = true;
        // Watches start afresh before the caller walks, so nothing between is missed; if
        // they cannot (the root is gone), the next answer is unsure again.
        if (!rebuild()) everything_ = true;
        return out;
    }
    out.directories.assign(directories_.begin(), directories_.end());
    trees_.insert(std::string(kMetadataDir));
    out.trees.assign(trees_.begin(), trees_.end());
    // A name removed elsewhere lowers the link count without a word to this directory's
    // watch, so the count is looked at again.
    for (auto it = linked_.begin(); it != linked_.end();) {
        const auto links = link_count(*it);
        files_.insert(*it);
        it = links && *links > 1 ? std::next(it) : linked_.erase(it);
    }
    out.files.assign(files_.begin(), files_.end());
    directories_.clear();
    trees_.clear();
    files_.clear();
    linked_moves_.clear();
    return out;
}

std::optional<std::string> Watcher::notice() {
    if (!limit_reached_ || notice_given_) return std::nullopt;
    notice_given_ = true;
    return "The system's limit of inotify watches (fs.inotify.max_user_watches = " + watch_limit_text() +
           ") was reached, so every checkpoint walks the whole project. Raise it with "
           "`sudo sysctl fs.inotify.max_user_watches=524288`, and keep it across restarts with the line "
           "`fs.inotify.max_user_watches=524288` in a file under /etc/sysctl.d/.";
}

}  // namespace tarnwick::snapshot
