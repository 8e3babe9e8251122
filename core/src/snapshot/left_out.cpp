/*
 * Lists what the rules leave out by a depth-first walk from the project root over a stack of raw
 * relative directory paths, looking at each entry without following links. A directory the rules
 * leave out is recorded and not entered, so only its top-most folder appears. A root whose own
 * name is an ignored directory is reported alone as "". The result is sorted at the end, so the
 * walk order does not matter.
 */
#include "snapshot/left_out.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/fs.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::snapshot {
namespace {

constexpr std::string_view kMetadataPrefix = ".tarnwick/";

// Inside the metadata directory only what a person's own line leaves out is news: the
// engine's files there are left out by name in every project.
bool worth_listing(const std::string& relative, const LeftOut& why) {
    // Under `.tarnwick/`, only entries left out by an ignore line are listed.
    return why.rule == LeftOut::Rule::ignore_line || !relative.starts_with(kMetadataPrefix);
}

std::string_view last_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::vector<LeftOutPath>> list_left_out(const std::filesystem::path& root) {
    std::vector<LeftOutPath> out;
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An unopenable root gives an empty list rather than a failure.
    if (!root_fd.valid()) return out;
    auto rules = Rules::load(root_fd.get());
    if (!rules) return fail(std::move(rules.error()));
    // The normalised path is kept alive: the name is a view into it.
    const std::filesystem::path normal = std::filesystem::path(root).lexically_normal();
    // Normalising turns `proj/.` into `proj/`, whose last name is then `proj`.
    if (is_ignored_dir({last_name(normal.native()), true})) {
        out.push_back({"", true, LeftOut{}});
        return out;
    }
    // Raw relative paths of directories still to list, each ending in `/` (the root "").
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        // Subdirectories are opened relative to the root descriptor and with O_NOFOLLOW, so one
        // replaced by a link since it was listed fails to open and is skipped.
        const int fd = dir.empty() ? ::openat(root_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::openat(root_fd.get(), dir.substr(0, dir.size() - 1).c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            ::close(fd);
            continue;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // Not following links makes a link neither a directory nor a regular file, so a link
            // is never listed or entered.
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::string raw = dir + std::string(name);
            // The raw path opens things; the text form is what the rules see and what is reported.
            const std::string text = relative_text(raw);
            if (S_ISDIR(st.st_mode)) {
                if (in_excluded_subtree(text + "/")) continue;
                if (auto why = rules->directory_left_out(name, text)) {
                    if (worth_listing(text, *why)) out.push_back({text, true, std::move(*why)});
                    continue;
                }
                // Only directories that are not left out are entered, so nothing below a listed
                // folder is listed.
                pending.push_back(raw + "/");
            } else if (S_ISREG(st.st_mode)) {
                if (auto why = rules->file_left_out(name, text); why && worth_listing(text, *why)) {
                    out.push_back({text, false, std::move(*why)});
                }
            }
        }
        ::closedir(listing);
    }
    std::sort(out.begin(), out.end(),
              [](const LeftOutPath& a, const LeftOutPath& b) { return a.relative_path < b.relative_path; });
    return out;
}

}  // namespace tarnwick::snapshot
