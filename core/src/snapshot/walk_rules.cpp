#include "snapshot/walk_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::snapshot {
namespace {

// Parts of the metadata directory that hold copies, objects and logs rather than state the
// user would want back; `recovery/` keeps a damaged metadata folder a recovery replaced.
constexpr std::array<std::string_view, 6> kExcludedSubtrees = {
    ".tarnwick/rust_checkpoints/", ".tarnwick/rust_objects/", ".tarnwick/checkpoints/", ".tarnwick/logs/",
    ".tarnwick/reports/",          ".tarnwick/recovery/",
};

// Files the engine and its front end write themselves; they are left out in every directory.
constexpr std::array<std::string_view, 18> kExcludedNames = {
    "watch.log",           "state.json",          "engine.pid",
    "engine.log",          "engine.sock",         "tarnwick.db",
    "TARNWICK_ASK.md",     "scan_cache.json",     "tarnwick.db-wal",
    "tarnwick.db-shm",     "anchor_meta.json",    "project_map.json",
    "watch_state.json",    "TARNWICK_GUARD.md",   "TARNWICK_EXPLAIN.md",
    "analysis_cache.json", "ui_label_index.json", "TARNWICK_PATCH_REQUEST.md",
};

bool is_ascii(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// An ignore file larger than this is no list of patterns a person wrote.
constexpr off_t kMaxIgnoreFile = 1 << 20;

}  // namespace

std::span<const std::string_view> excluded_file_names() { return kExcludedNames; }

// Converting the joined text equals converting each component, because `/` ends any
// invalid run and blocks composition. ASCII is already its own NFC, which spares nearly
// every path the work.
std::string relative_text(std::string_view raw) {
    if (is_ascii(raw)) return std::string(raw);
    return base::nfc(base::utf8_lossy(raw));
}

bool is_excluded_name(std::string_view name) {
    for (const auto excluded : kExcludedNames) {
        if (name == excluded) return true;
    }
    return false;
}

bool in_excluded_subtree(std::string_view relative) {
    for (const auto subtree : kExcludedSubtrees) {
        if (relative.starts_with(subtree)) return true;
    }
    return false;
}

Result<Rules> Rules::load(int root_fd) {
    // A link is followed: reading it harms nothing, and people keep such files in one place.
    const int fd = ::openat(root_fd, std::string(ignore::kFileName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            // A link that leads nowhere means rules the user meant to have are missing.
            struct stat link {};
            if (::fstatat(root_fd, std::string(ignore::kFileName).c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
                return Rules();
            return fail(std::string(ignore::kFileName) + " is a link that leads nowhere");
        }
        return fail(std::string(ignore::kFileName) + " cannot be read: " + base::last_os_error());
    }
    base::UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(std::string(ignore::kFileName) + " cannot be read: " + base::last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(std::string(ignore::kFileName) + " is not a regular file");
    if (st.st_size > kMaxIgnoreFile) return fail(std::string(ignore::kFileName) + " is larger than 1 MiB");
    std::string content;
    char buffer[8192];
    for (;;) {
        auto n = base::read_some(fd, buffer, sizeof buffer);
        if (!n) return fail(std::string(ignore::kFileName) + " cannot be read: " + n.error());
        if (*n == 0) break;
        content.append(buffer, *n);
        if (content.size() > static_cast<std::size_t>(kMaxIgnoreFile)) {
            return fail(std::string(ignore::kFileName) + " is larger than 1 MiB");
        }
    }
    return Rules(ignore::IgnoreFile::parse(content));
}

std::optional<LeftOut> Rules::directory_left_out(std::string_view name, std::string_view relative) const {
    if (const auto* line = file_.match(relative, true)) {
        if (line->negated) return std::nullopt;
        return LeftOut{LeftOut::Rule::ignore_line, line->line, line->text};
    }
    if (is_ignored_dir({name, true})) return LeftOut{};
    return std::nullopt;
}

std::optional<LeftOut> Rules::file_left_out(std::string_view name, std::string_view relative) const {
    if (is_excluded_name(name)) return LeftOut{LeftOut::Rule::file_name, 0, {}};
    if (const auto* line = file_.match(relative, false); line != nullptr && !line->negated) {
        return LeftOut{LeftOut::Rule::ignore_line, line->line, line->text};
    }
    return std::nullopt;
}

bool walk_enters(const Rules& rules, std::string_view name, std::string_view relative) {
    // Every file below an excluded subtree would be dropped by its relative path, so the
    // subtree (the object store, often the largest part) is not entered at all.
    if (!rules.has_file()) {
        if (is_ignored_dir({name, true})) return false;
        return !in_excluded_subtree(relative_text(relative));
    }
    std::string text = relative_text(relative);
    if (in_excluded_subtree(text)) return false;
    if (text.ends_with('/')) text.pop_back();
    return !rules.directory_left_out(name, text);
}

}  // namespace tarnwick::snapshot
