// The full restore and the file-system routines that both restores share.
//
// The restore is planned whole before it touches anything: every row's stored copy is
// found and checked (object content verified), every target is checked for links and for
// anything in its way, and only then are newer files deleted and the checkpoint's files
// written. A restore that fails in planning leaves the tree exactly as it was.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/diff.hpp"
#include "db/schema.hpp"
#include "restore/legacy.hpp"
#include "restore/restore.hpp"
#include "restore/target.hpp"
#include "security/path_guard.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"

namespace tarnwick::restore {
namespace {

using base::sqlite::Connection;

constexpr const char* kSymlink = "restore path contains symlink";
constexpr const char* kRestoreEscape = "restore path escaped project root";

struct Row {
    std::string relative_path;
    std::string storage_path;
    std::int64_t size = 0;
    std::optional<std::string> object_hash;
};

struct PlannedWrite {
    const Row* row = nullptr;
    fs::path source;  // legacy copy; unused for objects
    fs::path target;
};

struct Plan {
    std::vector<fs::path> deletions;  // snapshot order
    std::vector<PlannedWrite> writes;  // row order
};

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
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

// Progress counts a row by its recorded size; a negative one (a damaged row) counts as 0.
std::uint64_t row_bytes(const Row& row) { return static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0)); }

std::uint64_t stored_bytes(const std::vector<Row>& rows) {
    std::uint64_t bytes = 0;
    for (const auto& row : rows) bytes += row_bytes(row);
    return bytes;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return base::path_starts_with(a, b) && base::path_starts_with(b, a);
}

Result<std::optional<std::string>> engine_version(Connection& db, const std::string& checkpoint_id) {
    auto stmt = db.prepare("SELECT engine_version FROM checkpoints WHERE checkpoint_id = ?");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_text(1, checkpoint_id); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("checkpoint not found");
    return stmt->opt_text(0);
}

Result<std::vector<Row>> load_rows(Connection& db, const std::string& checkpoint_id) {
    auto stmt = db.prepare(
        "SELECT relative_path, storage_path, size, object_hash FROM checkpoint_files WHERE checkpoint_id = ?");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_text(1, checkpoint_id); !bound) return fail(bound.error());
    std::vector<Row> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto relative_path = stmt->text(0);
        if (!relative_path) return fail(relative_path.error());
        auto storage_path = stmt->text(1);
        if (!storage_path) return fail(storage_path.error());
        auto size = stmt->integer(2);
        if (!size) return fail(size.error());
        auto object_hash = stmt->opt_text(3);
        if (!object_hash) return fail(object_hash.error());
        rows.push_back(Row{std::move(*relative_path), std::move(*storage_path), *size, std::move(*object_hash)});
    }
    return rows;
}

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

// What the write of one row will meet on its way, judged as the tree will be once the
// deletions are done: a link at any existing component is refused, a file standing where
// a directory must be made must be due for deletion, and a directory standing at the
// target must vanish with the deletions.
Status check_target_way(const fs::path& root, std::string_view relative_path, const std::set<std::string>& doomed) {
    const auto parts = pieces(relative_path);
    if (parts.empty()) return fail(base::os_error_text(EISDIR));
    fs::path prefix = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        prefix /= fs::path(std::string(parts[i]));
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return fail(base::last_os_error());
        }
        if (S_ISLNK(st.st_mode)) return fail(kSymlink);
        const bool last = i + 1 == parts.size();
        if (!last) {
            if (S_ISDIR(st.st_mode)) continue;
            if (doomed.contains(joined(parts, i + 1))) return {};
            return fail(base::os_error_text(EEXIST));
        }
        if (S_ISDIR(st.st_mode) && !emptied_by_deletions(prefix, joined(parts, i + 1), doomed)) {
            return fail(base::os_error_text(EISDIR));
        }
    }
    return {};
}

// The stored copy of one object-store row, its content verified against the catalogue.
Status check_object(const fs::path& root, Connection& db, const Row& row) {
    if (!row.object_hash) return fail("backup object hash missing");
    auto source = store::resolve_object(root, db, *row.object_hash);
    if (!source) return fail(source.error());
    const auto st = base::stat_follow(*source);
    if (!st || !S_ISREG(st->st_mode)) return fail("checkpoint file missing");
    if (auto checked = ensure_existing_path_has_no_symlink(*source); !checked) return checked;
    auto storage = store::object_storage_from_db(db, *row.object_hash);
    if (!storage) return fail(storage.error());
    if (!*storage) return fail("backup object missing from database");
    return store::verify_file_content(*source, *row.object_hash, (*storage)->size, (*storage)->compression);
}

