// The rows of a creation, written inside its transaction: the checkpoint's, one per file,
// and the object rows or reference counts they need.
#include <string_view>
#include <unordered_map>

#include "base/hash.hpp"
#include "checkpoint/create_steps.hpp"
#include "checkpoint/file_mode.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::create {
namespace {

// The compression name and stored size come from what the writer reported; the third field is the
// file's own size.
store::ObjectStorage storage_of(const WrittenObject& written, std::uint64_t size) {
    return store::ObjectStorage{written.kind == WrittenObject::Kind::zstd ? "zstd" : "none", written.stored_size, size};
}

}  // namespace

// Every parameter is bound before any failure is checked, and the first failing bind is returned.
// pinned is always 0, and a parent bound from an empty optional is stored as NULL.
// total_size_bytes and original_size_bytes both take the original size, while stored_size_bytes
// starts as the changed bytes.
Status insert_checkpoint(Connection& db, const std::string& checkpoint_id, const std::string& message,
                         const std::string& created_at, const CheckpointCreateMetadata& metadata,
                         const CreatePlan& plan) {
    auto stmt = db.prepare(
        "INSERT INTO checkpoints( checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, "
        "engine_version, parent_checkpoint_id, trigger, git_commit_sha, git_commit_message, original_size_bytes, "
        "stored_size_bytes, reused_file_count, changed_file_count ) "
        "VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    // Sizes and counts are unsigned, while SQLite stores signed 64-bit integers.
    const auto as_int = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    const Status bound[] = {
        stmt->bind_text(1, checkpoint_id),
        stmt->bind_text(2, message),
        stmt->bind_text(3, created_at),
        stmt->bind_int(4, as_int(plan.original_size_bytes)),
        stmt->bind_int(5, as_int(plan.size())),
        stmt->bind_text(6, db::kObjectStoreEngineVersion),
        stmt->bind_opt_text(7, plan.parent_checkpoint_id),
        stmt->bind_text(8, metadata.trigger.value_or("manual")),
        stmt->bind_opt_text(9, metadata.git_commit_sha),
        stmt->bind_opt_text(10, metadata.git_commit_message),
        stmt->bind_int(11, as_int(plan.original_size_bytes)),
        stmt->bind_int(12, as_int(plan.changed_size_bytes)),
        stmt->bind_int(13, as_int(plan.reused_file_count)),
        stmt->bind_int(14, as_int(plan.changed_file_count)),
    };
    for (const auto& b : bound) {
        if (!b) return b;
    }
    return stmt->run();
}

// Rows are written in plan order. Reused objects gain a reference, and stored files are catalogued
// from their written object or stored from the file. Only stored files add to the returned sum of
// stored bytes.
Result<std::uint64_t> insert_checkpoint_files(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              const CreatePlan& plan, const WrittenObjects& written) {
    auto insert = db.prepare(
        "INSERT INTO checkpoint_files( checkpoint_id, relative_path, hash, hash_algo, size, storage_path, "
        "object_hash, file_mode ) VALUES (?, ?, ?, 'blake3', ?, ?, ?, ?)");
    if (!insert) return fail(insert.error());
    const snapshot::Snapshot& files = plan.files;
    std::uint64_t stored_sum = 0;
    std::string storage_path;
    std::string stored_hash;
    // This holds the hex hash and stored size of each object this call catalogued. Example: three
    // files with the same new 40-byte-stored content are catalogued once and counted twice, giving
    // a sum of 120.
    std::unordered_map<std::string, std::uint64_t> stored_here;
    char hex[64];
    for (std::size_t i = 0; i < files.size(); ++i) {
        base::to_hex(files.digest(i), hex);
        const std::string_view hash(hex, sizeof hex);
        const std::uint64_t size = files.file_size(i);
        switch (plan.sources[i]) {
            case ObjectSource::reuse:
            case ObjectSource::reuse_named: {
                stored_hash.assign(plan.sources[i] == ObjectSource::reuse ? hash
                                                                          : std::string_view(plan.reuse_names.at(i)));
                if (auto counted = store::increment_ref(db, stored_hash); !counted) return fail(counted.error());
                break;
            }
            case ObjectSource::store: {
                // A content met again in this creation names an object this transaction has
                // already checked and catalogued: counting it once more is all it needs.
                if (const auto seen = stored_here.find(std::string(hash)); seen != stored_here.end()) {
                    if (auto counted = store::increment_ref(db, hash); !counted) return fail(counted.error());
                    stored_sum += seen->second;
                    stored_hash.assign(hash);
                    break;
                }
                // written has entries only for jobs that write_new_objects wrote. A default entry
                // or an index past its end, such as content the catalogue already held, goes
                // through store_object.
                auto object = i < written.size() && written[i].kind != WrittenObject::Kind::none
                                  ? store::catalogue_written_object(root, db, files.path(i), hash, size,
                                                                    storage_of(written[i], size))
                                  : store::store_object(root, db, files.path(i), hash, size);
                if (!object) return fail(object.error());
                stored_sum += object->stored_size;
                stored_here.emplace(hash, object->stored_size);
                // The row records the hash the store returned as the object's name.
                stored_hash = std::move(object->hash);
                break;
            }
        }
        // storage_path is the object hash prefixed with "cas:".
        storage_path.assign("cas:").append(stored_hash);
        insert->reset();
        const Status bound[] = {
            insert->bind_text(1, checkpoint_id),
            insert->bind_text(2, files.relative_path(i)),
            insert->bind_text(3, hash),
            insert->bind_int(4, static_cast<std::int64_t>(size)),
            insert->bind_text(5, storage_path),
            insert->bind_text(6, stored_hash),
            insert->bind_int(7, file_mode::of_st_mode(files.mode(i))),
        };
        for (const auto& b : bound) {
            if (!b) return fail(b.error());
        }
        if (auto done = insert->run(); !done) return fail(done.error());
    }
    return stored_sum;
}

// This overwrites stored_size_bytes of an existing checkpoint row, for example with the sum
// insert_checkpoint_files returns.
Status update_checkpoint_stored_size(Connection& db, const std::string& checkpoint_id, std::uint64_t stored_size) {
    auto stmt = db.prepare("UPDATE checkpoints SET stored_size_bytes = ? WHERE checkpoint_id = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_int(1, static_cast<std::int64_t>(stored_size)); !b) return b;
    if (auto b = stmt->bind_text(2, checkpoint_id); !b) return b;
    return stmt->run();
}

}  // namespace tarnwick::checkpoint::create
