// Subsystem store/: the content-addressed object store: object paths and layout, the
// verified write (temporary file, read-back, one rename), zstd streaming, reading objects
// back onto a target, reference counts in `cas_objects` and the sweep of unreferenced
// objects. May call: base and security. Threads: as said below for each entry point.
//
// The content-addressed object store under `.tarnwick/rust_objects/blake3/`: one object
// per distinct content, named by the BLAKE3 hash of that content, holding the plain bytes
// or one zstd stream when that is strictly smaller. A new object is written to an
// exclusively created temporary file, read back (decoded where needed) and checked
// against the announced hash and size, and only then renamed onto its hash path, so a
// file at a hash path is only ever a verified object; a failed check removes the
// temporary file. An object whose hash is not known before it is read is staged the same
// way in the first hash level under a temporary name, hashed while it is written, checked
// against that hash and then renamed onto its hash path. The catalogue table `cas_objects` records each object with a reference
// count. No operation here opens a transaction; callers that need one run these inside
// their own. Everything uses the caller's thread and connection, but ObjectWriter::write,
// ObjectReader::open and copy_verified, which touch no catalogue and may run on several
// threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/commit_watch.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::store {

namespace fs = std::filesystem;
using base::sqlite::Connection;

struct ObjectStorage {
    std::string compression;  // "none" or "zstd"
    std::uint64_t stored_size = 0;
    std::uint64_t size = 0;
};

struct CasObject {
    std::string hash;
    std::string storage_path;  // root-relative object file path
    std::uint64_t size = 0;
    std::uint64_t stored_size = 0;
    std::uint64_t ref_count = 0;
};

Status validate_hash(std::string_view hash);
Result<fs::path> object_path(const fs::path& root, std::string_view hash);
Status reject_symlink(const fs::path& path);
Status reject_object_store_symlink_ancestry(const fs::path& root, const fs::path& path);
Result<std::string> root_relative_path(const fs::path& root, const fs::path& path);

Result<CasObject> store_object(const fs::path& root, Connection& db, const fs::path& source, std::string_view hash,
                               std::uint64_t size);
Result<ObjectStorage> write_object_if_missing(const fs::path& source, const fs::path& object, std::string_view hash,
                                              std::uint64_t size);
Result<ObjectStorage> infer_existing_object_storage(const fs::path& object, std::string_view hash, std::uint64_t size);
Status verify_file_content(const fs::path& path, std::string_view hash, std::uint64_t size,
                           std::string_view compression);

// Writes the objects of one creation without the catalogue. It holds the store's
// `blake3` directory and the first-level hash directories open and works relative to
// them, opening every level with links refused, so nothing inside the store is ever
// reached through a link and no call walks the whole path again. `write` may run on
// several threads at once.
// An object written to a temporary file in an open store directory before its hash was
// known, read back and checked against the digest taken while it was written: removed
// when dropped, unless `place` renamed it onto its name.
class StagedObject {
public:
    StagedObject(int dir_fd, std::string name, base::Digest hash, std::uint64_t size, ObjectStorage storage);
    StagedObject(StagedObject&& other) noexcept;
    StagedObject& operator=(StagedObject&&) = delete;
    StagedObject(const StagedObject&) = delete;
    StagedObject& operator=(const StagedObject&) = delete;
    ~StagedObject() { discard(); }

    const base::Digest& hash() const { return hash_; }
    std::uint64_t size() const { return size_; }
    const ObjectStorage& storage() const { return storage_; }

    // Renames the temporary file onto `name` in the directory `target_fd`.
    Status place(int target_fd, const std::string& name);
    void discard();

private:
    int dir_fd_;
    std::string name_;
    bool made_ = true;
    base::Digest hash_;
    std::uint64_t size_;
    ObjectStorage storage_;
};

class ObjectWriter {
public:
    ObjectWriter(ObjectWriter&&) noexcept;
    ObjectWriter& operator=(ObjectWriter&&) noexcept;
    ~ObjectWriter();

    // Makes `.tarnwick/rust_objects/blake3` as needed, refusing links on the way.
    static Result<ObjectWriter> open(const fs::path& root);

    // The verified object for `source`, whose content the snapshot measured as `hash` and
    // `size`: written now through a temporary file that is checked before its rename, or
    // an object file already at the hash path, checked and taken as it is.
    Result<ObjectStorage> write(const fs::path& source, std::string_view hash, std::uint64_t size) const;

