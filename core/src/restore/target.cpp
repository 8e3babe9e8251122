/*
 * Helpers both restores use to decide whether a path may be written and to write it. The path
 * tests (metadata directory, left-out folders and files, name and path lengths, splitting into
 * pieces) read the row's relative path as text; the link tests look at the disk with lstat. write
 * puts them together: the ancestry check, making the parents, a look at the parent and the target,
 * lifting read-only protection around the caller's writer, then syncing the directories whose
 * entries changed. remove_empty_parents tidies directories up after deletions.
 */
#include "restore/target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::restore::target {
namespace {

// Whether `dir` is `root` itself or lies above it: the walk up stops there.
bool same_or_above(const fs::path& dir, const fs::path& root) { return base::path_starts_with(root, dir); }

// Two paths are the same when each starts with the other, as path_starts_with judges it.
bool same_path(const fs::path& a, const fs::path& b) {
    return base::path_starts_with(a, b) && base::path_starts_with(b, a);
}

}  // namespace

// Only the first real component decides: "./.tarnwick/x" and "/.tarnwick" are metadata,
// "a/.tarnwick" is not, and "" or "." gives false.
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

// Folders are asked in order from the top with their name and the path so far, so the outermost
// left-out folder is the one refused; only the last piece is asked as a file. "src/./build/x.o"
// asks "src", then "src/build", then the file "src/build/x.o".
std::optional<std::string> left_out_refusal(const snapshot::Rules& rules, std::string_view relative_path) {
    std::string prefix;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative_path.find('/', start);
        // With no further separator the length is npos, so the piece runs to the end.
        const auto piece = relative_path.substr(start, end == std::string_view::npos ? end : end - start);
        if (end == std::string_view::npos) {
            // The file itself. Excluded names are not asked about: no engine checkpoint
            // holds one, and older catalogues' rows of them have always been restored.
            if (piece.empty() || piece == ".") return std::nullopt;
            const std::string path = prefix.empty() ? std::string(piece) : prefix + "/" + std::string(piece);
            const auto why = rules.file_left_out(piece, path);
            // A file left out by any rule other than an ignore-file line is still restored.
            if (!why || why->rule != snapshot::LeftOut::Rule::ignore_line) return std::nullopt;
            return "restore path is a file that checkpoints leave out: " + std::string(relative_path);
        }
        if (!piece.empty() && piece != ".") {
            if (!prefix.empty()) prefix.push_back('/');
            prefix.append(piece);
            if (rules.directory_left_out(piece, prefix)) return ignored_folder_message(relative_path);
        }
        start = end + 1;
    }
}

// A root that cannot be opened gives default rules rather than a failure.
Result<snapshot::Rules> rules_of(const fs::path& root) {
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return snapshot::Rules();
    return snapshot::Rules::load(root_fd.get());
}

std::string ignored_folder_message(std::string_view relative_path) {
    return "restore path lies inside a folder that checkpoints leave out: " + std::string(relative_path);
}

Status check_name_limits(const fs::path& root, std::string_view relative_path, std::size_t name_max,
                         std::size_t path_max) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative_path.find('/', start);
        // Each piece is measured in bytes; an empty piece from "//" measures 0.
        const std::size_t length = (end == std::string_view::npos ? relative_path.size() : end) - start;
        if (length > name_max) {
            return fail("restore path has a name longer than its file system allows (" + std::to_string(name_max) +
                        " bytes): " + std::string(relative_path));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The root, one separator, the path as written (its `.` and empty pieces included) and the
    // terminating NUL: a 10-byte root and a 20-byte path need 32 bytes.
    if (root.native().size() + 1 + relative_path.size() + 1 > path_max) {
        return fail("restore path is longer than the system allows (" + std::to_string(path_max) +
                    " bytes with the project root): " + std::string(relative_path));
    }
    return {};
}

