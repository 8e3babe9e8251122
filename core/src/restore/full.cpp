// The full restore. The file-system routines both restores share are in target.cpp, the
// check of each target's way through the tree in way_check.cpp.
//
// The restore is planned whole before it touches anything: the stored copy of every file
// to write is found (its object's catalogue row, or its legacy copy), every target is
// checked for links, for anything in its way, for names and paths its file system would
// refuse and for lying inside a folder checkpoints leave out, and every file system that
// receives files is checked for room. Then the missing directories that nothing stands in
// the way of are made, and every file to write is staged beside its target, its object
// opened, its content read once and checked while it is written
// (restore/object_writes.hpp), and made durable; only then are newer files deleted and
// the staged files renamed into place, and the directories changed made durable. A
// restore that fails before the deletions (a missing or damaged object found while
// staging included) removes what it staged and made, and leaves the tree as it was.
//
// What is already right is left alone: a file of an object-store checkpoint whose current
// content (from the snapshot, which the stat cache makes cheap) is exactly the row's
// object, and whose executable bit is as recorded, is not written, and its object is
// neither looked up nor read: the tree ends up as the checkpoint holds it whatever became
// of that copy. Once it has succeeded, the stat cache learns what was written and what was
// left in place (restore/cache_refresh.hpp).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/sqlite.hpp"
#include "base/temp_files.hpp"
#include "base/threads.hpp"
#include "checkpoint/diff.hpp"
#include "checkpoint/file_mode.hpp"
#include "db/schema.hpp"
#include "restore/cache_refresh.hpp"
#include "restore/legacy.hpp"
#include "restore/object_writes.hpp"
#include "restore/restore.hpp"
#include "restore/target.hpp"
#include "restore/way_check.hpp"
#include "security/path_guard.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

namespace tarnwick::restore {
namespace {

using base::sqlite::Connection;

// Staged files and the directories changed reach the disk through one syncfs of each file
// system written, after staging and again at the end: measured cheaper than a
// fdatasync of every file and an fsync of every directory.
constexpr object_writes::Sync kSync = object_writes::Sync::per_file_system;

struct Row {
    std::string relative_path;
    std::string storage_path;  // a legacy checkpoint's only
    std::int64_t size = 0;
    std::optional<std::string> object_hash;
    std::optional<std::int64_t> file_mode;
};

struct PlannedWrite {
    const Row* row = nullptr;
    std::string clean;                         // the path as the file system walks it: pieces joined by `/`
    fs::path source;                           // legacy copy, or an object file found the checked way
    store::ObjectRow found;                    // the row of an object found the checked way
    const store::ObjectRow* object = nullptr;  // the object's row when it is to be opened the fast way
    std::size_t depth = 0;                     // leading directories of the target's parent that stay
    bool parents_first = false;                // its missing directories may be made before staging
};

struct Deletion {
    fs::path path;
    std::string relative;
};

struct Plan {
    std::vector<Deletion> deletions;                            // snapshot order
    std::vector<PlannedWrite> writes;                           // row order
    std::unordered_map<std::string, store::ObjectRow> objects;  // rows of the objects to write
    std::vector<const Row*> in_place;                           // files already as the rows say
    bool object_store = false;
};

// Progress counts a row by its recorded size; a negative one (a damaged row) counts as 0.
std::uint64_t row_bytes(const Row& row) { return static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0)); }

