#include "checkpoint/create.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "db/schema.hpp"
#include "security/disk.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::create {
namespace {

constexpr std::size_t kMaxWriters = 8;

// The walk skips what it cannot read without a word, so an unreadable root would come
// out as an empty project and be recorded as one. Refuse it before anything is written.
Status check_project_root(const fs::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(base::last_os_error());
    base::UniqueFd dir(fd);
    if (::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return fail(base::last_os_error());
    return {};
}

// The snapshot gives every file its path in Unicode NFC, so two files whose names differ
// only in normalization come out under one path. Recording both would put one path twice
// into a checkpoint, and the catalogue could not be opened again; refuse instead.
// Returns whether the paths strictly increase (the snapshot's sorted order), which the
// in-order plan relies on.
Result<bool> reject_equal_paths(const std::vector<SnapshotFile>& snapshot) {
    auto equal = [](const std::string& path) {
        return fail("two project files have the same path after Unicode normalization: " + path);
    };
    bool increasing = true;
    for (std::size_t i = 1; i < snapshot.size(); ++i) {
        if (snapshot[i].relative_path == snapshot[i - 1].relative_path) return equal(snapshot[i].relative_path);
        if (snapshot[i].relative_path < snapshot[i - 1].relative_path) increasing = false;
    }
    if (!increasing) {
        std::unordered_set<std::string_view> seen;
        for (const auto& file : snapshot) {
            if (!seen.insert(file.relative_path).second) return equal(file.relative_path);
        }
    }
    return increasing;
}

bool same_content(const LatestFile& base, const SnapshotFile& file) {
    return base.hash == file.hash && base.size >= 0 && static_cast<std::uint64_t>(base.size) == file.size;
}

bool is_unchanged(const std::vector<SnapshotFile>& snapshot, const LatestSnapshot& base) {
    if (snapshot.size() != base.files.size()) return false;
    for (const auto& file : snapshot) {
        const auto found = base.files.find(file.relative_path);
        if (found == base.files.end() || !same_content(found->second, file)) return false;
    }
    return true;
}

// The newest checkpoint written by this engine, the base of the next one.
Result<std::optional<std::string>> newest_base_id(Connection& db) {
    auto newest = db.prepare(
        "SELECT checkpoint_id FROM checkpoints WHERE engine_version = 'rust-v2' "
        "ORDER BY created_at DESC, checkpoint_id DESC LIMIT 1");
    if (!newest) return fail(newest.error());
    auto found = newest->step();
    if (!found) return fail(found.error());
    if (!*found) return std::optional<std::string>();
    auto id = newest->text(0);
    if (!id) return fail(id.error());
    return std::optional<std::string>(std::move(*id));
}

// The plan read straight off the base's file rows in insertion order, merged with the
// sorted snapshot, without building the base's map. Valid when those rows come with
// strictly increasing paths, which is how this engine writes every checkpoint: paths are
// then unique, and the merge finds exactly the entries the map would. Nothing when the
// rows are not like that (or a value is not of the kind the map needs); the map then
// decides. The snapshot's records move into the plan only when one is returned.
Result<std::optional<CreatePlan>> plan_in_row_order(Connection& db, const std::string& base_id,
                                                    std::vector<SnapshotFile>& snapshot) {
    auto rows = db.prepare(
        "SELECT relative_path, hash, size, object_hash FROM checkpoint_files WHERE checkpoint_id = ? ORDER BY id");
    if (!rows) return fail(rows.error());
    if (auto b = rows->bind_text(1, base_id); !b) return fail(b.error());
    std::vector<std::optional<std::string>> reuse(snapshot.size());
    std::size_t base_count = 0;
    std::size_t matching = 0;  // snapshot files with an entry of the same hash and size
    std::size_t next = 0;      // first snapshot file not yet passed by the merge
    std::string previous;
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto path = rows->text_view(0);
        auto hash = rows->text_view(1);
        auto size = rows->integer(2);
        if (!path || !hash || !size) return std::optional<CreatePlan>();
        if (rows->column_type(3) != SQLITE_NULL && rows->column_type(3) != SQLITE_TEXT) {
            return std::optional<CreatePlan>();
        }
        if (base_count > 0 && *path <= previous) return std::optional<CreatePlan>();
        previous.assign(*path);
        ++base_count;
        while (next < snapshot.size() && snapshot[next].relative_path < *path) ++next;
        if (next == snapshot.size() || snapshot[next].relative_path != *path) continue;
        const SnapshotFile& file = snapshot[next];
        if (*hash == file.hash && *size >= 0 && static_cast<std::uint64_t>(*size) == file.size) {
            ++matching;
            if (!rows->is_null(3)) reuse[next].emplace(*rows->text_view(3));
        }
        ++next;
    }

    CreatePlan out;
    for (const auto& file : snapshot) out.original_size_bytes += file.size;
    out.parent_checkpoint_id = base_id;
    if (base_count == snapshot.size() && matching == snapshot.size()) {
        out.unchanged = true;
        return std::optional<CreatePlan>(std::move(out));
    }
    out.files.reserve(snapshot.size());
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        auto& file = snapshot[i];
        PlannedFile planned{std::move(file.relative_path), std::move(file.hash), std::move(file.path), file.size,
                            std::move(reuse[i])};
        if (planned.object_hash) {
            ++out.reused_file_count;
        } else {
            ++out.changed_file_count;
            out.changed_size_bytes += planned.size;
        }
        out.files.push_back(std::move(planned));
    }
    return std::optional<CreatePlan>(std::move(out));
}

