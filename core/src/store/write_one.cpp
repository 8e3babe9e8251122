// Storing one object at a time, by path: the store of one file's content with its
// catalogue row, the write of a missing object, and the content checks of objects on
// disk. The file work itself is in content.cpp; the many objects of one creation are
// written by write_many.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "store/compressibility.hpp"
#include "store/content.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

namespace tarnwick::store {

Status verify_file_content(const fs::path& path, std::string_view hash, std::uint64_t size,
                           std::string_view compression) {
    if (compression != stream::kNone && compression != stream::kZstd) {
        return fail("backup object compression is unsupported");
    }
    auto fd = base::open_read(path);
    if (!fd) return fail(fd.error());
    auto checked = stream::verify_fd(fd->get(), hash, size, compression);
    if (!checked) return fail(checked.error());
    return {};
}

Result<ObjectStorage> infer_existing_object_storage(const fs::path& object, std::string_view hash, std::uint64_t size) {
    auto st = base::stat_follow(object);
    if (!st) return fail(st.error());
    const auto stored = static_cast<std::uint64_t>(st->st_size);
    // A plain object is exactly as long as its content, so only then can "none" match.
    if (stored == size && verify_file_content(object, hash, size, stream::kNone)) {
        return ObjectStorage{std::string(stream::kNone), stored, size};
    }
    if (verify_file_content(object, hash, size, stream::kZstd)) {
        return ObjectStorage{std::string(stream::kZstd), stored, size};
    }
    return fail("backup object hash mismatch while being stored");
}

namespace {

// Writes the object at `object` from `source`, replacing whatever stands at that name.
Result<ObjectStorage> write_object_over(const fs::path& source, const fs::path& object, std::string_view hash,
                                        std::uint64_t size) {
    if (!object.has_parent_path() || !object.has_filename()) return fail("backup object path has no parent");
    auto dir = base::open_read(object.parent_path());
    if (!dir) return fail(dir.error());
    auto source_fd = content::open_source(source);
    if (!source_fd) return fail(source_fd.error());
    auto storage = content::write_verified(dir->get(), object.filename().string(), hash, size, source_fd->get(),
                                           compressibility::attempt_for(source, size), ::getpid());
    if (!storage) return storage;
    // Written one at a time, inside a creation's transaction or outside the batch that one
    // file-system sync covers: made durable here, before any row can name it.
    if (auto synced = base::sync_file_and_directory(object); !synced) return fail(synced.error());
    return storage;
}

// The catalogue row of `hash` exists and its file is missing or does not hold what the row
// says (a sweep cut short between the file and the row, a damaged disk, another tool): the
// content at hand is the object, so it is written again and the row made to describe it.
// Without this, every later checkpoint of a tree holding that content would fail on it.
// Runs under the caller's write lock, so no sweep can take the new file away before the
// row that names it commits.
Status heal_catalogued_object(Connection& db, const fs::path& source, const fs::path& object, std::string_view hash,
                              std::uint64_t size) {
    auto storage = write_object_over(source, object, hash, size);
    if (!storage) return fail(storage.error());
    auto update = db.cached("UPDATE cas_objects SET compression = ?, stored_size = ? WHERE hash = ?");
    if (!update) return fail(update.error());
    if (auto b = (*update)->bind_text(1, storage->compression); !b) return b;
    if (auto b = (*update)->bind_int(2, static_cast<std::int64_t>(storage->stored_size)); !b) return b;
    if (auto b = (*update)->bind_text(3, hash); !b) return b;
    return (*update)->run();
}

// A catalogued object taken up by one more checkpoint: checked, healed from `source` when
// its file fails the check, then counted.
Result<CasObject> reference_catalogued(Connection& db, const fs::path& source, const fs::path& object,
                                       std::string_view hash, std::uint64_t size, std::string_view compression) {
    if (auto checked = verify_file_content(object, hash, size, compression); !checked) {
        if (auto healed = heal_catalogued_object(db, source, object, hash, size); !healed) {
            return fail(healed.error());
        }
    }
    if (auto counted = increment_ref(db, hash); !counted) return fail(counted.error());
    return object_from_row(db, hash);
}

}  // namespace

Result<ObjectStorage> write_object_if_missing(const fs::path& source, const fs::path& object, std::string_view hash,
                                              std::uint64_t size) {
    // A link at the hash path is not an object: the rename replaces the link itself with
    // a verified object instead of adopting whatever it points to. A file left there by
    // an earlier run is adopted when it checks out, and replaced when it does not.
    if (auto st = base::stat_nofollow(object); st && !S_ISLNK(st->st_mode)) {
        if (auto adopted = infer_existing_object_storage(object, hash, size)) {
            // The run that left it may never have made it durable.
            if (auto synced = base::sync_file_and_directory(object); !synced) return fail(synced.error());
            return adopted;
        }
    }
    return write_object_over(source, object, hash, size);
}

Result<CasObject> catalogue_written_object(const fs::path& root, Connection& db, const fs::path& source,
                                           std::string_view hash, std::uint64_t size, const ObjectStorage& storage) {
    auto row = object_storage_from_db(db, hash);
    if (!row) return fail(row.error());
    auto object = object_path(root, hash);
    if (!object) return fail(object.error());
    // Catalogued by another writer since it was written here: treat it as any catalogued
    // object.
    if (*row) return reference_catalogued(db, source, *object, hash, size, (*row)->compression);
    // The file was written or adopted before this transaction took the write lock; a sweep
    // of leftovers may have removed an adopted stray since. Under the lock now, one metadata
    // call tells, and the row is only ever inserted over a file that is there.
    ObjectStorage kept = storage;
    if (auto st = base::stat_nofollow(*object); !st || !S_ISREG(st->st_mode)) {
        auto written = write_object_if_missing(source, *object, hash, size);
        if (!written) return fail(written.error());
        kept = *written;
    }
    auto storage_path = root_relative_path(root, *object);
    if (!storage_path) return fail(storage_path.error());
    auto insert = db.cached(
        "INSERT INTO cas_objects( hash, storage_path, ref_count, hash_algo, size, backend, compression, stored_size ) "
        "VALUES (?, ?, 1, 'blake3', ?, 'local', ?, ?)");
    if (!insert) return fail(insert.error());
    auto& stmt = **insert;
    if (auto b = stmt.bind_text(1, hash); !b) return fail(b.error());
    if (auto b = stmt.bind_text(2, *storage_path); !b) return fail(b.error());
    if (auto b = stmt.bind_int(3, static_cast<std::int64_t>(size)); !b) return fail(b.error());
    if (auto b = stmt.bind_text(4, kept.compression); !b) return fail(b.error());
    if (auto b = stmt.bind_int(5, static_cast<std::int64_t>(kept.stored_size)); !b) return fail(b.error());
    if (auto done = stmt.run(); !done) return fail(done.error());
    // Exactly the row just inserted; no need to read it back.
    return CasObject{std::string(hash), std::move(*storage_path), size, kept.stored_size, 1};
}

Result<CasObject> store_object(const fs::path& root, Connection& db, const fs::path& source, std::string_view hash,
                               std::uint64_t size) {
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    if (auto link = reject_symlink(source); !link) return fail(link.error());
    auto object = object_path(root, hash);
    if (!object) return fail(object.error());
    // Made level by level, refusing links on the way, so nothing is ever created through one.
    if (auto dir = layout::ensure_object_dir(root, object->parent_path()); !dir) return fail(dir.error());

    auto row = object_storage_from_db(db, hash);
    if (!row) return fail(row.error());
    // Catalogued objects are only read back, and written again only when that fails.
    if (*row) return reference_catalogued(db, source, *object, hash, size, (*row)->compression);
    // Written now or adopted from an earlier interrupted run; verified either way.
    auto storage = write_object_if_missing(source, *object, hash, size);
    if (!storage) return fail(storage.error());
    return catalogue_written_object(root, db, source, hash, size, *storage);
}

}  // namespace tarnwick::store