std::uint64_t stored_bytes(const std::vector<Row>& rows) {
    std::uint64_t bytes = 0;
    for (const auto& row : rows) bytes += row_bytes(row);
    return bytes;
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

// Not the shared file-row loader: a damaged row's failure, which the answer carries, names
// the column by its place in this statement, without the loader's hash column.
// The rows come in the order of their ids, as the checkpoint id's index gives them. A
// creation writes a checkpoint's rows in one transaction, so their ids form one run: the
// rows are read straight from the table over that run (found through the index at its two
// ends), rather than each looked up through the index. Any row of another checkpoint inside
// the run is passed over, so the answer is the same however the ids lie.
Result<std::vector<Row>> load_rows(Connection& db, const std::string& checkpoint_id, bool object_store) {
    auto ends = db.prepare(
        "SELECT (SELECT min(id) FROM checkpoint_files WHERE checkpoint_id = ?1), "
        "(SELECT max(id) FROM checkpoint_files WHERE checkpoint_id = ?1)");
    if (!ends) return fail(ends.error());
    if (auto bound = ends->bind_text(1, checkpoint_id); !bound) return fail(bound.error());
    auto found = ends->step();
    if (!found) return fail(found.error());
    auto first = ends->opt_integer(0);
    if (!first) return fail(first.error());
    auto last = ends->opt_integer(1);
    if (!last) return fail(last.error());
    std::vector<Row> rows;
    if (!*first || !*last) return rows;
    auto stmt = db.prepare(
        "SELECT relative_path, storage_path, size, object_hash, file_mode FROM checkpoint_files "
        "WHERE id BETWEEN ?1 AND ?2 AND +checkpoint_id = ?3 ORDER BY id");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_int(1, **first); !bound) return fail(bound.error());
    if (auto bound = stmt->bind_int(2, **last); !bound) return fail(bound.error());
    if (auto bound = stmt->bind_text(3, checkpoint_id); !bound) return fail(bound.error());
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto relative_path = stmt->text(0);
        if (!relative_path) return fail(relative_path.error());
        // Only a legacy copy is found by its storage path; an object-store row's is checked
        // as every row's is, but not kept.
        std::string storage_path;
        if (object_store) {
            auto checked = stmt->text_view(1);
            if (!checked) return fail(checked.error());
        } else {
            auto text = stmt->text(1);
            if (!text) return fail(text.error());
            storage_path = std::move(*text);
        }
        auto size = stmt->integer(2);
        if (!size) return fail(size.error());
        auto object_hash = stmt->opt_text(3);
        if (!object_hash) return fail(object_hash.error());
        auto file_mode = stmt->opt_integer(4);
        if (!file_mode) return fail(file_mode.error());
        rows.push_back(
            Row{std::move(*relative_path), std::move(storage_path), *size, std::move(*object_hash), *file_mode});
    }
    return rows;
}

// What the staged files will take of each file system that receives them, against what
// it has: their bytes rounded up to whole blocks, one block and one entry for each
// directory to be made, and one entry per file.
class SpaceCheck {
public:
    explicit SpaceCheck(const fs::path& root) : root_(root) {}

    // The name limit of the file system `device`, whose directory `dir` is met first.
    Result<std::size_t> name_max(dev_t device, std::string_view dir) {
        auto info = info_of(device, dir);
        if (!info) return fail(std::move(info.error()));
        return (*info)->name_max;
    }

    Status add(dev_t device, std::string_view dir, std::string_view relative_path, std::uint64_t bytes,
               std::size_t new_dirs) {
        auto info = info_of(device, dir);
        if (!info) return fail(std::move(info.error()));
        FileSystem& fsys = **info;
        if (fsys.first_path.empty()) fsys.first_path.assign(relative_path);
        const std::uint64_t block = std::max<std::uint64_t>(fsys.block, 1);
        fsys.bytes += (bytes + block - 1) / block * block + new_dirs * block;
        fsys.entries += 1 + new_dirs;
        return {};
    }

    Status check() const {
        for (const auto& [device, fsys] : systems_) {
            if (fsys.bytes > fsys.available) {
                return fail("not enough free disk space to restore " + fsys.first_path + ": " +
                            std::to_string(fsys.bytes) + " bytes to write on its file system, " +
                            std::to_string(fsys.available) + " available");
            }
            if (fsys.limited_entries && fsys.entries > fsys.free_entries) {
                return fail("not enough free file entries to restore " + fsys.first_path + ": " +
                            std::to_string(fsys.entries) + " to make on its file system, " +
                            std::to_string(fsys.free_entries) + " available");
            }
        }
        return {};
    }

private:
    struct FileSystem {
        std::uint64_t block = 0;
        std::uint64_t available = 0;
        std::uint64_t free_entries = 0;
        bool limited_entries = false;
        std::size_t name_max = NAME_MAX;
        std::uint64_t bytes = 0;
        std::uint64_t entries = 0;
        std::string first_path;
    };