Result<LatestSnapshot> load_snapshot(Connection& db, std::string checkpoint_id) {
    LatestSnapshot latest;
    latest.checkpoint_id = std::move(checkpoint_id);
    auto files = db.prepare("SELECT relative_path, hash, size, object_hash FROM checkpoint_files WHERE checkpoint_id = ?");
    if (!files) return fail(files.error());
    if (auto b = files->bind_text(1, latest.checkpoint_id); !b) return fail(b.error());
    for (;;) {
        auto row = files->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto path = files->text_view(0);
        if (!path) return fail(path.error());
        auto hash = files->text_view(1);
        if (!hash) return fail(hash.error());
        auto size = files->integer(2);
        if (!size) return fail(size.error());
        std::optional<std::string> object;
        if (!files->is_null(3)) {
            auto text = files->text_view(3);
            if (!text) return fail(text.error());
            object.emplace(*text);
        }
        // For a path listed twice the row read last wins.
        latest.files.insert_or_assign(std::string(*path), LatestFile{std::string(*hash), *size, std::move(object)});
    }
    return latest;
}

}  // namespace

Result<std::optional<LatestSnapshot>> latest_snapshot(Connection& db) {
    auto id = newest_base_id(db);
    if (!id) return fail(id.error());
    if (!*id) return std::optional<LatestSnapshot>();
    auto loaded = load_snapshot(db, std::move(**id));
    if (!loaded) return fail(loaded.error());
    return std::optional<LatestSnapshot>(std::move(*loaded));
}

CreatePlan plan(std::vector<SnapshotFile> snapshot, const std::optional<LatestSnapshot>& base) {
    CreatePlan out;
    for (const auto& file : snapshot) out.original_size_bytes += file.size;
    if (base && is_unchanged(snapshot, *base)) {
        out.unchanged = true;
        out.parent_checkpoint_id = base->checkpoint_id;
        return out;
    }
    if (base) out.parent_checkpoint_id = base->checkpoint_id;
    out.files.reserve(snapshot.size());
    for (auto& file : snapshot) {
        PlannedFile planned{std::move(file.relative_path), std::move(file.hash), std::move(file.path), file.size, {}};
        if (base) {
            const auto found = base->files.find(planned.relative_path);
            if (found != base->files.end() && found->second.object_hash && found->second.hash == planned.hash &&
                found->second.size >= 0 && static_cast<std::uint64_t>(found->second.size) == planned.size) {
                planned.object_hash = found->second.object_hash;
            }
        }
        if (planned.object_hash) {
            ++out.reused_file_count;
        } else {
            ++out.changed_file_count;
            out.changed_size_bytes += planned.size;
        }
        out.files.push_back(std::move(planned));
    }
    return out;
}

