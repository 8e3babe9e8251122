/*
 * Reads checkpoint file rows from the catalogue and compares two sets of them by path, hash, size
 * and recorded executable bit, then renders the outcome as JSON. `open_db` refuses a missing
 * catalogue before opening it. `load_checkpoint_files` first checks that the checkpoint row
 * exists, then folds the ordered rows from `load_file_rows` into a path-keyed map. `compare` walks
 * two such maps together in path order, and `between_checkpoints` runs all three on one
 * connection. Size sums wrap instead of overflowing, so corrupt sizes cannot make the arithmetic
 * undefined.
 */
#include "checkpoint/diff.hpp"

#include <utility>

#include "base/fs.hpp"
#include "checkpoint/file_mode.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint::diff {
namespace {

// Shared by `checkpoint_column` and `load_checkpoint_files`, so an unknown id reads the same from
// either.
constexpr const char* kNotFound = "checkpoint not found";

// The one column of the checkpoint's own row, NULL read as no value.
Result<std::optional<std::string>> checkpoint_column(Connection& db, std::string_view sql,
                                                     const std::string& checkpoint_id) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_text(1, checkpoint_id); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No row means the id is unknown and fails; a row whose column is NULL instead comes back as
    // an empty optional.
    if (!*row) return fail(kNotFound);
    return stmt->opt_text(0);
}

// Wrapping arithmetic: sizes come from the catalogue as stored, and a corrupt row must not
// make the sum undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    // Unsigned addition is defined modulo 2^64, and the conversion back yields the
    // two's-complement result, so INT64_MAX plus 1 gives INT64_MIN instead of undefined behaviour.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Writes only path and size, which is why the deleted list reuses it.
void write_added(base::JsonWriter& out, const std::vector<AddedFile>& files) {
    out.begin_array();
    for (const auto& file : files) {
        out.begin_object();
        out.key("relative_path").string(file.relative_path);
        out.key("size").i64(file.size);
        out.end_object();
    }
    out.end_array();
}

}  // namespace

// Keys come out in a fixed order (added, modified, deleted, summary); for modified entries only
// the two sizes are written.
void DiffResult::write_json(base::JsonWriter& out) const {
    out.begin_object();
    out.key("added");
    write_added(out, added);
    out.key("modified");
    out.begin_array();
    for (const auto& file : modified) {
        out.begin_object();
        out.key("relative_path").string(file.relative_path);
        out.key("before_size").i64(file.before_size);
        out.key("after_size").i64(file.after_size);
        out.end_object();
    }
    out.end_array();
    out.key("deleted");
    write_added(out, deleted);
    out.key("summary");
    out.begin_object();
    out.key("added_count").u64(summary.added_count);
    out.key("modified_count").u64(summary.modified_count);
    out.key("deleted_count").u64(summary.deleted_count);
    out.key("unchanged_count").u64(summary.unchanged_count);
    out.key("net_size_bytes").i64(summary.net_size_bytes);
    out.end_object();
    out.end_object();
}

std::string DiffResult::to_json() const {
    base::JsonWriter out;
    write_json(out);
    return out.take();
}

Result<Connection> open_db(const fs::path& root) {
    const fs::path path = db::catalogue_path(root);
    if (!base::stat_follow(path)) return fail("checkpoint database missing");
    return db::open_catalogue(root);
}

Result<std::vector<StoredFile>> load_file_rows(Connection& db, const std::string& checkpoint_id) {
    // Ascending `id` gives the rows in the order they were written, which lets
    // `load_checkpoint_files` keep the last row for a repeated path.
    auto stmt = db.prepare(
        "SELECT relative_path, hash, size, storage_path, object_hash, file_mode FROM checkpoint_files "
        "WHERE checkpoint_id = ? ORDER BY id");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_text(1, checkpoint_id); !bound) return fail(bound.error());
    std::vector<StoredFile> files;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        StoredFile file;
        base::sqlite::RowReader read(*stmt);
        read.text(0, file.relative_path);
        read.text(1, file.hash);
        read.integer(2, file.size);
        read.text(3, file.storage_path);
        read.opt_text(4, file.object_hash);
        read.opt_integer(5, file.file_mode);
        // Column errors are checked once, after all six reads.
        if (read.error()) return fail(*read.error());
        files.push_back(std::move(file));
    }
    return files;
}

