#include "checkpoint/create.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "base/os_error.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "checkpoint/create_steps.hpp"
#include "db/clean_state.hpp"
#include "db/schema.hpp"
#include "security/disk.hpp"

namespace tarnwick::checkpoint::create {
namespace {

// The walk skips what it cannot read without a word, so an unreadable root would come
// out as an empty project and be recorded as one. Refuse it before anything is written.
Status check_project_root(const fs::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(base::last_os_error());
    base::UniqueFd dir(fd);
    if (::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return fail(base::last_os_error());
    return {};
}

}  // namespace

Result<CreateOutcome> create_with_metadata(const fs::path& root, const std::string& message,
                                           const CheckpointCreateMetadata& metadata, base::Progress* progress) {
    if (auto space = security::disk::ensure_min_free_space(root); !space) return fail(space.error());
    if (auto readable = check_project_root(root); !readable) return fail(readable.error());
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());

    // The walk and the reading of the base's rows wait on different things (the file
    // system, the catalogue), so they run side by side; failures are reported in the order
    // the steps come in, the snapshot's first. A file being written while it is read does
    // not fail the creation: it is read again, then settled against the base.
    KeptObjects kept(root);
    std::optional<Result<snapshot::Snapshot>> taken;
    base::RunBeside walking([&] {
        taken.emplace(snapshot::take(
            root,
            snapshot::TakeOptions{.stat_cache = true, .progress = progress, .settle = true, .keep = kept.reader()}));
    });
    auto base_id = newest_base_id(*db);
    std::optional<Result<BaseRows>> base_rows;
    if (base_id && *base_id) base_rows.emplace(read_base_rows(*db, **base_id));
    walking.wait();
    auto& snapshot = *taken;
    if (!snapshot) return fail(snapshot.error());
    if (!base_id) return fail(base_id.error());
    if (*base_id && !*base_rows) return fail(base_rows->error());
    // The base's rows in their order when the merge can use them; its map otherwise.
    std::optional<LatestSnapshot> base;
    if (*base_id && !(*base_rows)->in_order) {
        auto loaded = load_snapshot(*db, std::string(**base_id));
        if (!loaded) return fail(loaded.error());
        base = std::move(*loaded);
        base_rows.reset();
    }
    const BaseLookup lookup = [&](std::string_view path) -> std::optional<BaseFile> {
        if (base) {
            const auto found = base->files.find(std::string(path));
            if (found == base->files.end()) return std::nullopt;
            const LatestFile& f = found->second;
            return BaseFile{f.hash, f.size,
                            f.object_hash ? std::optional<std::string_view>(*f.object_hash) : std::nullopt,
                            f.file_mode};
        }
        if (!base_rows) return std::nullopt;
        const BaseRows& rows = **base_rows;
        const auto at = std::lower_bound(
            rows.rows.begin(), rows.rows.end(), path,
            [&rows](const BaseRows::Row& r, std::string_view p) { return rows.at(r.path, r.path_size) < p; });
        if (at == rows.rows.end() || rows.at(at->path, at->path_size) != path) return std::nullopt;
        return BaseFile{
            rows.at(at->hash, at->hash_size), at->size,
            at->has_object ? std::optional<std::string_view>(rows.at(at->object, at->object_size)) : std::nullopt,
            at->file_mode};
    };
    auto make_plan = [&](snapshot::Snapshot& files) -> CreatePlan {
        if (base_rows) {
            if (auto merged = plan_in_row_order(**base_rows, **base_id, files)) return std::move(*merged);
        }
        return plan(std::move(files), base);
    };

    CreateOutcome outcome;
    outcome.warnings = settle_from_base(*snapshot, lookup);
    if (auto distinct = reject_equal_paths(*snapshot); !distinct) return fail(distinct.error());
    CreatePlan planned = make_plan(*snapshot);
    if (!planned.unchanged) {
        auto reread = read_cached_changes(planned, kept);
        if (!reread) return fail(reread.error());
        if (*reread) {
            snapshot::Snapshot files = std::move(planned.files);
            auto more = settle_from_base(files, lookup);
            outcome.warnings.insert(outcome.warnings.end(), more.begin(), more.end());
            planned = make_plan(files);
        }
    }
    base_rows.reset();
    base.reset();
    outcome.base_id = planned.parent_checkpoint_id;
    if (planned.unchanged) return outcome;

    auto written = write_new_objects(root, *db, planned, progress, &kept);
    if (!written) return fail(written.error());
    // Objects placed while the project was read are made durable with the rest, before
    // any row names them.
    if (auto synced = kept.sync(); !synced) return fail(synced.error());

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
    outcome.created = std::move(created);
    return outcome;
}

}  // namespace tarnwick::checkpoint::create
