#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/diff.hpp"
#include "db/clean_state.hpp"
#include "db/reclaim.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;
using base::sqlite::Transaction;

constexpr const char* kUnsafeDirName = "checkpoint id is not a safe storage directory name";

// The statements of one prune, prepared once for all checkpoints it removes.
struct PruneStatements {
    Statement engine_version;
    Statement object_hashes;
    Statement delete_files;
    Statement delete_checkpoint;

    static Result<PruneStatements> prepare(Connection& db) {
        auto engine_version = db.prepare("SELECT engine_version FROM checkpoints WHERE checkpoint_id = ?");
        if (!engine_version) return fail(engine_version.error());
        auto object_hashes =
            db.prepare("SELECT object_hash FROM checkpoint_files WHERE checkpoint_id = ? AND object_hash IS NOT NULL");
        if (!object_hashes) return fail(object_hashes.error());
        auto delete_files = db.prepare("DELETE FROM checkpoint_files WHERE checkpoint_id = ?");
        if (!delete_files) return fail(delete_files.error());
        auto delete_checkpoint = db.prepare("DELETE FROM checkpoints WHERE checkpoint_id = ?");
        if (!delete_checkpoint) return fail(delete_checkpoint.error());
        return PruneStatements{std::move(*engine_version), std::move(*object_hashes), std::move(*delete_files),
                               std::move(*delete_checkpoint)};
    }
};

// The checkpoints after the newest `keep` of the listing, in listing order: all that the
// prune needs of them, so what it holds grows with what it removes, not with the history.
class OlderThanKept final : public ListingVisitor {
public:
    explicit OlderThanKept(std::uint64_t keep) : keep_(keep) {}

    Status begin_checkpoint(const ListedCheckpoint& checkpoint) override {
        if (seen_++ >= keep_) removals.push_back(checkpoint);
        return {};
    }
    Status file(std::string_view, std::uint64_t) override { return {}; }
    Status end_checkpoint() override { return {}; }

    std::vector<ListedCheckpoint> removals;

private:
    std::uint64_t keep_;
    std::uint64_t seen_ = 0;
};

Status run_for(Statement& stmt, const std::string& checkpoint_id) {
    stmt.reset();
    if (auto b = stmt.bind_text(1, checkpoint_id); !b) return b;
    return stmt.run();
}

// A missing row counts as legacy: there is nothing of it in the store to release.
Result<bool> is_object_store(Statement& stmt, const std::string& checkpoint_id) {
    stmt.reset();
    if (auto b = stmt.bind_text(1, checkpoint_id); !b) return fail(b.error());
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto version = stmt.opt_text(0);
    if (!version) return fail(version.error());
    stmt.reset();
    return checkpoint::diff::is_object_store(*version);
}

Result<std::vector<std::string>> object_hashes_of(Statement& stmt, const std::string& checkpoint_id) {
    stmt.reset();
    if (auto b = stmt.bind_text(1, checkpoint_id); !b) return fail(b.error());
    std::vector<std::string> hashes;
    for (;;) {
        auto row = stmt.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto hash = stmt.text(0);
        if (!hash) return fail(hash.error());
        hashes.push_back(std::move(*hash));
    }
    return hashes;
}

