// Checkpoint diff and the catalogue loaders that every checkpoint operation reading file
// rows shares (diff, previews, selective restore, suggestions). The diff compares the
// file rows of two checkpoints by their recorded hash, size and executable bit
// (checkpoint/file_mode.hpp; a row without a mode never differs by it): it reads no
// stored content and never looks at the project tree. Each call uses the caller's connection or
// opens its own; nothing is written except what opening the catalogue writes, and a
// loader that fails leaves the connection usable. Not thread-safe per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::checkpoint::diff {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// One row of `checkpoint_files` as the loaders give it.
struct StoredFile {
    std::string relative_path;
    std::string hash;
    std::int64_t size = 0;  // as stored; never clamped
    std::string storage_path;
    std::optional<std::string> object_hash;
    std::optional<std::int64_t> file_mode;  // 0644 or 0755; NULL: not recorded

    bool operator==(const StoredFile&) const = default;
};

// A checkpoint's files by relative path, in byte order.
using StoredFiles = std::map<std::string, StoredFile>;

// Used for added and deleted entries alike.
struct AddedFile {
    std::string relative_path;
    std::int64_t size = 0;
};

struct ModifiedFile {
    std::string relative_path;
    std::int64_t before_size = 0;
    std::int64_t after_size = 0;
    // Both set when the executable bit differs (for people; the answer leaves them out).
    std::optional<std::int64_t> before_mode;
    std::optional<std::int64_t> after_mode;
    bool content_changed = true;  // false when only the executable bit differs
};

struct DiffSummary {
    std::uint64_t added_count = 0;
    std::uint64_t modified_count = 0;
    std::uint64_t deleted_count = 0;
    std::uint64_t unchanged_count = 0;
    std::int64_t net_size_bytes = 0;
};

struct DiffResult {
    std::vector<AddedFile> added;
    std::vector<ModifiedFile> modified;
    std::vector<AddedFile> deleted;
    DiffSummary summary;

    void write_json(base::JsonWriter& out) const;
    std::string to_json() const;
};

// The catalogue of `root`, opened and initialized; "checkpoint database missing" when the
// file is absent (nothing is created then).
Result<Connection> open_db(const fs::path& root);

// Every file row of the checkpoint in the order they were written, a repeated path as often
// as it is stored. No row of the checkpoint itself is looked for: an unknown id has none.
Result<std::vector<StoredFile>> load_file_rows(Connection& db, const std::string& checkpoint_id);

// "checkpoint not found" when the checkpoint has no row. Of rows with the same relative
// path, the one written last stands.
Result<StoredFiles> load_checkpoint_files(Connection& db, const std::string& checkpoint_id);
Result<std::optional<std::string>> checkpoint_parent_id(Connection& db, const std::string& checkpoint_id);
Result<std::optional<std::string>> checkpoint_engine_version(Connection& db, const std::string& checkpoint_id);

// The checkpoint-kind rule every checkpoint operation shares: files live in the object
// store exactly when the engine version is "rust-v2" (byte for byte); any other value,
// none included, marks a legacy checkpoint of plain copies.
bool is_object_store(const std::optional<std::string>& engine_version);

// The comparison alone, for two loaded file maps.
DiffResult compare(const StoredFiles& from, const StoredFiles& to);

Result<DiffResult> between_checkpoints(const fs::path& root, const std::string& from_checkpoint_id,
                                       const std::string& to_checkpoint_id);

}  // namespace tarnwick::checkpoint::diff
