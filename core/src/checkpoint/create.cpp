#include "checkpoint/create.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <atomic>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/metadata_dir.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "db/clean_state.hpp"
#include "checkpoint/file_mode.hpp"
#include "db/schema.hpp"
#include "security/disk.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::create {
namespace {

using base::Digest;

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
// into a checkpoint, and the catalogue could not be opened again; refuse instead. The
// snapshot is sorted, so such files are neighbours.
// For debug assertions: paths in byte order, equal ones allowed as neighbours.
[[maybe_unused]] bool sorted_by_path(const snapshot::Snapshot& snapshot) {
    for (std::size_t i = 1; i < snapshot.size(); ++i) {
        if (snapshot.relative_path(i) < snapshot.relative_path(i - 1)) return false;
    }
    return true;
}

Status reject_equal_paths(const snapshot::Snapshot& snapshot) {
    assert(sorted_by_path(snapshot));
    for (std::size_t i = 1; i < snapshot.size(); ++i) {
        if (snapshot.relative_path(i) == snapshot.relative_path(i - 1)) {
            return fail("two project files have the same path after Unicode normalization: " +
                        std::string(snapshot.relative_path(i)));
        }
    }
    return {};
}

// Whether a catalogue row's hash text and size describe file `i` of the snapshot: the
// text must be exactly the file's 64 lower-case hexadecimal characters.
bool same_content(std::string_view hash, std::int64_t size, const snapshot::Snapshot& snapshot, std::size_t i) {
    if (size < 0 || static_cast<std::uint64_t>(size) != snapshot.file_size(i) || hash.size() != 64) return false;
    char hex[64];
    base::to_hex(snapshot.digest(i), hex);
    return hash == std::string_view(hex, sizeof hex);
}

// Whether a row's recorded mode differs from file `i` in what checkpoints keep (the
// executable bit); a row without one never does.
bool mode_changed(std::optional<std::int64_t> file_mode, const snapshot::Snapshot& snapshot, std::size_t i) {
    return file_mode::changed(file_mode, file_mode::of_st_mode(snapshot.mode(i)));
}

// Fills the plan's counters and sources for files `0..n` from per-file reuse decisions.
void count_plan(CreatePlan& out) {
    for (std::size_t i = 0; i < out.files.size(); ++i) {
        out.original_size_bytes += out.files.file_size(i);
        if (out.sources[i] == ObjectSource::store) {
            ++out.changed_file_count;
            out.changed_size_bytes += out.files.file_size(i);
        } else {
            ++out.reused_file_count;
        }
    }
}

bool is_unchanged(const snapshot::Snapshot& snapshot, const LatestSnapshot& base) {
    if (snapshot.size() != base.files.size()) return false;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto found = base.files.find(std::string(snapshot.relative_path(i)));
        if (found == base.files.end() || !same_content(found->second.hash, found->second.size, snapshot, i) ||
            mode_changed(found->second.file_mode, snapshot, i)) {
            return false;
        }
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

// The base's file rows in insertion order, read while the snapshot is being taken: their
// texts in one buffer. `in_order` tells whether they come with strictly increasing paths
// and values of the kinds the merge needs, which is how this engine writes every
// checkpoint; reading stops at the first row that is not like that.
struct BaseRows {
    struct Row {
        std::size_t path = 0, path_size = 0, hash = 0, hash_size = 0, object = 0, object_size = 0;
        std::int64_t size = 0;
        std::optional<std::int64_t> file_mode;
        bool has_object = false;
    };
    std::string text;
    std::vector<Row> rows;
    bool in_order = true;

    std::string_view at(std::size_t offset, std::size_t size) const { return {text.data() + offset, size}; }
};

Result<BaseRows> read_base_rows(Connection& db, const std::string& base_id) {
    auto rows = db.prepare(
        "SELECT relative_path, hash, size, object_hash, file_mode FROM checkpoint_files WHERE checkpoint_id = ? "
        "ORDER BY id");
    if (!rows) return fail(rows.error());
    if (auto b = rows->bind_text(1, base_id); !b) return fail(b.error());
    BaseRows out;
    auto append = [&out](std::string_view text, std::size_t& offset, std::size_t& size) {
        offset = out.text.size();
        size = text.size();
        out.text.append(text);
    };
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto path = rows->text_view(0);
        auto hash = rows->text_view(1);
        auto size = rows->integer(2);
        const bool object_kind = rows->column_type(3) == SQLITE_NULL || rows->column_type(3) == SQLITE_TEXT;
        const bool mode_kind = rows->column_type(4) == SQLITE_NULL || rows->column_type(4) == SQLITE_INTEGER;
        if (!path || !hash || !size || !object_kind || !mode_kind ||
            (!out.rows.empty() && *path <= out.at(out.rows.back().path, out.rows.back().path_size))) {
            out.in_order = false;
            break;
        }
        BaseRows::Row r;
        r.size = *size;
        if (!rows->is_null(4)) r.file_mode = *rows->integer(4);
        append(*path, r.path, r.path_size);
        append(*hash, r.hash, r.hash_size);
        if (!rows->is_null(3)) {
            r.has_object = true;
            append(*rows->text_view(3), r.object, r.object_size);
        }
        out.rows.push_back(r);
    }
    return out;
}

// The plan from the base's rows merged with the sorted snapshot, without building the
// base's map. Valid when the rows are in order: paths are then unique, and the merge finds
// exactly the entries the map would. Nothing when they are not; the map then decides. The
// snapshot moves into the plan only when one is returned.
std::optional<CreatePlan> plan_in_row_order(const BaseRows& base, const std::string& base_id,
                                            snapshot::Snapshot& snapshot) {
    if (!base.in_order) return std::nullopt;
    assert(sorted_by_path(snapshot));
    std::vector<ObjectSource> sources(snapshot.size(), ObjectSource::store);
    std::unordered_map<std::size_t, std::string> names;
    std::size_t matching = 0;  // snapshot files with an entry of the same hash, size and executable bit
    std::size_t next = 0;      // first snapshot file not yet passed by the merge
    for (const auto& row : base.rows) {
        const std::string_view path = base.at(row.path, row.path_size);
        while (next < snapshot.size() && snapshot.relative_path(next) < path) ++next;
        if (next == snapshot.size() || snapshot.relative_path(next) != path) continue;
        const std::string_view hash = base.at(row.hash, row.hash_size);
        if (same_content(hash, row.size, snapshot, next)) {
            // A flipped executable bit makes a new checkpoint, whose row still reuses the object.
            if (!mode_changed(row.file_mode, snapshot, next)) ++matching;
            if (row.has_object) {
                const std::string_view object = base.at(row.object, row.object_size);
                if (object == hash) {
                    sources[next] = ObjectSource::reuse;
                } else {
                    sources[next] = ObjectSource::reuse_named;
                    names.emplace(next, std::string(object));
                }
            }
        }
        ++next;
    }

    CreatePlan out;
    out.parent_checkpoint_id = base_id;
    if (base.rows.size() == snapshot.size() && matching == snapshot.size()) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) out.original_size_bytes += snapshot.file_size(i);
        out.unchanged = true;
        return out;
    }
    out.files = std::move(snapshot);
    out.sources = std::move(sources);
    out.reuse_names = std::move(names);
    count_plan(out);
    return out;
}