// Removes one checkpoint's rows, and for an object-store checkpoint releases its object
// references, in one transaction. Legacy: the directory to remove afterwards.
//
// The write lock is taken before the first read, so what is released is exactly what is
// deleted: two prunes racing for one checkpoint cannot both lower its objects' counts.
// Both rows go in the same transaction because a checkpoint row left without its file
// rows would restore as an empty project. The commit is on disk before anything is
// deleted on its strength.
Result<std::optional<fs::path>> remove_rows(const fs::path& root, Connection& db, PruneStatements& sql,
                                            const std::string& checkpoint_id) {
    auto durable = base::sqlite::FullSync::raise(db);
    if (!durable) return fail(durable.error());
    auto tx = Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    // Deleting a checkpoint's rows keeps a clean catalogue clean: carry its record across.
    db::CleanCommit clean(db);
    auto object_store = is_object_store(sql.engine_version, checkpoint_id);
    if (!object_store) return fail(object_store.error());
    std::optional<fs::path> legacy_dir;
    if (*object_store) {
        auto hashes = object_hashes_of(sql.object_hashes, checkpoint_id);
        if (!hashes) return fail(hashes.error());
        for (const auto& hash : *hashes) {
            if (auto s = store::decrement_ref(db, hash); !s) return fail(s.error());
        }
    } else {
        auto dir = legacy_checkpoint_dir(root, checkpoint_id);
        if (!dir) return fail(dir.error());
        legacy_dir = std::move(*dir);
    }
    if (auto s = run_for(sql.delete_files, checkpoint_id); !s) return fail(s.error());
    if (auto s = run_for(sql.delete_checkpoint, checkpoint_id); !s) return fail(s.error());
    clean.before_commit();
    if (auto s = tx->commit(); !s) return fail(s.error());
    clean.committed();
    return legacy_dir;
}

}  // namespace

bool is_safe_storage_dir_name(const std::string& checkpoint_id) {
    // A NUL would end the name early at the system call and name another checkpoint's
    // directory.
    if (checkpoint_id.empty() || checkpoint_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return false;
    }
    return checkpoint_id != "." && checkpoint_id != "..";
}

Result<fs::path> legacy_checkpoint_dir(const fs::path& root, const std::string& checkpoint_id) {
    if (!is_safe_storage_dir_name(checkpoint_id)) return fail(kUnsafeDirName);
    return root / ".tarnwick" / "rust_checkpoints" / checkpoint_id;
}

Result<PrunePlan> plan_prune(const fs::path& root, std::uint64_t keep_latest) {
    // Decided from the checkpoint rows alone; file rows are read only for what is removed.
    OlderThanKept older(keep_latest);
    if (auto listed = visit(root, older, ListedFiles::skipped); !listed) return fail(listed.error());
    return PrunePlan{std::move(older.removals)};
}

Result<PruneOutcome> prune(const fs::path& root, std::uint64_t keep_latest) {
    auto plan = plan_prune(root, keep_latest);
    if (!plan) return fail(plan.error());
    return prune_planned(root, *plan);
}

Result<PruneOutcome> prune_planned(const fs::path& root, const PrunePlan& plan) {
    if (plan.checkpoints.empty()) return PruneOutcome{};

    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    // The listing has already brought the schema up to date.
    auto db = db::open_catalogue_uninitialized(root);
    if (!db) return fail(db.error());
    // The level every initialized connection uses: the sweep's row deletions need not wait
    // for the disk, while each removal commit is made durable on its own.
    if (auto s = db->exec("PRAGMA synchronous = NORMAL"); !s) return fail(s.error());
    if (auto s = db->exec("PRAGMA cache_size = -16384"); !s) return fail(s.error());
    auto sql = PruneStatements::prepare(*db);
    if (!sql) return fail(sql.error());

    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (const ListedCheckpoint& entry : plan.checkpoints) {
        auto legacy_dir = remove_rows(root, *db, *sql, entry.checkpoint_id);
        if (!legacy_dir) return fail(legacy_dir.error());
        if (*legacy_dir) {
            // The rows are gone first: a run stopped here leaves a stray directory, never a
            // listed checkpoint whose copies are missing.
            if (base::stat_follow(**legacy_dir)) {
                if (auto s = store::remove_legacy_checkpoint_dir(root, **legacy_dir); !s) return fail(s.error());
            }
            bytes += entry.total_size_bytes;
        } else {
            auto swept = store::prune_unreferenced_detailed(root, *db, db::clean_commits());
            if (!swept) return fail(swept.error());
            bytes += swept->second;
        }
        ++count;
    }
    // Housekeeping, as the space reclaim below: the removals stand whatever they manage.
    (void)store::remove_leftovers(root, *db);
    (void)db::reclaim_space(*db);
    return PruneOutcome{.removed = count, .bytes_freed = bytes};
}

}  // namespace tarnwick::checkpoint