    Result<FileSystem*> info_of(dev_t device, std::string_view dir) {
        const auto known = systems_.find(device);
        if (known != systems_.end()) return &known->second;
        const fs::path path = dir.empty() ? root_ : root_ / fs::path(std::string(dir));
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) != 0) return fail(base::last_os_error());
        FileSystem fsys;
        fsys.block = st.f_frsize;
        fsys.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        fsys.free_entries = st.f_favail;
        fsys.limited_entries = st.f_files != 0;
        errno = 0;
        const long limit = ::pathconf(path.c_str(), _PC_NAME_MAX);
        if (limit > 0) fsys.name_max = static_cast<std::size_t>(limit);
        return &systems_.emplace(device, std::move(fsys)).first->second;
    }

    const fs::path& root_;
    std::map<dev_t, FileSystem> systems_;
};

// The object of one object-store row, found the checked way: its file in the store and
// its catalogue row. Its content is checked when it is staged.
Result<std::pair<fs::path, store::ObjectRow>> find_object(const fs::path& root, Connection& db, const Row& row) {
    if (!row.object_hash) return fail("backup object hash missing");
    auto source = store::resolve_object(root, db, *row.object_hash);
    if (!source) return fail(source.error());
    const auto st = base::stat_follow(*source);
    if (!st || !S_ISREG(st->st_mode)) return fail("checkpoint file missing");
    if (auto checked = target::ensure_existing_path_has_no_symlink(*source); !checked) return fail(checked.error());
    auto storage = store::object_storage_from_db(db, *row.object_hash);
    if (!storage) return fail(storage.error());
    if (!*storage) return fail("backup object missing from database");
    return std::make_pair(std::move(*source), store::ObjectRow{"", (*storage)->compression, (*storage)->size});
}