    // An object read from the open `source_fd` once: staged under a temporary name while its
    // bytes are hashed (`name` only tells how hard to try compressing them), then `place`d
    // under its hash once the caller knows the read was whole. Dropping a staged object
    // that was not placed removes it.
    Result<StagedObject> stage(int source_fd, const fs::path& name, std::uint64_t size) const;
    // Puts a staged object at its hash path: renamed there when no file stands there, or
    // dropped when one does (what this writer placed itself, or a file of another run,
    // which `adopt` checks). The storage of what stands there now; nothing for a file this
    // writer did not place.
    Result<std::optional<ObjectStorage>> place(StagedObject& staged) const;
    // The object file already at the hash path, checked to hold `hash` and `size`.
    Result<ObjectStorage> adopt(std::string_view hash, std::uint64_t size) const;

    // Makes every object written or adopted so far durable, with the directory entries that
    // lead to them: one sync of the store's file system, which costs far less than a sync
    // per file after many writes. Call before the transaction that names them commits.
    Status sync() const;

private:
    struct OpenLevels;
    ObjectWriter(base::UniqueFd objects, int pid);
    // The first-level directory's descriptor, and whether this writer made it.
    Result<std::pair<int, bool>> first_level(std::string_view name) const;
    Result<std::pair<base::UniqueFd, bool>> open_hash_dir(std::string_view hash) const;

    base::UniqueFd objects_;
    int pid_;
    std::unique_ptr<OpenLevels> levels_;
};

// Catalogues an object just written and verified by `ObjectWriter::write` or
// `write_object_if_missing` from `source`: inserts its row with one reference, or, when the
// same content was catalogued meanwhile, checks that object and adds one reference. A file
// that is gone by now, or a catalogued one that fails its check, is written again from
// `source`. Call under the catalogue's write lock.
Result<CasObject> catalogue_written_object(const fs::path& root, Connection& db, const fs::path& source,
                                           std::string_view hash, std::uint64_t size, const ObjectStorage& storage);

Result<std::optional<ObjectStorage>> object_storage_from_db(Connection& db, std::string_view hash);
Result<CasObject> object_from_row(Connection& db, std::string_view hash);
Status increment_ref(Connection& db, std::string_view hash);
Status decrement_ref(Connection& db, std::string_view hash);

// An object's catalogue row as a restore needs it.
struct ObjectRow {
    std::string storage_path;
    std::string compression;
    std::uint64_t size = 0;
};

// The rows of many objects, asked in a few batched statements; hashes without a row are
// absent from the map.
Result<std::unordered_map<std::string, ObjectRow>> object_rows(Connection& db, const std::vector<std::string>& hashes);

// An object file is found one of two ways. The fast way is this reader's: below the store
// root (`.tarnwick/rust_objects`, reached as the project has it) no link is followed at
// any level, and only a regular file at exactly the path the layout gives the hash is
// opened, with no catalogue read and no per-object path checks. Anything else gives
// nothing, and the caller falls back on the checked way, `resolve_object`, which reads the
// object's catalogue row, checks its path and tells what is wrong. Callers say "found the
// fast way" and "found the checked way" in these senses. Thread-safe.
class ObjectReader {
public:
    explicit ObjectReader(const fs::path& root);

    // The object file of `hash`, when `storage_path` (its catalogue row's) names exactly
    // its layout path; `length`, when given, learns the file's length.
    std::optional<base::UniqueFd> open(std::string_view hash, std::string_view storage_path,
                                       std::uint64_t* length = nullptr) const;
    // Whether the fast way looks for the object at all: `storage_path` names exactly its
    // layout path. No file-system call: `open` tells whether it is there.
    bool in_layout(std::string_view hash, std::string_view storage_path) const;
    // Whether a regular file stands at that path, in one call and without opening it. The
    // fan-out directories on the way are not checked for links: it tells that an object is
    // there, and content is read only through `open`.
    bool present(std::string_view hash, std::string_view storage_path) const;

private:
    std::optional<std::string> below(std::string_view hash, std::string_view storage_path) const;

    base::UniqueFd objects_;  // `.tarnwick/rust_objects/blake3`, or invalid
};

