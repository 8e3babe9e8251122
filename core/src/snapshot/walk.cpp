#include "snapshot/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "snapshot/stat_cache.hpp"

namespace tarnwick::snapshot {
namespace {

constexpr std::string_view kMetadataPrefix = ".tarnwick/";

// Parts of the metadata directory that hold copies, objects and logs rather than state the
// user would want back.
constexpr std::array<std::string_view, 5> kExcludedSubtrees = {
    ".tarnwick/rust_checkpoints/", ".tarnwick/rust_objects/", ".tarnwick/checkpoints/",
    ".tarnwick/logs/",             ".tarnwick/reports/",
};

// Files the engine and its front end write themselves; they are left out in every directory.
constexpr std::array<std::string_view, 18> kExcludedNames = {
    "watch.log",          "state.json",          "engine.pid",        "engine.log",
    "engine.sock",        "tarnwick.db",         "TARNWICK_ASK.md",   "scan_cache.json",
    "tarnwick.db-wal",    "tarnwick.db-shm",     "anchor_meta.json",  "project_map.json",
    "watch_state.json",   "TARNWICK_GUARD.md",   "TARNWICK_EXPLAIN.md", "analysis_cache.json",
    "ui_label_index.json", "TARNWICK_PATCH_REQUEST.md",
};

bool is_ascii(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Raw relative bytes to the stored form: lossy UTF-8, then NFC. Converting the joined text
// equals converting each component, because `/` ends any invalid run and blocks
// composition. ASCII is already its own NFC, which spares nearly every path the work.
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

// Files the engine makes and removes again beside its own state while other commands run:
// SQLite's rollback journal (present while a new catalogue is set up), lock files, and the
// temporaries through which state files are replaced. Listed by the walk, one could be gone
// before it is hashed or stored and fail the creation for nothing the user did; a copy of
// one would never be wanted back. The stat cache is rewritten by every snapshot that uses
// it, so a snapshot that took it in would never find the project unchanged.
bool is_transient_metadata(std::string_view relative) {
    if (!relative.starts_with(kMetadataPrefix)) return false;
    const std::string_view name = relative.substr(kMetadataPrefix.size());
    if (name.find('/') != std::string_view::npos) return false;
    return name == "tarnwick.db-journal" || name == stat_cache::kFileName || name.ends_with(".lock") ||
           (name.starts_with('.') && name.ends_with(".tmp"));
}

bool in_excluded_subtree(std::string_view relative) {
    for (const auto subtree : kExcludedSubtrees) {
        if (relative.starts_with(subtree)) return true;
    }
    return false;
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

enum class Kind : unsigned char { directory, regular };

// One directory's entries in the order the OS listed them. Names share one buffer so a
// listing costs two allocations however many entries it has.
struct Listing {
    struct Entry {
        std::size_t offset;
        std::size_t length;
        Kind kind;
    };
    std::string names;
    std::vector<Entry> entries;

    std::string_view name(const Entry& entry) const { return {names.data() + entry.offset, entry.length}; }
};

// Reads a whole directory and closes it again before the walk goes deeper, so a deep tree
// never runs out of descriptors. Entries that are neither directories nor regular files
// are dropped here; an entry whose type cannot be read has vanished and is dropped too.
// A read error part-way keeps what was listed before it.
std::optional<Listing> list_directory(const char* path, bool follow_link) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    Listing listing;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        Kind kind;
        switch (entry->d_type) {
            case DT_DIR:
                kind = Kind::directory;
                break;
            case DT_REG:
                kind = Kind::regular;
                break;
            case DT_UNKNOWN: {
                // Some file systems do not report types in the listing.
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    kind = Kind::directory;
                } else if (S_ISREG(st.st_mode)) {
                    kind = Kind::regular;
                } else {
                    continue;
                }
                break;
            }
            default:
                continue;
        }
        listing.entries.push_back({listing.names.size(), name.size(), kind});
        listing.names.append(name);
    }
    ::closedir(dir);
    return listing;
}

}  // namespace

Snapshot walk(const std::filesystem::path& root) {
    const std::string& root_text = root.native();
    std::string names;
    std::vector<Snapshot::Name> found;

    // The root is the one place a link is followed. A root that is not a directory has no
    // project files; it would otherwise be listed as a file with an empty relative path.
    struct stat st {};
    if (::stat(root_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Snapshot(root);
    if (is_ignored_dir({root_name(root_text), true})) return Snapshot(root);
    auto top = list_directory(root_text.c_str(), true);
    if (!top) return Snapshot(root);

    std::string prefix = root_text;
    if (prefix.back() != '/') prefix.push_back('/');

    struct Frame {
        Listing listing;
        std::size_t next = 0;
        std::size_t relative_length = 0;  // this directory's raw relative path, with its `/`
    };
    std::vector<Frame> stack;
    stack.push_back({std::move(*top), 0, 0});

    std::string relative;  // raw bytes of the entry at hand, relative to the root
    std::string path;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.listing.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Listing::Entry& entry = frame.listing.entries[frame.next++];
        const std::string_view name = frame.listing.name(entry);
        relative.resize(frame.relative_length);
        relative.append(name);

        if (entry.kind == Kind::directory) {
            if (is_ignored_dir({name, true})) continue;
            // Every file below an excluded subtree would be dropped by its relative path, so
            // the subtree (the object store, often the largest part) is not entered at all.
            relative.push_back('/');
            if (in_excluded_subtree(relative_text(relative))) continue;
            // Opened without the trailing `/`, which would make the kernel follow a link
            // that replaced the directory since it was listed.
            path.assign(prefix).append(relative, 0, relative.size() - 1);
            auto listing = list_directory(path.c_str(), false);
            if (!listing) continue;
            const std::size_t length = relative.size();
            stack.push_back({std::move(*listing), 0, length});  // `frame` and `name` are stale now
            continue;
        }

        if (is_excluded_name(name)) continue;
        // Inside the metadata directory only names the front end can show are kept.
        if (relative.starts_with(kMetadataPrefix) && !base::is_valid_utf8(name)) continue;
        Snapshot::Name record;
        record.offset = names.size();
        if (is_ascii(relative)) {
            // ASCII is its own NFC: the name on disk is the relative text.
            if (is_transient_metadata(relative)) continue;
            names.append(relative);
            record.text_length = static_cast<std::uint32_t>(relative.size());
        } else {
            const std::string text = relative_text(relative);
            if (is_transient_metadata(text)) continue;
            names.append(text);
            record.text_length = static_cast<std::uint32_t>(text.size());
            if (text != relative) {
                names.append(relative);
                record.raw_length = static_cast<std::uint32_t>(relative.size());
            }
        }
        found.push_back(record);
    }

    // Sorted while the records are small; stable, so equal paths keep the walk's order.
    std::stable_sort(found.begin(), found.end(), [&names](const Snapshot::Name& a, const Snapshot::Name& b) {
        return std::string_view(names.data() + a.offset, a.text_length) <
               std::string_view(names.data() + b.offset, b.text_length);
    });
    return Snapshot::from_names(root, std::move(names), found);
}

}  // namespace tarnwick::snapshot
