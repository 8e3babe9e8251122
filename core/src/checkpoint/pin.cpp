#include <string>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/clean_state.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint {

Result<bool> set_pinned(const fs::path& root, const std::string& checkpoint_id, bool pinned) {
    constexpr const char* kNotFound = "checkpoint not found";
    // No catalogue holds no checkpoint; asking about one must not create the catalogue.
    if (!base::stat_follow(db::catalogue_path(root))) return fail(kNotFound);
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    auto tx = base::sqlite::Transaction::begin(*db, "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    // A pin touches nothing the schema initialization looks at: a clean catalogue stays so.
    db::CleanCommit clean(*db);
    auto current = db->prepare("SELECT pinned FROM checkpoints WHERE checkpoint_id = ?");
    if (!current) return fail(current.error());
    if (auto b = current->bind_text(1, checkpoint_id); !b) return fail(b.error());
    auto row = current->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(kNotFound);
    auto value = current->integer(0);
    if (!value) return fail(value.error());
    current->reset();
    // Any non-zero value counts as pinned; an existing one is left as it is.
    if ((*value != 0) == pinned) return false;
    auto update = db->prepare("UPDATE checkpoints SET pinned = ? WHERE checkpoint_id = ?");
    if (!update) return fail(update.error());
    if (auto b = update->bind_int(1, pinned ? 1 : 0); !b) return fail(b.error());
    if (auto b = update->bind_text(2, checkpoint_id); !b) return fail(b.error());
    if (auto s = update->run(); !s) return fail(s.error());
    clean.before_commit();
    if (auto s = tx->commit(); !s) return fail(s.error());
    clean.committed();
    return true;
}

}  // namespace tarnwick::checkpoint