// Checks that the object open as `object_fd` (stored with `compression`) holds exactly
// `size` bytes whose hash is `hash`, reading it from its start. Content that is not what the
// row says fails with "stored backup object does not match its catalogue row: its size
// differs" or "...: its content differs" (as does `copy_verified`); a damaged zstd stream
// with the decoder's text.
Status verify_object(int object_fd, std::string_view hash, std::uint64_t size, std::string_view compression);

// Writes the content of the object open as `object_fd` (stored with `compression`) into
// the empty file open as `out_fd`, checked to be exactly `size` bytes whose hash is
// `hash`. Small plain objects and zstd objects pass through memory, checked before (small
// ones) or while (large ones) they are written; larger plain objects are copied inside
// the kernel where the file system allows it and `out_fd` is read back. `stored_length`,
// the object file's length when the caller knows it, spares asking again.
Status copy_verified(int object_fd, int out_fd, std::string_view hash, std::uint64_t size, std::string_view compression,
                     std::optional<std::uint64_t> stored_length = std::nullopt);

// The object file for a hash, checked to exist inside the store and not to be a link.
Result<fs::path> resolve_object(const fs::path& root, Connection& db, std::string_view hash);
// Writes the object's verified content to `target` through a temporary file, synced
// before its one rename; the target's directory must exist (and is not synced here). The
// written file keeps the permission bits of the regular file it replaces, or a new file's
// default; `permissions`, when given, turns those bits into the ones it gets.
Status restore_object_to(const fs::path& root, Connection& db, std::string_view hash, const fs::path& target,
                         const std::function<mode_t(mode_t)>& permissions = {});
Status replace_target_with_temp(const fs::path& target, const fs::path& temp);

// Deletes every object whose reference count is 0 (row, then file): (count, stored bytes).
// A row whose `storage_path` is not its hash's path, or a file the store would refuse to
// remove, stops the sweep before anything of that object is touched. Each object's row
// deletion commits on its own before its file goes, so a run stopped anywhere leaves at
// worst a file that no row names; `watch`, when given, follows each of those commits. Run
// inside a caller's transaction, nothing commits and the files stay for the sweep of
// leftovers.
Result<std::pair<std::uint64_t, std::uint64_t>> prune_unreferenced_detailed(
    const fs::path& root, Connection& db, const base::sqlite::CommitWatchFactory& watch = {});

// Files in the store that no row names and that no running creation can still need: older
// than an hour, or temporary files whose writer is gone (see leftovers.cpp).
struct Leftovers {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};
// Counts them; reads the catalogue only.
Result<Leftovers> find_leftovers(const fs::path& root, Connection& db);
// Removes them, each checked again under the catalogue's write lock; not inside a
// transaction of the caller's.
Result<Leftovers> remove_leftovers(const fs::path& root, Connection& db);

// Catalogued objects without their file: those a checkpoint still uses, and those none
// does (harmless: the next creation of that content writes the file again).
struct MissingObjects {
    std::uint64_t checked = 0;
    std::uint64_t used = 0;
    std::uint64_t unused = 0;
};
Result<MissingObjects> missing_objects(const fs::path& root, Connection& db);

// The only deletions of the store; nothing else in the engine removes stored data.
//
// The object file of `hash` and then its hash directories while they are empty (the
// store root stays). The file is found from the validated hash alone, never from a path
// stored in the catalogue, through directories opened with links refused from the store
// root down, and only a regular file is removed. False when there was no file.
Result<bool> remove_object_file(const fs::path& root, std::string_view hash);
// What `remove_object_file` would find or refuse, without removing anything.
Result<bool> check_object_file(const fs::path& root, std::string_view hash);
// A leftover (see `remove_leftovers`): `name` in the open hash directory `dir_fd`, removed
// only as a regular file. Its size, or nothing when no such file was there.
Result<std::optional<std::uint64_t>> remove_leftover_file(int dir_fd, const std::string& name);
// A legacy checkpoint's directory with everything in it; refused unless `dir` is exactly
// `<root>/.tarnwick/rust_checkpoints/<name>` for one plain name. A link in its place is
// removed alone; a missing directory is fine.
Status remove_legacy_checkpoint_dir(const fs::path& root, const fs::path& dir);

}  // namespace tarnwick::store