Result<LatestSnapshot> load_snapshot(Connection& db, std::string checkpoint_id) {
    LatestSnapshot latest;
    latest.checkpoint_id = std::move(checkpoint_id);
    auto files = db.prepare(
        "SELECT relative_path, hash, size, object_hash, file_mode FROM checkpoint_files WHERE checkpoint_id = ?");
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
        auto mode = files->opt_integer(4);
        if (!mode) return fail(mode.error());
        // For a path listed twice the row read last wins.
        latest.files.insert_or_assign(std::string(*path),
                                      LatestFile{std::string(*hash), *size, std::move(object), *mode});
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

std::optional<std::string> CreatePlan::object_hash(std::size_t i) const {
    switch (sources[i]) {
        case ObjectSource::store: return std::nullopt;
        case ObjectSource::reuse: return files.hash_hex(i);
        case ObjectSource::reuse_named: return reuse_names.at(i);
    }
    return std::nullopt;
}

CreatePlan plan(snapshot::Snapshot snapshot, const std::optional<LatestSnapshot>& base) {
    CreatePlan out;
    if (base) out.parent_checkpoint_id = base->checkpoint_id;
    if (base && is_unchanged(snapshot, *base)) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) out.original_size_bytes += snapshot.file_size(i);
        out.unchanged = true;
        return out;
    }
    out.sources.assign(snapshot.size(), ObjectSource::store);
    if (base) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            const auto found = base->files.find(std::string(snapshot.relative_path(i)));
            if (found == base->files.end() || !found->second.object_hash ||
                !same_content(found->second.hash, found->second.size, snapshot, i)) {
                continue;
            }
            if (*found->second.object_hash == found->second.hash) {
                out.sources[i] = ObjectSource::reuse;
            } else {
                out.sources[i] = ObjectSource::reuse_named;
                out.reuse_names.emplace(i, *found->second.object_hash);
            }
        }
    }
    out.files = std::move(snapshot);
    count_plan(out);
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
        stmt->bind_int(5, as_int(plan.size())),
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

