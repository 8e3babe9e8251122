#include "restore/target.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "restore/restore.hpp"

namespace tarnwick::restore::target {
namespace {

constexpr const char* kSymlink = "restore path contains symlink";
constexpr const char* kEscaped = "restore path escaped project root";

}  // namespace

bool is_metadata_path(std::string_view relative_path) {
    std::size_t start = 0;
    while (start <= relative_path.size()) {
        std::size_t end = relative_path.find('/', start);
        if (end == std::string_view::npos) end = relative_path.size();
        const auto piece = relative_path.substr(start, end - start);
        if (!piece.empty() && piece != ".") return piece == ".tarnwick";
        start = end + 1;
    }
    return false;
}

Status ensure_no_symlink_below(const fs::path& root, const fs::path& path) {
    auto component = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;  // a trailing separator
        while (component != path.end() && component->empty()) ++component;
        if (component == path.end() || *component != part) return fail(kEscaped);
        ++component;
    }
    fs::path prefix = root;
    for (; component != path.end(); ++component) {
        if (component->empty() || *component == ".") continue;
        prefix /= *component;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return fail(base::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) return fail(kSymlink);
        // Below a file nothing can exist; what stands in the way is the writer's to report.
        if (!S_ISDIR(st.st_mode)) return {};
    }
    return {};
}

Status write(const fs::path& root, const fs::path& path, const std::function<Status()>& write_content) {
    if (!base::path_starts_with(path, root)) return fail(kEscaped);
    if (auto clean = ensure_no_symlink_below(root, path); !clean) return clean;
    if (path.has_parent_path()) {
        const fs::path parent = path.parent_path();
        if (auto made = base::create_dir_all(parent); !made) return made;
        if (auto checked = restore::ensure_existing_path_has_no_symlink(parent); !checked) return checked;
    }
    // One look at the target itself: whatever is there must be no link, so its own
    // permission bits are the ones a link-following look would see.
    struct stat st {};
    bool was_readonly = false;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(kSymlink);
        was_readonly = (st.st_mode & 0222) == 0;
    } else if (errno != ENOENT) {
        return fail(base::last_os_error());
    }
    if (was_readonly) {
        if (auto lifted = restore::set_readonly(path, false); !lifted) return lifted;
    }
    auto written = write_content();
    if (was_readonly) {
        if (auto restored = restore::set_readonly(path, true); !restored) return restored;
    }
    return written;
}

}  // namespace tarnwick::restore::target
