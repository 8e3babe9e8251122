#include "checkpoint/create.hpp"

#include <fcntl.h>
#include <unistd.h>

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
    // the steps come in, the snapshot's first.
    std::optional<Result<snapshot::Snapshot>> taken;
    base::RunBeside walking(
        [&] { taken.emplace(snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .progress = progress})); });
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
    CreateOutcome outcome;
    outcome.base_id = planned.parent_checkpoint_id;
    if (planned.unchanged) return outcome;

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
    outcome.created = std::move(created);
    return outcome;
}

}  // namespace tarnwick::checkpoint::create