// Removes the temporary files of restores whose process is gone (a killed restore leaves
// them); those of a live restore stay.
void remove_stale_temporaries(const fs::path& root, const snapshot::Snapshot& current) {
    const long self = static_cast<long>(::getpid());
    for (const auto& raw : current.restore_temporaries()) {
        const auto slash = raw.rfind('/');
        const auto pid = base::temp_files::restore_writer_pid(slash == std::string::npos ? raw : raw.substr(slash + 1));
        // This process has staged nothing yet, so a name with its id is an older one's.
        if (!pid || (*pid != self && !base::temp_files::writer_gone(*pid))) continue;
        const fs::path path = root / fs::path(raw);
        struct stat st {};
        if (!target::ensure_no_symlink_below(root, path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        ::unlink(path.c_str());
    }
}

// The current file at `relative_path`, when exactly one file of the snapshot has that path
// and its name on disk is that path itself.
std::optional<std::size_t> current_file(const snapshot::Snapshot& current, std::string_view relative_path) {
    const auto& entries = current.entries();
    const auto found = std::lower_bound(
        entries.begin(), entries.end(), relative_path,
        [&current](const snapshot::Snapshot::Entry& e, std::string_view path) { return current.text_of(e) < path; });
    if (found == entries.end() || current.text_of(*found) != relative_path || found->raw_length != 0) {
        return std::nullopt;
    }
    if (found + 1 != entries.end() && current.text_of(*(found + 1)) == relative_path) return std::nullopt;
    return static_cast<std::size_t>(found - entries.begin());
}

// Whether the row's file already holds exactly the row's object, executable as recorded.
// Only for a path that one row alone names: with several, the last one's content must win.
// A file whose executable bit alone is wrong is written again like any other: the write
// brings the checks every write has.
bool already_restored(const Row& row, const snapshot::Snapshot& current, std::size_t rows_with_path) {
    if (!row.object_hash || rows_with_path != 1) return false;
    const auto index = current_file(current, row.relative_path);
    return index && row.object_hash->size() == 64 && current.hash_hex(*index) == *row.object_hash &&
           !checkpoint::file_mode::changed(row.file_mode, checkpoint::file_mode::of_st_mode(current.mode(*index)));
}

// The catalogue rows of the objects of the rows to write, in a few statements (none for a
// legacy checkpoint).
Result<std::unordered_map<std::string, store::ObjectRow>> objects_of(Connection& db, bool object_store,
                                                                     const std::vector<Row>& rows,
                                                                     const std::vector<bool>& in_place) {
    if (!object_store) return std::unordered_map<std::string, store::ObjectRow>();
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (!in_place[i] && row.object_hash && !target::is_metadata_path(row.relative_path) &&
            store::validate_hash(*row.object_hash)) {
            hashes.push_back(*row.object_hash);
        }
    }
    return store::object_rows(db, hashes);
}

// Which file a failure was met on, for a caller that asked.
void note_failed(FailedFile* failed, const Row& row) {
    if (failed != nullptr) *failed = FailedFile{row.relative_path, row.object_hash.value_or("")};
}

Result<Plan> plan_restore(const fs::path& root, Connection& db, const std::string& checkpoint_id, bool object_store,
                          const std::vector<Row>& rows, const snapshot::Snapshot& current, base::Progress* progress,
                          FailedFile* failed) {
    if (progress != nullptr) progress->stage(base::ProgressStage::verifying, rows.size(), stored_bytes(rows));
    // Read as the snapshot `current` read them; what they leave out is never written.
    auto rules = target::rules_of(root);
    if (!rules) return fail(std::move(rules.error()));
    Plan plan;
    plan.object_store = object_store;
    std::unordered_map<std::string, std::size_t> kept;  // rows per path
    kept.reserve(rows.size());
    for (const auto& row : rows) ++kept[row.relative_path];
    std::set<std::string> doomed;
    for (std::size_t i = 0; i < current.size(); ++i) {
        const std::string_view relative_path = current.relative_path(i);
        if (kept.contains(std::string(relative_path)) || target::is_metadata_path(relative_path)) continue;
        auto path = security::resolve_under(root, std::string(relative_path));
        if (!path) return fail("current path escaped project root");
        plan.deletions.push_back({std::move(*path), std::string(relative_path)});
        doomed.insert(std::string(relative_path));
    }

    // A file that already holds its object needs nothing of the store: the snapshot (its
    // stat cache, or a fresh read) has just shown the content to be the object's.
    std::vector<bool> in_place(rows.size(), false);
    if (object_store) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            in_place[i] = !target::is_metadata_path(rows[i].relative_path) &&
                          already_restored(rows[i], current, kept[rows[i].relative_path]);
        }
    }
    auto objects = objects_of(db, object_store, rows, in_place);
    if (!objects) return fail(std::move(objects.error()));
    plan.objects.swap(*objects);
    const store::ObjectReader reader(root);

    // Row by row, in order; the first failure is the one reported. The stored copy of every
    // row to write is found: its catalogue row read, or its legacy copy checked; an object
    // found the fast way is opened only when it is staged, where one missing is looked for
    // the checked way (object_writes.hpp). Its content is read once, when it is staged.
    std::set<std::string> written;  // as the file system will see them
    std::set<std::string> new_dirs;
    WayCheck way(root, doomed);
    SpaceCheck space(root);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (target::is_metadata_path(row.relative_path)) continue;
        const auto row_failure = [&](std::string message) {
            note_failed(failed, row);
            return fail(std::move(message));
        };
        PlannedWrite write;
        write.row = &row;
        Status checked;
        std::uint64_t bytes = 0;
        if (in_place[i]) {
            // Nothing to find.
        } else if (object_store) {
            const auto object = row.object_hash ? plan.objects.find(*row.object_hash) : plan.objects.end();
            const bool fast = object != plan.objects.end() &&
                              (object->second.compression == store::stream::kNone ||
                               object->second.compression == store::stream::kZstd) &&
                              reader.in_layout(*row.object_hash, object->second.storage_path);
            if (fast) {
                // Opened, with no link followed at any level, when it is staged.
                write.object = &object->second;
            } else if (auto found = find_object(root, db, row)) {
                write.source = std::move(found->first);
                write.found = std::move(found->second);
            } else {
                checked = fail(std::move(found.error()));
            }
        } else {
            auto source = legacy::checked_source(root, checkpoint_id, row.storage_path);
            if (source) {
                write.source = std::move(*source);
                if (const auto st = base::stat_follow(write.source)) bytes = static_cast<std::uint64_t>(st->st_size);
            } else {
                checked = fail(source.error());
            }
        }
        base::progress_file(progress, row_bytes(row));
        if (!checked) return row_failure(std::move(checked.error()));
        const auto parts = target::pieces(row.relative_path);
        write.clean = target::joined(parts, parts.size());
        if (in_place[i]) {
            // Found by the walk, so reached through no link: nothing to check on its way.
            written.insert(write.clean);
            plan.in_place.push_back(&row);
            continue;
        }
        // A NUL would cut the path short at the system call, naming another file.
        auto path = row.relative_path.find('\0') != std::string::npos
                        ? std::nullopt
                        : security::resolve_under(root, row.relative_path);
        if (!path) return row_failure(target::kEscapedMessage);
        // Names the file system would refuse are found here rather than half-way through.
        if (auto fits = target::check_name_limits(root, write.clean, NAME_MAX, PATH_MAX); !fits) {
            return row_failure(std::move(fits.error()));
        }
        auto place = way.check(parts);
        if (!place) return row_failure(std::move(place.error()));
        if (auto refused = target::left_out_refusal(*rules, write.clean)) return fail(std::move(*refused));
        write.depth = place->depth;
        write.parents_first = place->free;
        const std::string staging_dir = target::joined(parts, place->depth);
        auto name_max = space.name_max(place->device, staging_dir);
        if (!name_max) return fail(std::move(name_max.error()));
        if (auto fits = target::check_name_limits(root, write.clean, *name_max, PATH_MAX); !fits) {
            return row_failure(std::move(fits.error()));
        }
        std::size_t missing = 0;
        for (std::size_t k = place->depth + 1; k < parts.size(); ++k) {
            if (new_dirs.insert(target::joined(parts, k)).second) ++missing;
        }
        if (object_store) bytes = (write.object != nullptr ? write.object : &write.found)->size;
        if (auto added = space.add(place->device, staging_dir, write.clean, bytes, missing); !added) {
            return fail(std::move(added.error()));
        }
        written.insert(write.clean);
        plan.writes.push_back(std::move(write));
    }
    // Two rows where one path lies inside the other cannot both be files.
    for (const auto& path : written) {
        const auto below = written.lower_bound(path + "/");
        if (below != written.end() && below->starts_with(path + "/")) return fail(base::os_error_text(EEXIST));
    }
    if (auto room = space.check(); !room) return fail(std::move(room.error()));
    return plan;
}

