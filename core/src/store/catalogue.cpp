// The object store's catalogue rows (`cas_objects`): reads and reference counts. Every
// statement comes from the connection's cache, since creations and prunes run these
// once per file.
#include "store/store.hpp"

#include <algorithm>

namespace tarnwick::store {
namespace {

// Sizes and counts kept as unsigned: NULL and negative values read as 0.
Result<std::uint64_t> count_column(const base::sqlite::Statement& stmt, int index) {
    // A failed read of the column passes its error on; a readable NULL comes back as an empty
    // optional, not as an error.
    auto value = stmt.opt_integer(index);
    if (!value) return fail(value.error());
    // NULL reads as 0 through value_or, and max clamps negatives before the cast, so -5 becomes 0
    // rather than wrapping to a huge unsigned value, while 42 stays 42.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(value->value_or(0), 0));
}

}  // namespace

// An absent row gives an empty optional rather than a failure, so callers can tell an unknown hash
// apart from a database error.
Result<std::optional<ObjectStorage>> object_storage_from_db(Connection& db, std::string_view hash) {
    auto stmt = db.cached("SELECT compression, stored_size, size FROM cas_objects WHERE hash = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, hash); !b) return fail(b.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<ObjectStorage>();
    ObjectStorage storage;
    auto compression = (*stmt)->text(0);
    if (!compression) return fail(compression.error());
    storage.compression = std::move(*compression);
    auto stored = count_column(**stmt, 1);
    if (!stored) return fail(stored.error());
    storage.stored_size = *stored;
    auto size = count_column(**stmt, 2);
    if (!size) return fail(size.error());
    storage.size = *size;
    return std::optional<ObjectStorage>(std::move(storage));
}

// Reads the full catalogue row for one hash, turning sizes and the reference count into unsigned
// values through count_column.
Result<CasObject> object_from_row(Connection& db, std::string_view hash) {
    auto stmt = db.cached("SELECT hash, storage_path, size, stored_size, ref_count FROM cas_objects WHERE hash = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, hash); !b) return fail(b.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    // Unlike object_storage_from_db, a missing row is an error here, since the caller expects the
    // object to be catalogued.
    if (!*row) return fail("Query returned no rows");
    CasObject object;
    auto h = (*stmt)->text(0);
    if (!h) return fail(h.error());
    object.hash = std::move(*h);
    auto path = (*stmt)->text(1);
    if (!path) return fail(path.error());
    object.storage_path = std::move(*path);
    auto size = count_column(**stmt, 2);
    if (!size) return fail(size.error());
    object.size = *size;
    auto stored = count_column(**stmt, 3);
    if (!stored) return fail(stored.error());
    object.stored_size = *stored;
    auto refs = count_column(**stmt, 4);
    if (!refs) return fail(refs.error());
    object.ref_count = *refs;
    return object;
}

Status increment_ref(Connection& db, std::string_view hash) {
    if (auto valid = validate_hash(hash); !valid) return valid;
    auto stmt = db.cached("UPDATE cas_objects SET ref_count = ref_count + 1 WHERE hash = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, hash); !b) return b;
    if (auto done = (*stmt)->run(); !done) return done;
    // changes() counts the rows this UPDATE touched, so zero means no catalogue row has this hash.
    if (db.changes() == 0) return fail("backup object missing from database");
    return {};
}

Status decrement_ref(Connection& db, std::string_view hash) {
    if (auto valid = validate_hash(hash); !valid) return valid;
    // The CASE keeps the count from dropping below zero: a row at 0 stays 0. No row matching the
    // hash is not reported, unlike in increment_ref.
    auto stmt = db.cached(
        "UPDATE cas_objects SET ref_count = CASE WHEN ref_count > 0 THEN ref_count - 1 ELSE 0 END WHERE hash = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, hash); !b) return b;
    return (*stmt)->run();
}

}  // namespace tarnwick::store
