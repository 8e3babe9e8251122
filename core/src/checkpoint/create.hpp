// Checkpoint creation: a snapshot of the project compared with the newest checkpoint this
// engine wrote ("rust-v2") by content and executable bit (checkpoint/file_mode.hpp), then
// either nothing (no changes) or a new checkpoint whose files of unchanged content refer
// to the objects they already have and whose other files are stored in the object store.
// Every row records whether its file is executable.
//
// All catalogue writes of one creation happen in one "BEGIN DEFERRED" transaction: the
// checkpoint row, every file row and every object row or reference change. The object
// files of content the store does not have yet are written and verified just before it,
// on a pool of at most 8 threads (the snapshot's hashing pool is the only other one), so
// the catalogue stays locked only for the catalogue work. A failure rolls all catalogue
// writes back; object files written before it stay in the store without rows and are
// adopted by the next creation that stores the same content. Keeps nothing between calls
// but what the snapshot leaves in the stat cache, so an unchanged file is not read again.
//
// A creation holds every file once, in the snapshot's compact form (hashes as 32 bytes,
// paths in one buffer): the plan, the objects written and the result all refer to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::create {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// What the request adds to the message; each field may be absent.
struct CheckpointCreateMetadata {
    std::optional<std::string> trigger;  // "manual" when absent
    std::optional<std::string> git_commit_sha;
    std::optional<std::string> git_commit_message;
};

// One file of the base checkpoint.
struct LatestFile {
    std::string hash;
    std::int64_t size = 0;
    std::optional<std::string> object_hash;
    std::optional<std::int64_t> file_mode;  // NULL: not recorded
};

// The newest "rust-v2" checkpoint: its id and its files by relative path (for repeated
// paths the row read last wins).
struct LatestSnapshot {
    std::string checkpoint_id;
    std::unordered_map<std::string, LatestFile> files;
};

// Where the object of one planned file comes from.
enum class ObjectSource : std::uint8_t {
    store,          // the file must be stored
    reuse,          // the base's object, named by the file's content hash
    reuse_named,    // the base's object, named by another text (`CreatePlan::reuse_names`)
};

// The checkpoint to write: every snapshot file, in snapshot order (ascending relative
// path), with where its object comes from. Held in the snapshot's compact form, so a
// large project costs about a hundred bytes per file here.
struct CreatePlan {
    snapshot::Snapshot files;
    std::vector<ObjectSource> sources;  // one per file
    // Object hashes of reused files whose base row names an object by a text other than
    // the file's content hash (rows of other writers); by file index.
    std::unordered_map<std::size_t, std::string> reuse_names;
    std::optional<std::string> parent_checkpoint_id;
    std::uint64_t original_size_bytes = 0;
    std::uint64_t changed_size_bytes = 0;
    std::uint64_t reused_file_count = 0;
    std::uint64_t changed_file_count = 0;
    bool unchanged = false;  // nothing to store; `files` is then left empty

    std::size_t size() const { return files.size(); }
    // The object hash to reuse for file `i`, or nothing when it must be stored.
    std::optional<std::string> object_hash(std::size_t i) const;
};

struct CreatedCheckpoint {
    std::string checkpoint_id;
    std::string created_at;
    snapshot::Snapshot files;  // ascending by relative path
    std::uint64_t file_count = 0;
    std::uint64_t total_size_bytes = 0;
};

// Nothing when the project is unchanged since the newest "rust-v2" checkpoint. `progress`
// hears of the snapshot's hashing and of the objects written.
Result<std::optional<CreatedCheckpoint>> create_with_metadata(const fs::path& root, const std::string& message,
                                                              const CheckpointCreateMetadata& metadata,
                                                              base::Progress* progress = nullptr);

Result<std::optional<LatestSnapshot>> latest_snapshot(Connection& db);

// Compares the snapshot (sorted by relative path) with the base. The snapshot moves into
// the plan.
CreatePlan plan(snapshot::Snapshot snapshot, const std::optional<LatestSnapshot>& base);

Status insert_checkpoint(Connection& db, const std::string& checkpoint_id, const std::string& message,
                         const std::string& created_at, const CheckpointCreateMetadata& metadata,
                         const CreatePlan& plan);

// An object written for a planned file before the transaction, or none.
struct WrittenObject {
    enum class Kind : std::uint8_t { none, plain, zstd };
    Kind kind = Kind::none;
    std::uint64_t stored_size = 0;
};

// By the file's index in the plan; empty or shorter when nothing was written.
using WrittenObjects = std::vector<WrittenObject>;

// Writes, outside any transaction, the objects of the changed files whose content has no
// catalogue row, each content once, on a pool of threads. A failure is the one of the
// first such file in plan order. `progress` hears of every object written, from the pool.
Result<WrittenObjects> write_new_objects(const fs::path& root, Connection& db, const CreatePlan& plan,
                                         base::Progress* progress = nullptr);

// Stores or re-references every planned file's object and inserts its file row; returns
// the sum of the stored sizes of the objects of the changed files. Objects in `written`
// are only catalogued; every other changed file goes through the store.
Result<std::uint64_t> insert_checkpoint_files(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              const CreatePlan& plan, const WrittenObjects& written = {});

Status update_checkpoint_stored_size(Connection& db, const std::string& checkpoint_id, std::uint64_t stored_size);

}  // namespace tarnwick::checkpoint::create