// Deletes the files the checkpoint lacks and the directories they alone occupied; each
// directory whose entries changed is added to `changed` (relative to the root).
Status delete_newer_files(const fs::path& root, const std::vector<Deletion>& deletions,
                          std::vector<std::string>& changed) {
    for (const auto& deletion : deletions) {
        const fs::path& path = deletion.path;
        if (!base::stat_follow(path)) continue;
        if (auto clean = target::ensure_no_symlink_below(root, path); !clean) return clean;
        if (auto removed = base::remove_file(path); !removed) return removed;
        target::remove_empty_parents(root, path.parent_path());
        // The directory that now lacks an entry: the file's own, or the nearest ancestor
        // that stayed when empty ones were removed.
        const auto parts = target::pieces(deletion.relative);
        std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
        while (depth > 0 && !base::stat_follow(root / fs::path(target::joined(parts, depth)))) --depth;
        changed.push_back(target::joined(parts, depth));
    }
    return {};
}

Status write_checkpoint_files(const fs::path& root, Connection& db, const Plan& plan, base::Progress* progress,
                              FailedFile* failed) {
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (const auto& write : plan.writes) bytes += row_bytes(*write.row);
        progress->stage(base::ProgressStage::restoring, plan.writes.size(), bytes);
    }
    std::vector<object_writes::ObjectWrite> writes;
    writes.reserve(plan.writes.size());
    for (const auto& write : plan.writes) {
        object_writes::ObjectWrite out;
        out.relative_path = write.clean;
        if (plan.object_store) {
            out.hash = *write.row->object_hash;
            out.object = write.object != nullptr ? write.object : &write.found;
        }
        if (!write.source.empty()) out.source = &write.source;
        out.existing_depth = write.depth;
        out.make_parents_first = write.parents_first;
        out.executable = checkpoint::file_mode::executable(write.row->file_mode);
        out.bytes = row_bytes(*write.row);
        writes.push_back(out);
    }
    object_writes::Options options;
    options.workers = snapshot::worker_count();
    options.progress = progress;
    options.sync = kSync;
    options.between = [&](std::vector<std::string>& changed) {
        return delete_newer_files(root, plan.deletions, changed);
    };
    options.find_source = [&](std::size_t i) -> Result<fs::path> {
        auto found = find_object(root, db, *plan.writes[i].row);
        if (!found) return fail(std::move(found.error()));
        return std::move(found->first);
    };
    const store::ObjectReader reader(root);
    auto outcome = object_writes::write_all(root, reader, writes, options);
    if (outcome.failed_write) note_failed(failed, *plan.writes[*outcome.failed_write].row);
    // With nothing written, the cache the walk left already knows every file that stays.
    if (!outcome.status || !plan.object_store || writes.empty()) return outcome.status;
    // The next snapshot need not read again what was just written or checked.
    std::vector<cache_refresh::File> files;
    files.reserve(writes.size() + plan.in_place.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].object == nullptr || writes[i].relative_path != plan.writes[i].row->relative_path) continue;
        files.push_back({writes[i].relative_path, writes[i].hash, writes[i].object->size, &outcome.written[i]});
    }
    for (const Row* row : plan.in_place) {
        if (row->size >= 0) files.push_back({row->relative_path, *row->object_hash, row_bytes(*row), nullptr});
    }
    cache_refresh::record(root, std::move(files));
    return outcome.status;
}

}  // namespace

