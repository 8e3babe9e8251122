#include "restore/way_check.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/os_error.hpp"
#include "restore/target.hpp"

namespace tarnwick::restore {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether deleting the planned files empties `dir` so that the walk up from the deleted
// files removes it: every entry below must be a file due for deletion, and every
// directory below must itself be emptied that way (an empty one is never reached).
bool emptied_by_deletions(const fs::path& dir, const std::string& relative, const std::set<std::string>& doomed) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return false;
    bool any = false;
    while (const dirent* entry = ::readdir(handle.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        any = true;
        const fs::path child = dir / entry->d_name;
        const std::string child_relative = relative + "/" + std::string(name);
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (!emptied_by_deletions(child, child_relative, doomed)) return false;
        } else if (!S_ISREG(st.st_mode) || !doomed.contains(child_relative)) {
            return false;
        }
    }
    return any;
}

}  // namespace

Result<WayCheck::Way> WayCheck::check(const std::vector<std::string_view>& parts) {
    if (parts.empty()) return fail(base::os_error_text(EISDIR));
    if (!root_checked_) {
        struct stat st {};
        root_is_link_ = ::lstat(root_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        struct stat followed {};
        if (::stat(root_.c_str(), &followed) != 0) return fail(base::last_os_error());
        root_device_ = followed.st_dev;
        root_checked_ = true;
    }
    // A file at the top has the root as its parent directory: a root that is a link is
    // refused for it as any other parent would be, before anything changes.
    if (parts.size() == 1 && root_is_link_) return fail(target::kSymlinkMessage);
    Way way{0, root_device_};
    std::string walked;  // the pieces so far, joined by `/`: the key of `seen_`
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) walked.push_back('/');
        walked.append(parts[i]);
        const bool last = i + 1 == parts.size();
        if (!last) {
            const auto known = seen_.find(walked);
            if (known != seen_.end()) {
                if (!known->second.directory) {  // nothing will stand there: the rest is made fresh
                    way.free = !known->second.doomed;
                    return way;
                }
                way = Way{i + 1, known->second.device};
                continue;
            }
        }
        // What no earlier row met, and the target itself, are looked at.
        const fs::path prefix = root_ / fs::path(walked);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                if (!last) seen_.emplace(walked, Seen{false, false, 0});
                return way;
            }
            return fail(base::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) return fail(target::kSymlinkMessage);
        if (!last) {
            if (S_ISDIR(st.st_mode)) {
                seen_.emplace(walked, Seen{true, false, st.st_dev});
                way = Way{i + 1, st.st_dev};
                continue;
            }
            if (doomed_.contains(walked)) {
                seen_.emplace(walked, Seen{false, true, 0});
                way.free = false;
                return way;
            }
            return fail(base::os_error_text(EEXIST));
        }
        if (S_ISDIR(st.st_mode) && !emptied_by_deletions(prefix, walked, doomed_)) {
            return fail(base::os_error_text(EISDIR));
        }
    }
    return way;
}

}  // namespace tarnwick::restore
