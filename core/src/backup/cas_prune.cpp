// The sweep of unreferenced objects: file, then empty hash directories, then row.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "backup/cas.hpp"
#include "backup/cas_layout.hpp"
#include "base/fs.hpp"

namespace tarnwick::backup::cas {
namespace {

// One zero-reference row: its hash, the relative path the row records, and the stored size that
// feeds the freed-bytes total.
struct Unreferenced {
    std::string hash;
    std::string storage_path;
    std::uint64_t stored_size = 0;
};

Result<std::vector<Unreferenced>> unreferenced_objects(Connection& db) {
    // Only rows whose ref_count is exactly 0 are swept.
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
        // A null size counts as 0, and a negative one is clamped to 0.
        object.stored_size = static_cast<std::uint64_t>(std::max<std::int64_t>(stored->value_or(0), 0));
        out.push_back(std::move(object));
    }
    return out;
}

// Removes `directory` and its parents while they are empty, up to (not including) the
// store root.
void remove_empty_directories(const fs::path& store, fs::path directory) {
    // Stops at the store root, at an empty path, or at any path outside the store, so the climb
    // never goes above the store.
    while (!directory.empty() && directory != store && base::path_starts_with(directory, store)) {
        if (!base::stat_follow(directory)) return;
        // rmdir fails on a directory that is not empty, and that ends the climb; a directory that
        // cannot be statted ends it too.
        if (::rmdir(directory.c_str()) != 0) return;
        directory = directory.parent_path();
    }
}

}  // namespace

// Returns the number of rows removed and the sum of their stored sizes. Any failure returns at
// once, and objects handled before it stay removed.
Result<std::pair<std::uint64_t, std::uint64_t>> prune_unreferenced_detailed(const fs::path& root, Connection& db) {
    // Read whole first: the rows are deleted while walking the list.
    auto objects = unreferenced_objects(db);
    if (!objects) return fail(objects.error());
    const fs::path store = layout::store_root(root);
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (const auto& object : *objects) {
        if (auto valid = validate_hash(object.hash); !valid) return fail(valid.error());
        // The path is derived from the hash rather than taken from the row, then compared back
        // against the row's storage_path.
        auto path = object_path(root, object.hash);
        if (!path) return fail(path.error());
        auto relative = root_relative_path(root, *path);
        if (!relative) return fail(relative.error());
        // Never delete a file the row does not name by its own hash.
        if (*relative != object.storage_path) return fail("backup object metadata does not match object hash");
        // A row whose file is already gone is still deleted and counted.
        if (base::exists_follow(*path)) {
            // The path's ancestry is checked just before the file is removed, so a symlinked
            // directory on the way cannot send the delete elsewhere.
            if (auto links = reject_object_store_symlink_ancestry(root, *path); !links) return fail(links.error());
            if (auto removed = base::remove_file(*path); !removed) return fail(removed.error());
            remove_empty_directories(store, path->parent_path());
        }
        auto remove_row = db.cached("DELETE FROM cas_objects WHERE hash = ?");
        if (!remove_row) return fail(remove_row.error());
        if (auto b = (*remove_row)->bind_text(1, object.hash); !b) return fail(b.error());
        if (auto done = (*remove_row)->run(); !done) return fail(done.error());
        ++count;
        // Bytes come from the row's stored size, so they are added even when the file was already
        // missing.
        bytes += object.stored_size;
    }
    return std::make_pair(count, bytes);
}

}  // namespace tarnwick::backup::cas
