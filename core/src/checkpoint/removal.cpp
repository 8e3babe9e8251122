/*
 * Takes checkpoints out of the catalogue inside one write transaction whose commit is made
 * durable. For each named id the checkpoint row is read first; object-store checkpoints have the
 * object hashes of their file rows tallied into one shared map, while the others only get their
 * storage directory path recorded. Once every id has been checked, each tallied hash has its count
 * lowered in a single update, and then the file rows and the checkpoint row of each accepted id
 * are deleted. The clean-catalogue record is carried across the commit by calling `before_commit`
 * just before it and `committed` just after it. Any failure returns before the commit is reached.
 */
#include "checkpoint/removal.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/diff.hpp"
#include "db/clean_state.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::removal {
namespace {

using base::sqlite::Transaction;

// The defaults describe a missing row. With `MissingRow::legacy`, such an id is not pinned and not
// in the object store, so it takes the legacy branch and its directory is recorded for deletion.
struct RowCheck {
    bool found = false;
    bool pinned = false;
    bool object_store = false;
};

// `engine_version` may be NULL, which is why it is read with `opt_text`. `diff::is_object_store`
// decides from it which way the checkpoint's data is released.
Result<RowCheck> check_row(Connection& db, const std::string& checkpoint_id) {
    auto stmt = db.cached("SELECT engine_version, pinned FROM checkpoints WHERE checkpoint_id = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, checkpoint_id); !b) return fail(b.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return RowCheck{};
    auto engine_version = (*stmt)->opt_text(0);
    if (!engine_version) return fail(engine_version.error());
    auto pinned = (*stmt)->integer(1);
    if (!pinned) return fail(pinned.error());
    return RowCheck{.found = true, .pinned = *pinned != 0, .object_store = diff::is_object_store(*engine_version)};
}

// Adds, per object hash, how many of the checkpoint's file rows name it.
Status count_references(Connection& db, const std::string& checkpoint_id,
                        std::map<std::string, std::int64_t, std::less<>>& references) {
    auto stmt =
        db.cached("SELECT object_hash FROM checkpoint_files WHERE checkpoint_id = ? AND object_hash IS NOT NULL");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, checkpoint_id); !b) return b;
    // Steps through the rows until none are left. Each row adds one to the count of its hash.
    for (;;) {
        auto row = (*stmt)->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        auto hash = (*stmt)->text_view(0);
        if (!hash) return fail(hash.error());
        // Checked before any count is lowered: a damaged row stops the removal whole.
        if (auto valid = store::validate_hash(*hash); !valid) return valid;
        // The transparent `std::less<>` lets the lookup use the view directly. Only a hash not
        // seen before is copied into a `std::string`. For example, rows naming h1, h1 and h2 leave
        // {h1: 2, h2: 1}.
        auto at = references.find(*hash);
        if (at == references.end()) at = references.emplace(std::string(*hash), 0).first;
        ++at->second;
    }
}

// Lowers each hash's count by the number of removed file rows that name it. The CASE stops at
// zero: a count of 1 lowered by 2 becomes 0, not -1. A hash with no `cas_objects` row updates
// nothing and is not treated as an error.
Status lower_references(Connection& db, const std::map<std::string, std::int64_t, std::less<>>& references) {
    auto lower = db.cached(
        "UPDATE cas_objects SET ref_count = CASE WHEN ref_count >= ? THEN ref_count - ? ELSE 0 END WHERE hash = ?");
    if (!lower) return fail(lower.error());
    for (const auto& [hash, count] : references) {
        (*lower)->reset();
        if (auto b = (*lower)->bind_int(1, count); !b) return b;
        if (auto b = (*lower)->bind_int(2, count); !b) return b;
        if (auto b = (*lower)->bind_text(3, hash); !b) return b;
        if (auto s = (*lower)->run(); !s) return s;
    }
    return {};
}

// Deletes the file rows before the checkpoint row. Both deletions sit in the caller's transaction,
// so they commit together.
Status delete_rows(Connection& db, const std::string& checkpoint_id) {
    for (const char* sql :
         {"DELETE FROM checkpoint_files WHERE checkpoint_id = ?", "DELETE FROM checkpoints WHERE checkpoint_id = ?"}) {
        auto stmt = db.cached(sql);
        if (!stmt) return fail(stmt.error());
        if (auto b = (*stmt)->bind_text(1, checkpoint_id); !b) return b;
        if (auto s = (*stmt)->run(); !s) return s;
    }
    return {};
}

}  // namespace

Result<Removed> remove_checkpoints(const fs::path& root, Connection& db, std::span<const std::string> ids,
                                   Rules rules) {
    // Raised before the transaction begins, so that the commit below runs at FULL.
    auto durable = base::sqlite::FullSync::raise(db);
    if (!durable) return fail(durable.error());
    auto tx = Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    // Deleting checkpoints' rows keeps a clean catalogue clean: carry its record across.
    db::CleanCommit clean(db);

    Removed removed;
    // Shared by all the ids. A hash named by two removed checkpoints is lowered once, by the sum
    // of both tallies.
    std::map<std::string, std::int64_t, std::less<>> references;
    for (const auto& id : ids) {
        auto row = check_row(db, id);
        if (!row) return fail(row.error());
        // With `MissingRow::legacy`, the id falls through to the legacy branch instead, as
        // `RowCheck` describes.
        if (!row->found && rules.missing_row == MissingRow::fails) {
            return fail(std::string(base::sqlite::kQueryReturnedNoRows));
        }
        // A spared checkpoint is never added to `removed.ids`, so neither its counts nor its rows
        // are touched.
        if (row->pinned && rules.pins == Pins::spared) continue;
        if (row->object_store) {
            if (auto s = count_references(db, id, references); !s) return fail(s.error());
        } else {
            auto dir = legacy_checkpoint_dir(root, id);
            if (!dir) return fail(dir.error());
            removed.legacy_dirs.push_back(std::move(*dir));
        }
        removed.ids.push_back(id);
    }
    // Counts change only after every id has passed its checks. An invalid hash or an unsafe
    // directory name anywhere in the list therefore stops the removal before any update runs.
    if (auto s = lower_references(db, references); !s) return fail(s.error());
    // Only accepted ids are deleted, in the order they were given.
    for (const auto& id : removed.ids) {
        if (auto s = delete_rows(db, id); !s) return fail(s.error());
    }
    clean.before_commit();
    if (auto s = tx->commit(); !s) return fail(s.error());
    clean.committed();
    return removed;
}

}  // namespace tarnwick::checkpoint::removal