namespace {

constexpr std::size_t kKnownBatch = 2048;

store::ObjectStorage storage_of(const WrittenObject& written, std::uint64_t size) {
    return store::ObjectStorage{written.kind == WrittenObject::Kind::zstd ? "zstd" : "none", written.stored_size, size};
}

// Which of the given contents the catalogue has, asked in batches of one statement each
// (one read lock per batch, not one per file). Hashes are hexadecimal: nothing to escape.
Result<std::vector<Digest>> catalogued_contents(Connection& db, const snapshot::Snapshot& files,
                                                const std::vector<std::size_t>& candidates) {
    auto stmt = db.prepare("SELECT o.hash FROM json_each(?) AS j JOIN cas_objects AS o ON o.hash = j.value");
    if (!stmt) return fail(stmt.error());
    std::vector<Digest> known;
    std::string hashes;
    char hex[64];
    for (std::size_t from = 0; from < candidates.size(); from += kKnownBatch) {
        hashes.assign("[");
        for (std::size_t k = from; k < std::min(candidates.size(), from + kKnownBatch); ++k) {
            if (hashes.size() > 1) hashes += ',';
            base::to_hex(files.digest(candidates[k]), hex);
            hashes.append("\"").append(hex, sizeof hex).append("\"");
        }
        hashes += ']';
        stmt->reset();
        if (auto b = stmt->bind_text(1, hashes); !b) return fail(b.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto hash = stmt->text_view(0);
            if (!hash) return fail(hash.error());
            if (auto digest = base::digest_from_hex(*hash)) known.push_back(*digest);
        }
    }
    std::sort(known.begin(), known.end());
    return known;
}

}  // namespace

Result<WrittenObjects> write_new_objects(const fs::path& root, Connection& db, const CreatePlan& plan,
                                         base::Progress* progress) {
    const snapshot::Snapshot& files = plan.files;
    WrittenObjects written;
    // One candidate per content that is not reused, at its first file: the files to store,
    // ordered by content and then by position, keep the first of every run.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.sources[i] == ObjectSource::store) candidates.push_back(i);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&files](std::size_t a, std::size_t b) { return files.digest(a) < files.digest(b); });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [&files](std::size_t a, std::size_t b) { return files.digest(a) == files.digest(b); }),
                     candidates.end());
    if (candidates.empty()) return written;
    auto known = catalogued_contents(db, files, candidates);
    if (!known) return fail(known.error());
    std::vector<std::size_t> jobs;
    for (const std::size_t i : candidates) {
        if (!std::binary_search(known->begin(), known->end(), files.digest(i))) jobs.push_back(i);
    }
    known->clear();
    known->shrink_to_fit();
    candidates.clear();
    candidates.shrink_to_fit();
    if (jobs.empty()) return written;
    // Written in plan order, so a failure reported is that of the first file to fail.
    std::sort(jobs.begin(), jobs.end());
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (const std::size_t i : jobs) bytes += files.file_size(i);
        progress->stage(base::ProgressStage::storing, jobs.size(), bytes);
    }
    auto writer = store::ObjectWriter::open(root);
    if (!writer) return fail(writer.error());

    written.resize(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::size_t failed_job = jobs.size();
    std::string failure;
    auto work = [&] {
        for (;;) {
            const std::size_t j = next.fetch_add(1);
            if (j >= jobs.size() || failed) return;
            const std::size_t i = jobs[j];
            // The one place a file's content is written into the store.
            auto stored = writer->write(files.path(i), files.hash_hex(i), files.file_size(i));
            if (stored) {
                written[i] = WrittenObject{stored->compression == "zstd" ? WrittenObject::Kind::zstd
                                                                         : WrittenObject::Kind::plain,
                                           stored->stored_size};
                base::progress_file(progress, files.file_size(i));
                continue;
            }
            failed = true;
            std::lock_guard lock(failure_mutex);
            if (j < failed_job) {
                failed_job = j;
                failure = std::move(stored.error());
            }
        }
    };
    const unsigned hardware = std::thread::hardware_concurrency();
    const std::size_t workers = std::min<std::size_t>({hardware == 0 ? 1 : hardware, kMaxWriters, jobs.size()});
    base::run_on_threads(workers, work);
    if (failed) return fail(std::move(failure));
    if (auto synced = writer->sync(); !synced) return fail(synced.error());
    return written;
}

