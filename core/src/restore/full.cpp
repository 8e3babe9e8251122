// The full restore and the file-system routines that both restores share.
//
// The restore is planned whole before it touches anything: every row's stored copy is
// found and checked (the content of every object to be written verified), every target is
// checked for links and for anything in its way, and only then are newer files deleted and
// the checkpoint's files written. A restore that fails in planning leaves the tree exactly
// as it was.
//
// What is already right is left alone: a file of an object-store checkpoint whose current
// content (from the snapshot, which the stat cache makes cheap) is exactly the row's
// object is not written, and its object, found like all the others (a missing one still
// fails the restore before anything changes), is not read: its content is not needed, so
// a restore of a few changed files reads only their objects. Objects are read back on
// several threads, and the object-store files to write are written by
// several threads at once (restore/object_writes.hpp); legacy copies, and the odd row
// that cannot take that way, one by one as before.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/sqlite.hpp"
#include "base/threads.hpp"
#include "checkpoint/diff.hpp"
#include "db/schema.hpp"
#include "restore/legacy.hpp"
#include "restore/object_writes.hpp"
#include "restore/restore.hpp"
#include "restore/target.hpp"
#include "security/path_guard.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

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
    const store::ObjectRow* object = nullptr;  // set: an object checked the fast way
    bool fast = false;                         // written by object_writes
};

struct Plan {
    std::vector<fs::path> deletions;  // snapshot order
    std::vector<PlannedWrite> writes;  // row order
    std::unordered_map<std::string, store::ObjectRow> objects;  // rows of the objects to write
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
// target must vanish with the deletions. Directories met on the way are remembered, so
// rows sharing them look at each only once.
class WayCheck {
public:
    WayCheck(const fs::path& root, const std::set<std::string>& doomed) : root_(root), doomed_(doomed) {}

    Status check(std::string_view relative_path) {
        const auto parts = pieces(relative_path);
        if (parts.empty()) return fail(base::os_error_text(EISDIR));
        // A file at the top has the root as its parent directory: a root that is a link is
        // refused for it as any other parent would be, before anything changes.
        if (parts.size() == 1) {
            if (!root_checked_) {
                struct stat st {};
                root_is_link_ = ::lstat(root_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
                root_checked_ = true;
            }
            if (root_is_link_) return fail(kSymlink);
        }
        fs::path prefix = root_;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            prefix /= fs::path(std::string(parts[i]));
            const bool last = i + 1 == parts.size();
            std::string joined_prefix;
            if (!last) {
                joined_prefix = joined(parts, i + 1);
                const auto known = seen_.find(joined_prefix);
                if (known != seen_.end()) {
                    if (known->second == Seen::directory) continue;
                    return {};  // nothing will stand there: the rest is made fresh
                }
            }
            struct stat st {};
            if (::lstat(prefix.c_str(), &st) != 0) {
                if (errno == ENOENT) {
                    if (!last) seen_.emplace(std::move(joined_prefix), Seen::absent);
                    return {};
                }
                return fail(base::last_os_error());
            }
            if (S_ISLNK(st.st_mode)) return fail(kSymlink);
            if (!last) {
                if (S_ISDIR(st.st_mode)) {
                    seen_.emplace(std::move(joined_prefix), Seen::directory);
                    continue;
                }
                if (doomed_.contains(joined_prefix)) {
                    seen_.emplace(std::move(joined_prefix), Seen::absent);
                    return {};
                }
                return fail(base::os_error_text(EEXIST));
            }
            if (S_ISDIR(st.st_mode) && !emptied_by_deletions(prefix, joined(parts, i + 1), doomed_)) {
                return fail(base::os_error_text(EISDIR));
            }
        }
        return {};
    }

private:
    enum class Seen { directory, absent };
    const fs::path& root_;
    const std::set<std::string>& doomed_;
    std::unordered_map<std::string, Seen> seen_;
    bool root_checked_ = false;
    bool root_is_link_ = false;
};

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

// The current file at `relative_path`, when exactly one file of the snapshot has that path
// and its name on disk is that path itself.
std::optional<std::size_t> current_file(const snapshot::Snapshot& current, std::string_view relative_path) {
    const auto& entries = current.entries();
    const auto found = std::lower_bound(entries.begin(), entries.end(), relative_path,
                                        [&current](const snapshot::Snapshot::Entry& e, std::string_view path) {
                                            return current.text_of(e) < path;
                                        });
    if (found == entries.end() || current.text_of(*found) != relative_path || found->raw_length != 0) {
        return std::nullopt;
    }
    if (found + 1 != entries.end() && current.text_of(*(found + 1)) == relative_path) return std::nullopt;
    return static_cast<std::size_t>(found - entries.begin());
}

// Whether the row's file already holds exactly the row's object. Only for a path that one
// row alone names: with several, the last one's content must win.
bool already_restored(const Row& row, const snapshot::Snapshot& current, std::size_t rows_with_path) {
    if (!row.object_hash || rows_with_path != 1) return false;
    const auto index = current_file(current, row.relative_path);
    return index && row.object_hash->size() == 64 && current.hash_hex(*index) == *row.object_hash;
}

// One object to read back before anything changes, found the fast way; `position` is its
// row's place among the rows checked, which orders failures.
struct ObjectCheck {
    std::size_t position = 0;
    const Row* row = nullptr;
    const store::ObjectRow* object = nullptr;
};

// The first failure among the objects found the fast way, each read once and checked
// against its catalogue row, on several threads: (position, message). Only positions
// before `limit` matter. An empty message means the object could no longer be opened.
std::optional<std::pair<std::size_t, std::string>> verify_objects(const store::ObjectReader& reader,
                                                                  const std::vector<ObjectCheck>& checks,
                                                                  std::size_t limit) {
    std::vector<std::size_t> jobs;
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < checks.size() && checks[i].position < limit; ++i) {
        if (seen.insert(*checks[i].row->object_hash).second) jobs.push_back(i);
    }
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::optional<std::pair<std::size_t, std::string>> first;
    auto work = [&] {
        for (;;) {
            const std::size_t j = next.fetch_add(1);
            if (j >= jobs.size()) return;
            const ObjectCheck& check = checks[jobs[j]];
            {
                std::lock_guard lock(mutex);
                if (first && first->first < check.position) return;
            }
            Status checked;
            // The one place an object is read back before the restore changes anything.
            if (auto fd = reader.open(*check.row->object_hash, check.object->storage_path)) {
                checked = store::verify_object(fd->get(), *check.row->object_hash, check.object->size,
                                               check.object->compression);
            } else {
                checked = fail(std::string());
            }
            if (checked) continue;
            std::lock_guard lock(mutex);
            if (!first || check.position < first->first) first.emplace(check.position, checked.error());
        }
    };
    const std::size_t workers = std::min(snapshot::worker_count(), std::max<std::size_t>(jobs.size(), 1));
    base::run_on_threads(workers, work);
    return first;
}