Result<StoredFiles> load_checkpoint_files(Connection& db, const std::string& checkpoint_id) {
    {
        // Scoped so this statement is finalized before the file rows are read on the same
        // connection.
        auto exists = db.prepare("SELECT 1 FROM checkpoints WHERE checkpoint_id = ?");
        if (!exists) return fail(exists.error());
        if (auto bound = exists->bind_text(1, checkpoint_id); !bound) return fail(bound.error());
        auto row = exists->step();
        if (!row) return fail(row.error());
        if (!*row) return fail(kNotFound);
    }
    auto rows = load_file_rows(db, checkpoint_id);
    if (!rows) return fail(rows.error());
    StoredFiles files;
    for (auto& file : *rows) {
        // The key is copied before `file` is moved, because the move may empty `relative_path`,
        // and argument evaluation order would not guarantee the key was read first.
        std::string key = file.relative_path;
        files.insert_or_assign(std::move(key), std::move(file));
    }
    return files;
}

Result<std::optional<std::string>> checkpoint_parent_id(Connection& db, const std::string& checkpoint_id) {
    return checkpoint_column(db, "SELECT parent_checkpoint_id FROM checkpoints WHERE checkpoint_id = ?", checkpoint_id);
}

Result<std::optional<std::string>> checkpoint_engine_version(Connection& db, const std::string& checkpoint_id) {
    return checkpoint_column(db, "SELECT engine_version FROM checkpoints WHERE checkpoint_id = ?", checkpoint_id);
}

// An absent version is not the object store, so such a checkpoint counts as legacy.
bool is_object_store(const std::optional<std::string>& engine_version) {
    return engine_version.has_value() && *engine_version == db::kObjectStoreEngineVersion;
}

// Example: from {a:10, b:5} and to {b:7, c:3} gives a deleted (10), b modified (+2) and c added
// (3), with a net size of 3 + 2 - 10 = -5.
DiffResult compare(const StoredFiles& from, const StoredFiles& to) {
    DiffResult result;
    std::int64_t added_bytes = 0, modified_delta = 0, deleted_bytes = 0;
    // Both maps are ordered by path, so one merge walk visits the union in byte order.
    auto a = from.begin();
    auto b = to.begin();
    while (a != from.end() || b != to.end()) {
        // Only `from` has this path, either because `to` is exhausted or because its next path
        // sorts later, so the file was deleted.
        if (b == to.end() || (a != from.end() && a->first < b->first)) {
            result.deleted.push_back({a->first, a->second.size});
            deleted_bytes = wrapping_add(deleted_bytes, a->second.size);
            ++a;
        } else if (a == from.end() || b->first < a->first) {
            result.added.push_back({b->first, b->second.size});
            added_bytes = wrapping_add(added_bytes, b->second.size);
            ++b;
        } else {
            // A mode change alone still counts as modified, with `content_changed` false; a NULL
            // mode on either side never counts as a change.
            const bool mode_changed = file_mode::changed(a->second.file_mode, b->second.file_mode);
            const bool content_changed = a->second.hash != b->second.hash || a->second.size != b->second.size;
            if (content_changed || mode_changed) {
                result.modified.push_back({a->first, a->second.size, b->second.size});
                result.modified.back().content_changed = content_changed;
                if (mode_changed) {
                    result.modified.back().before_mode = a->second.file_mode;
                    result.modified.back().after_mode = b->second.file_mode;
                }
                // Subtracting as unsigned keeps a corrupt size pair from overflowing; 5 before and
                // 7 after gives +2.
                const auto delta = static_cast<std::int64_t>(static_cast<std::uint64_t>(b->second.size) -
                                                             static_cast<std::uint64_t>(a->second.size));
                modified_delta = wrapping_add(modified_delta, delta);
            } else {
                ++result.summary.unchanged_count;
            }
            ++a;
            ++b;
        }
    }
    result.summary.added_count = result.added.size();
    result.summary.modified_count = result.modified.size();
    result.summary.deleted_count = result.deleted.size();
    result.summary.net_size_bytes =
        wrapping_add(wrapping_add(added_bytes, modified_delta),
                     static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(deleted_bytes)));
    return result;
}

Result<DiffResult> between_checkpoints(const fs::path& root, const std::string& from_checkpoint_id,
                                       const std::string& to_checkpoint_id) {
    // A missing id on either side fails with "checkpoint not found" before anything is compared.
    auto db = open_db(root);
    if (!db) return fail(db.error());
    auto from = load_checkpoint_files(*db, from_checkpoint_id);
    if (!from) return fail(from.error());
    auto to = load_checkpoint_files(*db, to_checkpoint_id);
    if (!to) return fail(to.error());
    return compare(*from, *to);
}

}  // namespace tarnwick::checkpoint::diff
