#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/removal.hpp"
#include "db/clean_state.hpp"
#include "db/reclaim.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint {
namespace {

constexpr const char* kUnsafeDirName = "checkpoint id is not a safe storage directory name";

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

    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (const ListedCheckpoint& entry : plan.checkpoints) {
        // One transaction per checkpoint: a prune stopped midway keeps what it removed so far.
        // Pins do not hold a prune by count; a row gone since the plan was made left nothing
        // in the store to release.
        auto removed =
            removal::remove_checkpoints(root, *db, std::span(&entry.checkpoint_id, 1),
                                        {.pins = removal::Pins::removed, .missing_row = removal::MissingRow::legacy});
        if (!removed) return fail(removed.error());
        if (!removed->legacy_dirs.empty()) {
            // The rows are gone first: a run stopped here leaves a stray directory, never a
            // listed checkpoint whose copies are missing.
            const fs::path& legacy_dir = removed->legacy_dirs.front();
            if (base::stat_follow(legacy_dir)) {
                if (auto s = store::remove_legacy_checkpoint_dir(root, legacy_dir); !s) return fail(s.error());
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