// The catalogue rows of every object the rows name, in a few statements (none for a
// legacy checkpoint).
Result<std::unordered_map<std::string, store::ObjectRow>> objects_of(Connection& db, bool object_store,
                                                                     const std::vector<Row>& rows) {
    if (!object_store) return std::unordered_map<std::string, store::ObjectRow>();
    std::vector<std::string> hashes;
    for (const auto& row : rows) {
        if (row.object_hash && !target::is_metadata_path(row.relative_path) && store::validate_hash(*row.object_hash)) {
            hashes.push_back(*row.object_hash);
        }
    }
    return store::object_rows(db, hashes);
}

Result<Plan> plan_restore(const fs::path& root, Connection& db, const std::string& checkpoint_id, bool object_store,
                          const std::vector<Row>& rows, Result<std::unordered_map<std::string, store::ObjectRow>> objects,
                          const snapshot::Snapshot& current, base::Progress* progress) {
    if (progress != nullptr) progress->stage(base::ProgressStage::verifying, rows.size(), stored_bytes(rows));
    Plan plan;
    std::map<std::string, std::size_t> kept;  // rows per path
    for (const auto& row : rows) ++kept[row.relative_path];
    std::set<std::string> doomed;
    for (std::size_t i = 0; i < current.size(); ++i) {
        const std::string_view relative_path = current.relative_path(i);
        if (kept.contains(std::string(relative_path)) || target::is_metadata_path(relative_path)) continue;
        auto path = security::resolve_under(root, std::string(relative_path));
        if (!path) return fail("current path escaped project root");
        plan.deletions.push_back(std::move(*path));
        doomed.insert(std::string(relative_path));
    }

    if (!objects) return fail(std::move(objects.error()));
    plan.objects.swap(*objects);
    const store::ObjectReader reader(root);

    // Row by row, in order. Every row's stored copy is found, also where the file needs no
    // write; the content of the objects to write, found the fast way, is read back
    // afterwards, all at once, and the first failure in row order is the one reported.
    std::vector<ObjectCheck> checks;
    std::optional<std::pair<std::size_t, std::string>> failure;
    std::set<std::string> written;  // as the file system will see them
    WayCheck way(root, doomed);
    std::size_t position = 0;
    for (const auto& row : rows) {
        if (target::is_metadata_path(row.relative_path)) continue;
        PlannedWrite write{&row, {}, {}, nullptr, false};
        Status checked;
        // A file that already holds the object needs nothing of it but that it is there:
        // its content is read only when it is written.
        const bool in_place = object_store && already_restored(row, current, kept[row.relative_path]);
        if (object_store) {
            const auto object = row.object_hash ? plan.objects.find(*row.object_hash) : plan.objects.end();
            const bool fast = object != plan.objects.end() &&
                              (object->second.compression == store::stream::kNone ||
                               object->second.compression == store::stream::kZstd) &&
                              reader.present(*row.object_hash, object->second.storage_path);
            if (fast) {
                // An object to write is opened, with no link followed at any level, when it
                // is read back below; one that cannot be takes the checked way there.
                write.object = &object->second;
                if (!in_place) checks.push_back({position, &row, write.object});
            } else {
                checked = check_object(root, db, row);
            }
        } else {
            auto source = legacy::checked_source(root, checkpoint_id, row.storage_path);
            if (source) {
                write.source = std::move(*source);
            } else {
                checked = fail(source.error());
            }
        }
        base::progress_file(progress, row_bytes(row));
        if (checked && in_place) {
            // Found by the walk, so reached through no link: nothing to check on its way.
            const auto parts = pieces(row.relative_path);
            written.insert(joined(parts, parts.size()));
            ++position;
            continue;
        }
        // A NUL would cut the path short at the system call, naming another file.
        auto path = !checked || row.relative_path.find('\0') != std::string::npos
                        ? std::nullopt
                        : security::resolve_under(root, row.relative_path);
        if (checked && !path) checked = fail(kRestoreEscape);
        if (checked) checked = way.check(row.relative_path);
        if (!checked) {
            failure.emplace(position, checked.error());
            break;
        }
        write.target = std::move(*path);
        write.fast = write.object != nullptr && kept[row.relative_path] == 1 &&
                     object_writes::is_clean(row.relative_path);
        const auto parts = pieces(row.relative_path);
        written.insert(joined(parts, parts.size()));
        plan.writes.push_back(std::move(write));
        ++position;
    }
    if (auto bad = verify_objects(reader, checks, failure ? failure->first : position)) {
        if (bad->second.empty()) {
            // The object vanished or changed shape since planning began: the checked way
            // tells exactly what is wrong with it.
            const auto found = std::find_if(checks.begin(), checks.end(),
                                            [&](const ObjectCheck& c) { return c.position == bad->first; });
            auto checked = check_object(root, db, *found->row);
            bad->second = checked ? std::string("backup object file missing") : checked.error();
        }
        failure = std::move(bad);
    }
    if (failure) return fail(std::move(failure->second));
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

Status write_one_by_one(const fs::path& root, Connection& db, bool object_store, const PlannedWrite& write) {
    return object_store ? target::write(root, write.target,
                                        [&] {
                                            return store::restore_object_to(root, db, *write.row->object_hash,
                                                                            write.target);
                                        })
                        : target::write(root, write.target,
                                        [&] { return legacy::copy_replace(write.source, write.target); });
}

Status write_checkpoint_files(const fs::path& root, Connection& db, bool object_store, const Plan& plan,
                              base::Progress* progress) {
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (const auto& write : plan.writes) bytes += row_bytes(*write.row);
        progress->stage(base::ProgressStage::restoring, plan.writes.size(), bytes);
    }
    std::vector<object_writes::ObjectWrite> fast;
    std::vector<const PlannedWrite*> fast_source;
    for (const auto& write : plan.writes) {
        if (!write.fast) continue;
        fast.push_back({write.row->relative_path, *write.row->object_hash, write.object});
        fast_source.push_back(&write);
    }
    const store::ObjectReader reader(root);
    auto outcome = object_writes::write_all(root, reader, fast, snapshot::worker_count(), progress);
    if (!outcome.status) return outcome.status;
    // Whatever the fast way could not open, and every other row, the checked way, in order.
    std::set<const PlannedWrite*> again;
    for (const std::size_t i : outcome.not_found) again.insert(fast_source[i]);
    for (const auto& write : plan.writes) {
        if (write.fast && !again.contains(&write)) continue;
        if (auto done = write_one_by_one(root, db, object_store, write); !done) return done;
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
    // The walk and the catalogue reads wait on different things, so they run side by side;
    // failures are reported in the order the steps come in, the rows' first.
    std::optional<Result<snapshot::Snapshot>> taken;
    base::RunBeside walking([&] {
        taken.emplace(snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .progress = progress}));
    });
    auto rows = load_rows(*db, checkpoint_id);
    std::optional<Result<std::unordered_map<std::string, store::ObjectRow>>> objects;
    if (rows) objects.emplace(objects_of(*db, object_store, *rows));
    walking.wait();
    if (!rows) return fail(rows.error());
    auto& current = *taken;
    if (!current) return fail(current.error());

    auto plan = plan_restore(root, *db, checkpoint_id, object_store, *rows, std::move(*objects), *current, progress);
    if (!plan) return fail(plan.error());
    *current = snapshot::Snapshot();
    if (auto deleted = delete_newer_files(root, plan->deletions); !deleted) return deleted;
    return write_checkpoint_files(root, *db, object_store, *plan, progress);
}

}  // namespace tarnwick::restore
