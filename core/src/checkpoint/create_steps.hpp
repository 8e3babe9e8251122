// The steps of a checkpoint creation (create.hpp), for `create_with_metadata` and the tests
// that drive one step at a time: reading the project once (create_reads.cpp), planning
// against the base (create_plan.cpp), writing the
// new objects before the transaction (create_objects.cpp) and the row inserts inside it
// (create_rows.cpp). Same threads as creation: each step runs on the caller's thread with
// the caller's connection; `write_new_objects` adds its own pool of writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/create.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::create {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// ---- planning (create_plan.cpp) ------------------------------------------------------

// One file of the base checkpoint.
struct LatestFile {
    std::string hash;
    std::int64_t size = 0;
    std::optional<std::string> object_hash;
    std::optional<std::int64_t> file_mode;  // NULL: not recorded
};

// The newest checkpoint this engine wrote: its id and its files by relative path (for
// repeated paths the row read last wins).
struct LatestSnapshot {
    std::string checkpoint_id;
    std::unordered_map<std::string, LatestFile> files;
};

// Where the object of one planned file comes from.
enum class ObjectSource : std::uint8_t {
    store,        // the file must be stored
    reuse,        // the base's object, named by the file's content hash
    reuse_named,  // the base's object, named by another text (`CreatePlan::reuse_names`)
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

// The id of the newest checkpoint this engine wrote, the base of the next one; nothing
// without one.
Result<std::optional<std::string>> newest_base_id(Connection& db);

// Checkpoint `checkpoint_id` with its files.
Result<LatestSnapshot> load_snapshot(Connection& db, std::string checkpoint_id);

// The newest checkpoint this engine wrote, with its files; nothing without one.
Result<std::optional<LatestSnapshot>> latest_snapshot(Connection& db);

// The base's file rows in insertion order, read while the snapshot is being taken: their
// texts in one buffer. `in_order` tells whether they come with strictly increasing paths
// and values of the kinds the merge needs, which is how this engine writes every
// checkpoint; reading stops at the first row that is not like that. Not the shared
// loader's `StoredFile`s: this runs before every checkpoint and for the daemon's unchanged
// check, and one buffer instead of four strings a row keeps it cheap on large projects.
struct BaseRows {
    struct Row {
        std::size_t path = 0, path_size = 0, hash = 0, hash_size = 0, object = 0, object_size = 0;
        std::int64_t size = 0;
        std::optional<std::int64_t> file_mode;
        bool has_object = false;
    };
    std::string text;
    std::vector<Row> rows;
    bool in_order = true;

    std::string_view at(std::size_t offset, std::size_t size) const { return {text.data() + offset, size}; }
};

Result<BaseRows> read_base_rows(Connection& db, const std::string& base_id);

// The plan from the base's rows merged with the snapshot (sorted by relative path),
// without building the base's map. Valid when the rows are in order: paths are then
// unique, and the merge finds exactly the entries the map would. Nothing when they are
// not; `plan` with the loaded base then decides. The snapshot moves into the plan only
// when one is returned.
std::optional<CreatePlan> plan_in_row_order(const BaseRows& base, const std::string& base_id,
                                            snapshot::Snapshot& snapshot);

// Compares the snapshot (sorted by relative path) with the base. The snapshot moves into
// the plan.
CreatePlan plan(snapshot::Snapshot snapshot, const std::optional<LatestSnapshot>& base);

// Refuses a snapshot (sorted by relative path) in which two files have one path: the
// snapshot gives every path in Unicode NFC, so names that differ only in normalization
// come out equal, and a checkpoint holding one path twice could not be opened again.
Status reject_equal_paths(const snapshot::Snapshot& snapshot);

// ---- reading the project once (create_reads.cpp) -------------------------------------

// What a creation's reads put in the store. Every file the creation reads is staged in the
// store while it is hashed and placed under its hash once the read proved whole, so the
// object written and the row recorded are the bytes that were hashed, read once. Staging
// runs on the snapshot's workers; the rest on the caller's thread.
class KeptObjects {
public:
    explicit KeptObjects(fs::path root) : root_(std::move(root)) {}

    // The reader for `snapshot::TakeOptions::keep`.
    snapshot::ContentReader reader();
    // How the object of `digest` stood after a read of this creation placed it: its storage
    // when this creation wrote it, nothing when a file of another run was found in its
    // place. No entry: no read of this creation had that content.
    std::optional<std::optional<store::ObjectStorage>> find(const base::Digest& digest) const;
    // Makes what was placed durable (see `store::ObjectWriter::sync`).
    Status sync() const;

private:
    struct DigestHash {
        std::size_t operator()(const base::Digest& d) const;
    };
    Result<const store::ObjectWriter*> writer();

    fs::path root_;
    mutable std::mutex mutex_;
    std::optional<store::ObjectWriter> writer_;
    std::unordered_map<base::Digest, std::optional<store::ObjectStorage>, DigestHash> placed_;
};

// A file of the base checkpoint, as planning needs it.
struct BaseFile {
    std::string_view hash;
    std::int64_t size = 0;
    std::optional<std::string_view> object;
    std::optional<std::int64_t> file_mode;
};
using BaseLookup = std::function<std::optional<BaseFile>(std::string_view relative_path)>;

// The files of `snapshot` it could not read whole (`snapshot::Unsettled`): each is given
// the base's row when the base holds it with an object, and is left out otherwise. One
// warning line naming each.
std::vector<std::string> settle_from_base(snapshot::Snapshot& snapshot, const BaseLookup& base);

// Reads, through `kept`, the files the plan stores whose content the snapshot took from
// the stat cache rather than reading it: the content to store is the one read now. True
// when any of them read differently than the cache said (or could not be read whole), so
// the plan must be made again.
Result<bool> read_cached_changes(CreatePlan& plan, KeptObjects& kept);

// ---- objects written before the transaction (create_objects.cpp) ---------------------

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
// Contents `kept` placed are only catalogued (or checked, when found in place), not read
// again.
Result<WrittenObjects> write_new_objects(const fs::path& root, Connection& db, const CreatePlan& plan,
                                         base::Progress* progress = nullptr, const KeptObjects* kept = nullptr);

// ---- rows, inside the transaction (create_rows.cpp) ----------------------------------

Status insert_checkpoint(Connection& db, const std::string& checkpoint_id, const std::string& message,
                         const std::string& created_at, const CheckpointCreateMetadata& metadata,
                         const CreatePlan& plan);

// Stores or re-references every planned file's object and inserts its file row; returns
// the sum of the stored sizes of the objects of the changed files. Objects in `written`
// are only catalogued; every other changed file goes through the store.
Result<std::uint64_t> insert_checkpoint_files(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              const CreatePlan& plan, const WrittenObjects& written = {});

Status update_checkpoint_stored_size(Connection& db, const std::string& checkpoint_id, std::uint64_t stored_size);

}  // namespace tarnwick::checkpoint::create
