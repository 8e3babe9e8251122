/*
 * Writes catalogue rows directly with prepared statements and reads values back as strings. The
 * local check overloads unwrap a Result or Status, throwing std::runtime_error with the error
 * text, so every helper either finishes its statement or throws. insert_file and insert_object
 * fill in the columns a test does not care about with fixed values, and fake_hash supplies
 * 64-character hashes that these rows can share.
 */
#include "support/checkpoint_rows.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

#include "db/schema.hpp"

namespace tarnwick::test {
namespace {

template <class T>
T check(Result<T> result) {
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

void check(Status status) {
    if (!status) throw std::runtime_error(status.error());
}

}  // namespace

Connection open_test_catalogue(const fs::path& root) {
    fs::create_directories(root / ".tarnwick");
    // The directory has to exist before the catalogue file inside it can be opened.
    return check(db::open_catalogue(root));
}

void insert_checkpoint(Connection& db, const CheckpointRow& row) {
    auto stmt = check(db.prepare(
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, "
        "engine_version, original_size_bytes, stored_size_bytes, trigger) VALUES (?, 'm', ?, ?, ?, 0, ?, ?, ?, ?)"));
    check(stmt.bind_text(1, row.id));
    check(stmt.bind_text(2, row.created_at));
    check(stmt.bind_int(3, row.pinned));
    check(stmt.bind_int(4, row.total_size_bytes));
    check(stmt.bind_opt_text(5, row.engine_version));
    // original_size_bytes takes the same value as total_size_bytes; message is always 'm' and
    // file_count always 0.
    check(stmt.bind_int(6, row.total_size_bytes));
    check(stmt.bind_int(7, row.stored_size_bytes));
    check(stmt.bind_text(8, row.trigger));
    check(stmt.run());
}

void insert_file(Connection& db, const std::string& checkpoint_id, const std::string& relative_path,
                 const std::optional<std::string>& object_hash, const std::string& storage_path) {
    auto stmt = check(
        db.prepare("INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size, storage_path, object_hash) "
                   "VALUES (?, ?, ?, 0, ?, ?)"));
    check(stmt.bind_text(1, checkpoint_id));
    check(stmt.bind_text(2, relative_path));
    // A row without an object still needs a hash, so fake_hash(0) fills the column while
    // object_hash stays NULL.
    check(stmt.bind_text(3, object_hash.value_or(fake_hash(0))));
    // An empty storage_path with an object hash becomes "cas:<hash>"; an explicit path is always
    // kept, and with no object hash an empty path stays empty.
    check(stmt.bind_text(4, storage_path.empty() && object_hash ? "cas:" + *object_hash : storage_path));
    check(stmt.bind_opt_text(5, object_hash));
    check(stmt.run());
}

void insert_object(Connection& db, const std::string& hash, std::int64_t ref_count, std::int64_t stored_size) {
    auto stmt = check(db.prepare(
        "INSERT INTO cas_objects(hash, storage_path, ref_count, hash_algo, size, backend, compression, stored_size) "
        "VALUES (?, ?, ?, 'blake3', ?, 'local', 'none', ?)"));
    check(stmt.bind_text(1, hash));
    // The path nests the object under its first two and next two hash characters, e.g.
    // fake_hash(1) gives ".tarnwick/rust_objects/blake3/00/00/" followed by the full hash.
    check(
        stmt.bind_text(2, ".tarnwick/rust_objects/blake3/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash));
    check(stmt.bind_int(3, ref_count));
    // size and stored_size both take stored_size, so the object counts as stored uncompressed.
    check(stmt.bind_int(4, stored_size));
    check(stmt.bind_int(5, stored_size));
    check(stmt.run());
}

void exec(Connection& db, const std::string& sql) { check(db.exec(sql)); }

std::vector<std::string> column(Connection& db, const std::string& sql) {
    auto stmt = check(db.prepare(sql));
    std::vector<std::string> out;
    while (check(stmt.step())) {
        // The type is read per row, so one column can mix NULLs, integers and text; reals and
        // blobs fall through to their text form.
        switch (stmt.column_type(0)) {
            case SQLITE_NULL: out.emplace_back("NULL"); break;
            case SQLITE_INTEGER: out.push_back(std::to_string(check(stmt.integer(0)))); break;
            default: out.push_back(check(stmt.text(0))); break;
        }
    }
    return out;
}

std::string scalar(Connection& db, const std::string& sql) {
    auto values = column(db, sql);
    // An empty result throws rather than returning an empty string.
    if (values.empty()) throw std::runtime_error("no row: " + sql);
    return values.front();
}

std::string fake_hash(int seed) {
    char buffer[17];
    // The seed is printed as 16 hex digits, then 48 'a's make 64 characters: seed 1 gives
    // "0000000000000001aaaa…"; a negative seed wraps, e.g. -1 gives "ffffffffffffffff" first.
    std::snprintf(buffer, sizeof buffer, "%016x", static_cast<unsigned>(seed));
    return std::string(buffer) + std::string(48, 'a');
}

}  // namespace tarnwick::test