Status ensure_no_symlink_below(const fs::path& root, const fs::path& path) {
    // First each of the root's components must match the path's in turn, empty ones skipped on
    // both sides; any mismatch means the path is not under the root.
    auto component = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;  // a trailing separator
        while (component != path.end() && component->empty()) ++component;
        if (component == path.end() || *component != part) return fail(kEscapedMessage);
        ++component;
    }
    // Then each further component is looked at without following links; an absent one ends the
    // check with success, since nothing below it exists.
    fs::path prefix = root;
    for (; component != path.end(); ++component) {
        if (component->empty() || *component == ".") continue;
        prefix /= *component;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return fail(base::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) return fail(kSymlinkMessage);
        // Below a file nothing can exist; what stands in the way is the writer's to report.
        if (!S_ISDIR(st.st_mode)) return {};
    }
    return {};
}

Status write(const fs::path& root, const fs::path& path, const std::function<Status()>& write_content) {
    if (!base::path_starts_with(path, root)) return fail(kEscapedMessage);
    if (auto clean = ensure_no_symlink_below(root, path); !clean) return clean;
    // The directories whose entries the write changes: the target's, and those above it
    // that gain a directory made here, up to the nearest one that exists now.
    std::vector<fs::path> changed;
    // The target's parent and each ancestor up to the nearest existing one are kept, stopping also
    // at the root or above it. Root /r, target /r/a/b/f with only /r/a present gives /r/a/b and
    // /r/a.
    if (path.has_parent_path()) {
        const fs::path parent = path.parent_path();
        for (fs::path dir = parent;; dir = dir.parent_path()) {
            changed.push_back(dir);
            if (base::stat_follow(dir) || !dir.has_relative_path() || same_or_above(dir, root)) break;
        }
        // The ancestry was checked before the directories were made; the parent, possibly made
        // just now, is then checked again for being a link.
        if (auto made = base::create_dir_all(parent); !made) return made;
        if (auto checked = ensure_existing_path_has_no_symlink(parent); !checked) return checked;
    }
    // One look at the target itself: whatever is there must be no link, so its own
    // permission bits are the ones a link-following look would see.
    struct stat st {};
    bool was_readonly = false;
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(kSymlinkMessage);
        // Read-only means no write bit for anyone: mode 0444 counts, 0644 does not.
        was_readonly = (st.st_mode & 0222) == 0;
    } else if (errno != ENOENT) {
        return fail(base::last_os_error());
    }
    if (was_readonly) {
        if (auto lifted = set_readonly(path, false); !lifted) return lifted;
    }
    auto written = write_content();
    // Protection goes back on before the write's result is looked at, so a failed write also
    // leaves the target read-only; a failure to put it back is returned first.
    if (was_readonly) {
        if (auto restored = set_readonly(path, true); !restored) return restored;
    }
    if (!written) return written;
    // The rename and the directories made are on disk before the write counts as done.
    for (const auto& dir : changed) {
        base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(base::last_os_error());
    }
    return written;
}

// The non-empty, non-`.` pieces of a relative path: how the file system will walk it.
std::vector<std::string_view> pieces(std::string_view relative_path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= relative_path.size()) {
        std::size_t end = relative_path.find('/', start);
        if (end == std::string_view::npos) end = relative_path.size();
        const auto piece = relative_path.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        start = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
    // The assertion runs in debug builds only.
    assert(count <= parts.size());
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

// Only `path` itself is looked at, not the components above it.
Status ensure_existing_path_has_no_symlink(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(base::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return fail(kSymlinkMessage);
    return {};
}

Status set_readonly(const fs::path& path, bool readonly) {
    auto st = base::stat_follow(path);
    if (!st) return fail(st.error());
    // Permission, set-id and sticky bits are kept; clearing turns 0644 into 0444, and setting
    // turns 0444 into 0666, giving write to every class, not just the owner.
    const mode_t mode = st->st_mode & 07777;
    return base::set_mode(path, readonly ? (mode & ~mode_t{0222}) : (mode | 0222));
}

void remove_empty_parents(const fs::path& root, const fs::path& directory) {
    fs::path dir = directory;
    // Only directories strictly below the root are candidates.
    while (!same_path(dir, root) && base::path_starts_with(dir, root)) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) return;
        if (::rmdir(dir.c_str()) != 0) return;
        if (!dir.has_relative_path()) return;
        fs::path parent = dir.parent_path();
        // A path that is its own parent ends the walk, so it cannot loop at the top.
        if (parent == dir) return;
        dir = std::move(parent);
    }
}

}  // namespace tarnwick::restore::target
