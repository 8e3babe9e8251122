/*
 * Builds catalogues for the read-side tests and snapshots working trees to compare them.
 * CatalogueFixture owns one open connection to the catalogue under its root; its insert helpers
 * prepare a statement, bind every parameter and run it, turning any failure into
 * std::runtime_error with SQLite's text. add_legacy_file works with legacy_storage_path and
 * add_row, so the file on disk and its row always name the same place. tree_state and
 * created_checkpoint stand apart from the fixture: one records a tree before and after an
 * operation, the other makes a real checkpoint through the creation code.
 */
#include "support/checkpoint_fixture.hpp"

#include <cstdio>
#include <stdexcept>

#include "base/hash.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {

CatalogueFixture::CatalogueFixture(const fs::path& root, bool loose_file_rows) : root_(root) {
    fs::create_directories(root / ".tarnwick");
    // The lenient table is created on a connection opened without initialization, and the
    // catalogue is only opened the normal way after that, so the file table is already in place
    // when db::open_catalogue runs.
    if (loose_file_rows) {
        auto raw = db::open_catalogue_uninitialized(root);
        if (!raw) throw std::runtime_error(raw.error());
        auto made = raw->exec(
            "CREATE TABLE checkpoint_files ( id INTEGER PRIMARY KEY, checkpoint_id TEXT, relative_path TEXT, "
            "hash TEXT, hash_algo TEXT DEFAULT 'blake3', size INTEGER, storage_path TEXT )");
        if (!made) throw std::runtime_error(made.error());
    }
    auto db = db::open_catalogue(root);
    if (!db) throw std::runtime_error(db.error());
    // The fixture keeps this connection for its whole life; every later helper goes through it.
    db_ = std::move(*db);
}

void CatalogueFixture::exec(const std::string& sql) {
    if (auto done = db_.exec(sql); !done) throw std::runtime_error(done.error() + " in " + sql);
}

void CatalogueFixture::add_checkpoint(const std::string& checkpoint_id,
                                      const std::optional<std::string>& engine_version,
                                      const std::optional<std::string>& parent) {
    auto stmt = db_.prepare(
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, engine_version, parent_checkpoint_id) "
        "VALUES (?, 'test', ?, ?, ?)");
    // A failed prepare or run throws; the results of the individual binds are discarded.
    if (!stmt) throw std::runtime_error(stmt.error());
    (void)stmt->bind_text(1, checkpoint_id);
    (void)stmt->bind_text(2, "2025-03-01T09:15:42.123456Z");
    (void)stmt->bind_opt_text(3, engine_version);
    (void)stmt->bind_opt_text(4, parent);
    // Every checkpoint gets the message 'test' and the same created_at, so tests that need an
    // order must rely on something other than time.
    if (auto done = stmt->run(); !done) throw std::runtime_error(done.error());
}

void CatalogueFixture::add_row(const std::string& checkpoint_id, const std::string& relative_path,
                               const std::string& hash, std::int64_t size, const std::string& storage_path,
                               const std::optional<std::string>& object_hash) {
    auto stmt = db_.prepare(
        "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size, storage_path, object_hash) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    if (!stmt) throw std::runtime_error(stmt.error());
    (void)stmt->bind_text(1, checkpoint_id);
    (void)stmt->bind_text(2, relative_path);
    (void)stmt->bind_text(3, hash);
    (void)stmt->bind_int(4, size);
    (void)stmt->bind_text(5, storage_path);
    (void)stmt->bind_opt_text(6, object_hash);
    if (auto done = stmt->run(); !done) throw std::runtime_error(done.error());
}

// The path is relative to the root, e.g. ("c1", "a/b.txt") gives
// ".tarnwick/rust_checkpoints/c1/files/a/b.txt"; add_legacy_file joins it with root_ to write the
// file.
std::string CatalogueFixture::legacy_storage_path(const std::string& checkpoint_id, const std::string& relative_path) {
    return ".tarnwick/rust_checkpoints/" + checkpoint_id + "/files/" + relative_path;
}

void CatalogueFixture::add_legacy_file(const std::string& checkpoint_id, const std::string& relative_path,
                                       const std::string& content) {
    const std::string storage = legacy_storage_path(checkpoint_id, relative_path);
    write_file(root_ / storage, content);
    // The row's hash and size come from the same content that was written, so a reader that checks
    // the copy against its row finds them matching.
    add_row(checkpoint_id, relative_path, blake3_of(content), static_cast<std::int64_t>(content.size()), storage);
}

std::string blake3_of(const std::string& content) { return base::blake3_hex(content); }

std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).generic_string();
        // The engine's own bookkeeping (catalogue, its clean-state record, stat cache) is not
        // part of the tree a restore promises to keep; the store's root directory may have
        // been made just to hold the record.
        if (rel.rfind(".tarnwick/tarnwick.db", 0) == 0 || rel == ".tarnwick/stat_cache" ||
            rel == ".tarnwick/rust_objects/catalogue.clean" || rel == ".tarnwick/rust_objects") {
            continue;
        }
        // Links are checked first because is_directory follows the link; a link to a directory is
        // recorded as its target and not entered.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "dir";
        } else if (!it->is_regular_file()) {
            out[rel] = "special";
        } else {
            char mode[8];
            // Permission bits fit in at most four octal digits, so the eight-byte buffer is
            // enough; a file with mode rw-r--r-- holding "hi" is recorded as "0644 hi".
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(it->status().permissions()));
            out[rel] = std::string(mode) + " " + read_file(it->path());
        }
    }
    return out;
}

std::string created_checkpoint(const fs::path& root, const std::string& message) {
    auto created = checkpoint::create::create_with_metadata(root, message, {});
    if (!created) throw std::runtime_error(created.error());
    // A tree with nothing new yields no checkpoint id, so it counts as a failure of the test here.
    if (created->unchanged()) throw std::runtime_error("no changes to checkpoint in " + root.string());
    return created->created->checkpoint_id;
}

}  // namespace tarnwick::test
