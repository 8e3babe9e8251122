// Stand-in for the checkpoint listing until it lands from the object-store work: the
// checkpoints newest first with the fields the prune reads, no files. Removed on merge.
#include "backup/checkpoint.hpp"
#include "base/fs.hpp"
#include "db/schema.hpp"

namespace tarnwick::backup::checkpoint {

Result<std::vector<ListedCheckpoint>> list(const fs::path& root) {
    if (!base::stat_follow(db::catalogue_path(root))) return std::vector<ListedCheckpoint>{};
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    auto stmt = db->prepare(
        "SELECT checkpoint_id, created_at, total_size_bytes FROM checkpoints "
        "ORDER BY created_at DESC, checkpoint_id DESC");
    if (!stmt) return fail(stmt.error());
    std::vector<ListedCheckpoint> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        ListedCheckpoint c;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        auto created_at = stmt->text(1);
        if (!created_at) return fail(created_at.error());
        auto total = stmt->integer(2);
        if (!total) return fail(total.error());
        c.checkpoint_id = std::move(*id);
        c.created_at = std::move(*created_at);
        c.total_size_bytes = *total < 0 ? 0 : static_cast<std::uint64_t>(*total);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tarnwick::backup::checkpoint
