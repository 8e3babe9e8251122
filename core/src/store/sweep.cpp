// The sweep of unreferenced objects. Each object's row goes first, in a commit of its own
// and only if its count is still 0; its file and empty hash directories go after, under the
// write lock and only while no row names the hash again. A run stopped anywhere therefore
// leaves at worst a file that no row names (removed later as a leftover), never a row
// whose file is gone. The file is removed through `remove_object_file`, which finds it
// from the hash alone: the row's stored path is only compared, never used.
#include <algorithm>
#include <vector>

#include "store/store.hpp"

namespace tarnwick::store {
namespace {

struct Unreferenced {
    std::string hash;
    std::string storage_path;
    std::uint64_t stored_size = 0;
};

Result<std::vector<Unreferenced>> unreferenced_objects(Connection& db) {
    auto stmt = db.prepare("SELECT hash, storage_path, stored_size FROM cas_objects WHERE ref_count = 0");
    if (!stmt) return fail(stmt.error());
    std::vector<Unreferenced> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        Unreferenced object;
        auto hash = stmt->text(0);
        if (!hash) return fail(hash.error());
        object.hash = std::move(*hash);
        auto path = stmt->text(1);
        if (!path) return fail(path.error());
        object.storage_path = std::move(*path);
        auto stored = stmt->opt_integer(2);
        if (!stored) return fail(stored.error());
        object.stored_size = static_cast<std::uint64_t>(std::max<std::int64_t>(stored->value_or(0), 0));
        out.push_back(std::move(object));
    }
    return out;
}

Status run_sql(Connection& db, std::string_view sql) {
    auto stmt = db.cached(sql);
    if (!stmt) return fail(stmt.error());
    return (*stmt)->run();
}

// Deletes the row of `hash` if its count is still 0, under a savepoint (a transaction of
// its own when none is open) that commits before this returns. True when it was deleted.
Result<bool> remove_row_if_unreferenced(Connection& db, const std::string& hash,
                                        const base::sqlite::CommitWatchFactory& watch) {
    // Within a caller's transaction the savepoint's release commits nothing.
    const bool commits = !db.in_transaction();
    std::unique_ptr<base::sqlite::CommitWatch> watching;
    auto removed = [&]() -> Result<bool> {
        auto remove_row = db.cached("DELETE FROM cas_objects WHERE hash = ? AND ref_count = 0");
        if (!remove_row) return fail(remove_row.error());
        if (auto b = (*remove_row)->bind_text(1, hash); !b) return fail(b.error());
        if (auto done = (*remove_row)->run(); !done) return fail(done.error());
        // The deletion took the write lock: nothing can commit before this transaction.
        if (watch && commits) watching = watch(db);
        return db.changes() != 0;
    };
    if (auto begun = run_sql(db, "SAVEPOINT sweep_object"); !begun) return fail(begun.error());
    auto outcome = removed();
    if (outcome) {
        if (watching) watching->before_commit();
        if (auto released = run_sql(db, "RELEASE sweep_object"); !released) {
            outcome = fail(released.error());
        } else if (watching) {
            watching->committed();
        }
    }
    if (!outcome) (void)db.exec("ROLLBACK TO sweep_object; RELEASE sweep_object");
    return outcome;
}

// Removes the file of `hash` unless a row names it again, holding the write lock from the
// check to the removal: a creation that took the file up since the row went (adopting it
// as left by an earlier run) has either committed its row by then, and the file stays, or
// finds the file gone under its own lock and writes it again.
Status remove_file_unless_catalogued(const fs::path& root, Connection& db, const std::string& hash) {
    auto lock = base::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!lock) return fail(lock.error());
    auto row = object_storage_from_db(db, hash);
    if (!row) return fail(row.error());
    if (!*row) {
        if (auto gone = remove_object_file(root, hash); !gone) return fail(gone.error());
    }
    return lock->commit();
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> prune_unreferenced_detailed(
    const fs::path& root, Connection& db, const base::sqlite::CommitWatchFactory& watch) {
    // Read whole first: the rows are deleted while walking the list.
    auto objects = unreferenced_objects(db);
    if (!objects) return fail(objects.error());
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (const auto& object : *objects) {
        if (auto valid = validate_hash(object.hash); !valid) return fail(valid.error());
        auto path = object_path(root, object.hash);
        if (!path) return fail(path.error());
        auto relative = root_relative_path(root, *path);
        if (!relative) return fail(relative.error());
        // Never delete a file the row does not name by its own hash.
        if (*relative != object.storage_path) return fail("backup object metadata does not match object hash");
        // What the file removal would refuse stops the sweep while the row still stands.
        if (auto file = check_object_file(root, object.hash); !file) return fail(file.error());
        auto removed = remove_row_if_unreferenced(db, object.hash, watch);
        if (!removed) return fail(removed.error());
        if (!*removed) continue;  // referenced again since the list was read
        if (!db.in_transaction()) {
            if (auto gone = remove_file_unless_catalogued(root, db, object.hash); !gone) return fail(gone.error());
        }
        ++count;
        bytes += object.stored_size;
    }
    return std::make_pair(count, bytes);
}

}  // namespace tarnwick::store