Status insert_checkpoint(Connection& db, const std::string& checkpoint_id, const std::string& message,
                         const std::string& created_at, const CheckpointCreateMetadata& metadata,
                         const CreatePlan& plan) {
    auto stmt = db.prepare(
        "INSERT INTO checkpoints( checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, "
        "engine_version, parent_checkpoint_id, trigger, git_commit_sha, git_commit_message, original_size_bytes, "
        "stored_size_bytes, reused_file_count, changed_file_count ) "
        "VALUES (?, ?, ?, 0, ?, ?, 'rust-v2', ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    const auto as_int = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    const Status bound[] = {
        stmt->bind_text(1, checkpoint_id),
        stmt->bind_text(2, message),
        stmt->bind_text(3, created_at),
        stmt->bind_int(4, as_int(plan.original_size_bytes)),
        stmt->bind_int(5, as_int(plan.files.size())),
        stmt->bind_opt_text(6, plan.parent_checkpoint_id),
        stmt->bind_text(7, metadata.trigger.value_or("manual")),
        stmt->bind_opt_text(8, metadata.git_commit_sha),
        stmt->bind_opt_text(9, metadata.git_commit_message),
        stmt->bind_int(10, as_int(plan.original_size_bytes)),
        stmt->bind_int(11, as_int(plan.changed_size_bytes)),
        stmt->bind_int(12, as_int(plan.reused_file_count)),
        stmt->bind_int(13, as_int(plan.changed_file_count)),
    };
    for (const auto& b : bound) {
        if (!b) return b;
    }
    return stmt->run();
}

Result<WrittenObjects> write_new_objects(const fs::path& root, Connection& db, const std::vector<PlannedFile>& files,
                                         base::Progress* progress) {
    WrittenObjects written(files.size());
    // One candidate per content that is not reused, at its first file.
    std::vector<std::size_t> candidates;
    std::unordered_set<std::string_view> seen;
    std::string hashes = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        if (file.object_hash || !seen.insert(file.hash).second) continue;
        if (auto valid = store::validate_hash(file.hash); !valid) return fail(valid.error());
        candidates.push_back(i);
        if (hashes.size() > 1) hashes += ',';
        hashes += '"' + file.hash + '"';  // hexadecimal, so nothing to escape
    }
    hashes += ']';
    if (candidates.empty()) return written;
    // Which of them the catalogue has, in one statement (one read lock, not one per file).
    auto known_stmt =
        db.prepare("SELECT o.hash FROM json_each(?) AS j JOIN cas_objects AS o ON o.hash = j.value");
    if (!known_stmt) return fail(known_stmt.error());
    if (auto b = known_stmt->bind_text(1, hashes); !b) return fail(b.error());
    std::unordered_set<std::string> known;
    for (;;) {
        auto row = known_stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto hash = known_stmt->text(0);
        if (!hash) return fail(hash.error());
        known.insert(std::move(*hash));
    }
    std::vector<std::size_t> jobs;
    for (std::size_t i : candidates) {
        if (!known.count(files[i].hash)) jobs.push_back(i);
    }
    if (jobs.empty()) return written;
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (std::size_t i : jobs) bytes += files[i].size;
        progress->stage(base::ProgressStage::storing, jobs.size(), bytes);
    }
    auto writer = store::ObjectWriter::open(root);
    if (!writer) return fail(writer.error());

    std::vector<std::optional<Result<store::ObjectStorage>>> results(jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (;;) {
            const std::size_t j = next.fetch_add(1);
            if (j >= jobs.size() || failed) return;
            const auto& file = files[jobs[j]];
            results[j] = writer->write(file.path, file.hash, file.size);
            if (*results[j]) {
                base::progress_file(progress, file.size);
            } else {
                failed = true;
            }
        }
    };
    const unsigned hardware = std::thread::hardware_concurrency();
    const std::size_t workers = std::min<std::size_t>({hardware == 0 ? 1 : hardware, kMaxWriters, jobs.size()});
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < workers; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the calling thread works through the rest
        }
    }
    work();
    for (auto& t : pool) t.join();

    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (!results[j]) continue;  // not reached after a failure
        if (!*results[j]) return fail(results[j]->error());
        written[jobs[j]] = std::move(**results[j]);
    }
    return written;
}

Result<std::uint64_t> insert_checkpoint_files(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              const std::vector<PlannedFile>& files, const WrittenObjects& written) {
    auto insert = db.prepare(
        "INSERT INTO checkpoint_files( checkpoint_id, relative_path, hash, hash_algo, size, storage_path, "
        "object_hash ) VALUES (?, ?, ?, 'blake3', ?, ?, ?)");
    if (!insert) return fail(insert.error());
    std::uint64_t stored_sum = 0;
    std::string storage_path;
    for (const auto& file : files) {
        std::string stored_hash;
        if (file.object_hash) {
            if (auto counted = store::increment_ref(db, *file.object_hash); !counted) return fail(counted.error());
            stored_hash = *file.object_hash;
        } else {
            const std::size_t index = static_cast<std::size_t>(&file - files.data());
            auto object = index < written.size() && written[index]
                              ? store::catalogue_written_object(root, db, file.hash, file.size, *written[index])
                              : store::store_object(root, db, file.path, file.hash, file.size);
            if (!object) return fail(object.error());
            stored_sum += object->stored_size;
            stored_hash = std::move(object->hash);
        }
        storage_path.assign("cas:").append(stored_hash);
        insert->reset();
        const Status bound[] = {
            insert->bind_text(1, checkpoint_id),
            insert->bind_text(2, file.relative_path),
            insert->bind_text(3, file.hash),
            insert->bind_int(4, static_cast<std::int64_t>(file.size)),
            insert->bind_text(5, storage_path),
            insert->bind_text(6, stored_hash),
        };
        for (const auto& b : bound) {
            if (!b) return fail(b.error());
        }
        if (auto done = insert->run(); !done) return fail(done.error());
    }
    return stored_sum;
}