Result<Plan> plan_restore(const fs::path& root, Connection& db, const std::string& checkpoint_id, bool object_store,
                          const std::vector<Row>& rows, const std::vector<snapshot::SnapshotFile>& current,
                          base::Progress* progress) {
    if (progress != nullptr) progress->stage(base::ProgressStage::verifying, rows.size(), stored_bytes(rows));
    Plan plan;
    std::set<std::string> kept;
    for (const auto& row : rows) kept.insert(row.relative_path);
    std::set<std::string> doomed;
    for (const auto& file : current) {
        if (kept.contains(file.relative_path) || target::is_metadata_path(file.relative_path)) continue;
        auto path = security::resolve_under(root, file.relative_path);
        if (!path) return fail("current path escaped project root");
        plan.deletions.push_back(std::move(*path));
        doomed.insert(file.relative_path);
    }

    std::set<std::string> written;  // as the file system will see them
    for (const auto& row : rows) {
        if (target::is_metadata_path(row.relative_path)) continue;
        PlannedWrite write{&row, {}, {}};
        if (object_store) {
            if (auto checked = check_object(root, db, row); !checked) return fail(checked.error());
        } else {
            auto source = legacy::checked_source(root, checkpoint_id, row.storage_path);
            if (!source) return fail(source.error());
            write.source = std::move(*source);
        }
        base::progress_file(progress, row_bytes(row));
        // A NUL would cut the path short at the system call, naming another file.
        auto path = row.relative_path.find('\0') == std::string::npos
                        ? security::resolve_under(root, row.relative_path)
                        : std::nullopt;
        if (!path) return fail(kRestoreEscape);
        write.target = std::move(*path);
        if (auto way = check_target_way(root, row.relative_path, doomed); !way) return fail(way.error());
        const auto parts = pieces(row.relative_path);
        written.insert(joined(parts, parts.size()));
        plan.writes.push_back(std::move(write));
    }
    // Two rows where one path lies inside the other cannot both be files.
    for (const auto& path : written) {
        const auto below = written.lower_bound(path + "/");
        if (below != written.end() && below->starts_with(path + "/")) return fail(base::os_error_text(EEXIST));
    }
    return plan;
}

Status delete_newer_files(const fs::path& root, const std::vector<fs::path>& deletions) {
    for (const auto& path : deletions) {
        if (!base::stat_follow(path)) continue;
        if (auto clean = target::ensure_no_symlink_below(root, path); !clean) return clean;
        if (auto removed = base::remove_file(path); !removed) return removed;
        remove_empty_parents(root, path.parent_path());
    }
    return {};
}

Status write_checkpoint_files(const fs::path& root, Connection& db, bool object_store,
                              const std::vector<PlannedWrite>& writes, base::Progress* progress) {
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (const auto& write : writes) bytes += row_bytes(*write.row);
        progress->stage(base::ProgressStage::restoring, writes.size(), bytes);
    }
    for (const auto& write : writes) {
        Status done = object_store ? target::write(root, write.target,
                                                   [&] {
                                                       return store::restore_object_to(root, db, *write.row->object_hash,
                                                                                     write.target);
                                                   })
                                   : target::write(root, write.target,
                                                   [&] { return legacy::copy_replace(write.source, write.target); });
        if (!done) return done;
        base::progress_file(progress, row_bytes(*write.row));
    }
    return {};
}

}  // namespace

Status ensure_existing_path_has_no_symlink(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(base::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return fail(kSymlink);
    return {};
}

Status set_readonly(const fs::path& path, bool readonly) {
    auto st = base::stat_follow(path);
    if (!st) return fail(st.error());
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
        if (parent == dir) return;
        dir = std::move(parent);
    }
}

Status restore(const fs::path& root, const std::string& checkpoint_id, base::Progress* progress) {
    if (!base::stat_follow(db::catalogue_path(root))) return fail("checkpoint database missing");
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    auto version = engine_version(*db, checkpoint_id);
    if (!version) return fail(version.error());
    const bool object_store = checkpoint::diff::is_object_store(*version);
    auto rows = load_rows(*db, checkpoint_id);
    if (!rows) return fail(rows.error());
    auto current = snapshot::collect(root, progress);
    if (!current) return fail(current.error());

    auto plan = plan_restore(root, *db, checkpoint_id, object_store, *rows, *current, progress);
    if (!plan) return fail(plan.error());
    if (auto deleted = delete_newer_files(root, plan->deletions); !deleted) return deleted;
    return write_checkpoint_files(root, *db, object_store, plan->writes, progress);
}

}  // namespace tarnwick::restore