Result<std::uint64_t> insert_checkpoint_files(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              const CreatePlan& plan, const WrittenObjects& written) {
    auto insert = db.prepare(
        "INSERT INTO checkpoint_files( checkpoint_id, relative_path, hash, hash_algo, size, storage_path, "
        "object_hash, file_mode ) VALUES (?, ?, ?, 'blake3', ?, ?, ?, ?)");
    if (!insert) return fail(insert.error());
    const snapshot::Snapshot& files = plan.files;
    std::uint64_t stored_sum = 0;
    std::string storage_path;
    std::string stored_hash;
    std::unordered_map<std::string, std::uint64_t> stored_here;
    char hex[64];
    for (std::size_t i = 0; i < files.size(); ++i) {
        base::to_hex(files.digest(i), hex);
        const std::string_view hash(hex, sizeof hex);
        const std::uint64_t size = files.file_size(i);
        switch (plan.sources[i]) {
            case ObjectSource::reuse:
            case ObjectSource::reuse_named: {
                stored_hash.assign(plan.sources[i] == ObjectSource::reuse ? hash
                                                                          : std::string_view(plan.reuse_names.at(i)));
                if (auto counted = store::increment_ref(db, stored_hash); !counted) return fail(counted.error());
                break;
            }
            case ObjectSource::store: {
                // A content met again in this creation names an object this transaction has
                // already checked and catalogued: counting it once more is all it needs.
                if (const auto seen = stored_here.find(std::string(hash)); seen != stored_here.end()) {
                    if (auto counted = store::increment_ref(db, hash); !counted) return fail(counted.error());
                    stored_sum += seen->second;
                    stored_hash.assign(hash);
                    break;
                }
                auto object = i < written.size() && written[i].kind != WrittenObject::Kind::none
                                  ? store::catalogue_written_object(root, db, files.path(i), hash, size,
                                                                    storage_of(written[i], size))
                                  : store::store_object(root, db, files.path(i), hash, size);
                if (!object) return fail(object.error());
                stored_sum += object->stored_size;
                stored_here.emplace(hash, object->stored_size);
                stored_hash = std::move(object->hash);
                break;
            }
        }
        storage_path.assign("cas:").append(stored_hash);
        insert->reset();
        const Status bound[] = {
            insert->bind_text(1, checkpoint_id),
            insert->bind_text(2, files.relative_path(i)),
            insert->bind_text(3, hash),
            insert->bind_int(4, static_cast<std::int64_t>(size)),
            insert->bind_text(5, storage_path),
            insert->bind_text(6, stored_hash),
            insert->bind_int(7, file_mode::of_st_mode(files.mode(i))),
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
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());

    // The walk and the reading of the base's rows wait on different things (the file
    // system, the catalogue), so they run side by side; failures are reported in the order
    // the steps come in, the snapshot's first.
    std::optional<Result<snapshot::Snapshot>> taken;
    base::RunBeside walking([&] {
        taken.emplace(snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .progress = progress}));
    });
    auto base_id = newest_base_id(*db);
    std::optional<Result<BaseRows>> base_rows;
    if (base_id && *base_id) base_rows.emplace(read_base_rows(*db, **base_id));
    walking.wait();
    auto& snapshot = *taken;
    if (!snapshot) return fail(snapshot.error());
    if (auto distinct = reject_equal_paths(*snapshot); !distinct) return fail(distinct.error());
    if (!base_id) return fail(base_id.error());
    std::optional<CreatePlan> merged;
    if (*base_id) {
        if (!*base_rows) return fail(base_rows->error());
        merged = plan_in_row_order(**base_rows, **base_id, *snapshot);
        base_rows.reset();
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

    auto written = write_new_objects(root, *db, planned, progress);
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
    // What this transaction writes keeps the catalogue clean (snapshot paths are NFC and
    // were checked unique above), so a state recorded clean before it stays recorded
    // after it and the next opening reads no rows.
    db::CleanCommit clean(*db);
    auto stored = insert_checkpoint_files(root, *db, created.checkpoint_id, planned, *written);
    if (!stored) return fail(stored.error());
    if (auto updated = update_checkpoint_stored_size(*db, created.checkpoint_id, *stored); !updated) {
        return fail(updated.error());
    }
    clean.before_commit();
    if (auto committed = transaction->commit(); !committed) return fail(committed.error());
    clean.committed();

    written->clear();
    written->shrink_to_fit();
    created.file_count = planned.size();
    created.total_size_bytes = planned.original_size_bytes;
    created.files = std::move(planned.files);
    return std::optional<CreatedCheckpoint>(std::move(created));
}

}  // namespace tarnwick::checkpoint::create