Status restore(const fs::path& root, const std::string& checkpoint_id, base::Progress* progress, FailedFile* failed) {
    if (!base::stat_follow(db::catalogue_path(root))) return fail("checkpoint database missing");
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    // Every row's object is looked up by its hash, all over the objects' index: a cache
    // that holds it reads each page once.
    if (auto cache = db->exec("PRAGMA cache_size = -16384"); !cache) return fail(cache.error());
    auto version = engine_version(*db, checkpoint_id);
    if (!version) return fail(version.error());
    const bool object_store = checkpoint::diff::is_object_store(*version);
    // The walk and the catalogue read wait on different things, so they run side by side;
    // failures are reported in the order the steps come in, the rows' first. The objects'
    // rows are read once the walk has told which files need none.
    std::optional<Result<snapshot::Snapshot>> taken;
    base::RunBeside walking(
        [&] { taken.emplace(snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .progress = progress})); });
    auto rows = load_rows(*db, checkpoint_id, object_store);
    walking.wait();
    if (!rows) return fail(rows.error());
    auto& current = *taken;
    if (!current) return fail(current.error());

    remove_stale_temporaries(root, *current);
    auto plan = plan_restore(root, *db, checkpoint_id, object_store, *rows, *current, progress, failed);
    if (!plan) return fail(plan.error());
    *current = snapshot::Snapshot();
    return write_checkpoint_files(root, *db, *plan, progress, failed);
}

}  // namespace tarnwick::restore