Status update_checkpoint_stored_size(Connection& db, const std::string& checkpoint_id, std::uint64_t stored_size) {
    auto stmt = db.prepare("UPDATE checkpoints SET stored_size_bytes = ? WHERE checkpoint_id = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_int(1, static_cast<std::int64_t>(stored_size)); !b) return b;
    if (auto b = stmt->bind_text(2, checkpoint_id); !b) return b;
    return stmt->run();
}

Result<std::optional<CreatedCheckpoint>> create_with_metadata(const fs::path& root, const std::string& message,
                                                              const CheckpointCreateMetadata& metadata,
                                                              base::Progress* progress) {
    if (auto space = security::disk::ensure_min_free_space(root); !space) return fail(space.error());
    if (auto readable = check_project_root(root); !readable) return fail(readable.error());
    if (auto made = base::create_dir_all(root / ".tarnwick"); !made) return fail(made.error());
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());

    auto snapshot = snapshot::collect(root, progress);
    if (!snapshot) return fail(snapshot.error());
    auto increasing = reject_equal_paths(*snapshot);
    if (!increasing) return fail(increasing.error());
    auto base_id = newest_base_id(*db);
    if (!base_id) return fail(base_id.error());
    std::optional<CreatePlan> merged;
    if (*base_id && *increasing) {
        auto in_order = plan_in_row_order(*db, **base_id, *snapshot);
        if (!in_order) return fail(in_order.error());
        merged = std::move(*in_order);
    }
    if (!merged) {
        std::optional<LatestSnapshot> base;
        if (*base_id) {
            auto loaded = load_snapshot(*db, std::move(**base_id));
            if (!loaded) return fail(loaded.error());
            base = std::move(*loaded);
        }
        merged = plan(std::move(*snapshot), base);
    }
    CreatePlan planned = std::move(*merged);
    if (planned.unchanged) return std::optional<CreatedCheckpoint>();

    auto written = write_new_objects(root, *db, planned.files, progress);
    if (!written) return fail(written.error());

    CreatedCheckpoint created;
    created.created_at = base::rfc3339_micros(base::utc_now());
    created.checkpoint_id = base::checkpoint_id_from_time(created.created_at);

    // The transaction changes two rows per file; room for their pages keeps it from
    // spilling them to the log before the commit. Only now: in a fresh process a larger
    // cache costs a page fault per page it fills, more than the reads it would save
    // while opening and planning.
    if (auto cache = db->exec("PRAGMA cache_size = -16384"); !cache) return fail(cache.error());
    auto transaction = base::sqlite::Transaction::begin(*db, "BEGIN DEFERRED");
    if (!transaction) return fail(transaction.error());
    if (auto row = insert_checkpoint(*db, created.checkpoint_id, message, created.created_at, metadata, planned);
        !row) {
        return fail(row.error());
    }
    auto stored = insert_checkpoint_files(root, *db, created.checkpoint_id, planned.files, *written);
    if (!stored) return fail(stored.error());
    if (auto updated = update_checkpoint_stored_size(*db, created.checkpoint_id, *stored); !updated) {
        return fail(updated.error());
    }
    if (auto committed = transaction->commit(); !committed) return fail(committed.error());

    created.file_count = planned.files.size();
    created.total_size_bytes = planned.original_size_bytes;
    created.files.reserve(planned.files.size());
    for (auto& file : planned.files) {
        created.files.push_back(
            SnapshotFile{std::move(file.relative_path), std::move(file.path), file.size, std::move(file.hash)});
    }
    return std::optional<CreatedCheckpoint>(std::move(created));
}

}  // namespace tarnwick::checkpoint::create
