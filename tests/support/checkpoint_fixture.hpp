// Catalogues built row by row with SQL, for tests of the operations that read checkpoints:
// checkpoints of either kind, file rows as odd as a test needs, and legacy copies laid out
// under `.tarnwick/rust_checkpoints/<id>/files/`; and real checkpoints taken by the creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/sqlite.hpp"

namespace tarnwick::test {

namespace fs = std::filesystem;

class CatalogueFixture {
public:
    // Creates `.tarnwick/` and an initialized catalogue under `root`. With `loose_file_rows`
    // the file table is made first without NOT NULL constraints, as an older or damaged
    // catalogue might have it.
    explicit CatalogueFixture(const fs::path& root, bool loose_file_rows = false);

    base::sqlite::Connection& db() { return db_; }
    void exec(const std::string& sql);

    void add_checkpoint(const std::string& checkpoint_id, const std::optional<std::string>& engine_version,
                        const std::optional<std::string>& parent = std::nullopt);
    void add_row(const std::string& checkpoint_id, const std::string& relative_path, const std::string& hash,
                 std::int64_t size, const std::string& storage_path,
                 const std::optional<std::string>& object_hash = std::nullopt);

    // A legacy copy of `content` at `.tarnwick/rust_checkpoints/<id>/files/<relative_path>`
    // and its row.
    void add_legacy_file(const std::string& checkpoint_id, const std::string& relative_path,
                         const std::string& content);
    static std::string legacy_storage_path(const std::string& checkpoint_id, const std::string& relative_path);

private:
    fs::path root_;
    base::sqlite::Connection db_;
};

std::string blake3_of(const std::string& content);

// Takes a real checkpoint of `root` through the creation and returns its id; a failure, or
// a tree with nothing new to store, throws (and so fails the test).
std::string created_checkpoint(const fs::path& root, const std::string& message = "test");

// Everything below `root` but the catalogue's own files: each directory ("dir"), link
// ("-> <target>") and file (permission bits in octal, then its content) by relative path.
// Two equal states mean nothing was created, removed or changed.
std::map<std::string, std::string> tree_state(const fs::path& root);

}  // namespace tarnwick::test
