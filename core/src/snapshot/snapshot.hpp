// Subsystem snapshot/: what the project holds now: the walk with its ignore and
// exclusion rules, the BLAKE3 hashing pool, the watcher (watcher.hpp) that tells which
// parts of the project may have changed since the last snapshot, and the live tree
// (live_tree.hpp) that takes snapshots from what the watcher saw. May call: base only (it
// never opens the catalogue). Threads: the pool's workers live only inside `collect` and
// `take`; the watcher starts no thread and is used by one thread at a time; the live tree
// serializes its callers.
//
// The project snapshot: every regular file of the project that the rules (walk_rules.hpp:
// built-in folder and file names, the project's `.tarnwickignore`) and the engine's own
// metadata leave in, with its NFC relative path, its size, its mode bits
// and the BLAKE3 hash of its content, sorted by relative path (byte order). Hashing runs
// on a pool of at most 8 worker threads, each streaming files through one 64 KiB buffer;
// all workers have ended when `collect` or `take` returns.
//
// `take` can use the stat cache (snapshot/stat_cache.hpp): a file whose metadata is
// exactly what the cache recorded when it last read the file is not read again. The
// result is the same as without the cache; only the work differs. With the cache, `take`
// may write the cache file (and only that) under `.tarnwick/`; otherwise nothing is
// written anywhere.
//
// The walk never follows a symbolic link below the root and silently leaves out what it
// cannot read (an unreadable directory, an entry that vanished). A file that is found but
// cannot be opened or read fails the whole snapshot with the OS error text, and so does an
// ignore file that exists but cannot be read; with `TakeOptions::settle`, a file that
// changes or vanishes while it is read is read again a few times and then marked
// unsettled instead (see `Unsettled`). Every function here may be called from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/result.hpp"

namespace tarnwick::snapshot {

namespace fs = std::filesystem;
using base::Digest;

struct SnapshotFile {
    std::string relative_path;   // `/`-separated, Unicode NFC
    std::filesystem::path path;  // as found by the walk; read again to store the content
    std::uint64_t size = 0;      // bytes read while hashing
    std::string hash;            // 64 lower-case hex characters

    bool operator==(const SnapshotFile&) const = default;
};

// What a file's metadata said just before its content was read (or, for a file the
// stat cache vouched for, when it was looked at): what the cache compares next time.
// Why a file has no content in a snapshot: it changed (size or times differ after the
// read from before it) or vanished on every one of `kSettleAttempts` reads. Its size,
// hash and metadata are then zero, so no cache ever vouches for it.
enum class Unsettled : std::uint8_t { no, changed, vanished };

inline constexpr int kSettleAttempts = 3;

struct FileIdentity {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::uint32_t mode = 0;
};

// A snapshot in compact form: each file's fields in one fixed-size entry, hashes as their
// 32 bytes, and every path once, in one shared buffer. A project of many files costs
// about a hundred bytes per file plus its path.
class Snapshot {
public:
    struct Entry {
        std::uint64_t name_offset = 0;  // the relative text in `names`, then the raw name when it differs
        std::uint32_t text_length = 0;
        std::uint32_t raw_length = 0;  // 0: the name on disk is the relative text itself
        std::uint64_t size = 0;
        Digest hash{};
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        std::uint64_t inode = 0;
        std::uint64_t device = 0;
        std::uint32_t mode = 0;
        bool from_cache = false;  // size and hash came from the stat cache, the file was not read
        Unsettled unsettled = Unsettled::no;

        FileIdentity identity() const { return {mtime_ns, ctime_ns, inode, device, mode}; }
        void set_identity(const FileIdentity& id) {
            mtime_ns = id.mtime_ns;
            ctime_ns = id.ctime_ns;
            inode = id.inode;
            device = id.device;
            mode = id.mode;
        }
    };

    Snapshot() = default;
    explicit Snapshot(fs::path root) : root_(std::move(root)) {}

    const fs::path& root() const { return root_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const Entry& entry(std::size_t i) const { return entries_[i]; }
    Entry& entry(std::size_t i) { return entries_[i]; }
    const std::vector<Entry>& entries() const { return entries_; }

    // `/`-separated, Unicode NFC.
    std::string_view relative_path(std::size_t i) const { return text_of(entries_[i]); }
    // The file's name below the root as the OS gave it (raw bytes).
    std::string_view raw_path(std::size_t i) const { return raw_of(entries_[i]); }
    // The root joined with the raw name: where the walk found the file.
    fs::path path(std::size_t i) const;
    std::uint64_t file_size(std::size_t i) const { return entries_[i].size; }
    const Digest& digest(std::size_t i) const { return entries_[i].hash; }
    // `st_mode` as seen when the content was read (or, for a file the stat cache vouched
    // for, by the walk): whether the file is executable is taken from it.
    std::uint32_t mode(std::size_t i) const { return entries_[i].mode; }
    std::string hash_hex(std::size_t i) const { return base::to_hex(entries_[i].hash); }

    std::string_view text_of(const Entry& e) const { return {names_.data() + e.name_offset, e.text_length}; }
    std::string_view raw_of(const Entry& e) const {
        return e.raw_length == 0 ? text_of(e)
                                 : std::string_view(names_.data() + e.name_offset + e.text_length, e.raw_length);
    }

    // Where one file's names lie in a shared buffer: the relative text, then the raw name
    // when it differs (raw_length 0 otherwise).
    struct Name {
        std::uint64_t offset = 0;
        std::uint32_t text_length = 0;
        std::uint32_t raw_length = 0;
    };

    // A snapshot of files not yet hashed, one per name, in the order given. Names are
    // small, so a walk collects them first and the entries are made once, at their size.
    static Snapshot from_names(fs::path root, std::string names, const std::vector<Name>& order);

    // Appends a file not yet hashed. `raw` is its relative name on disk, `text` the
    // relative path it is known by.
    void add(std::string_view text, std::string_view raw);

    // Removes the files marked unsettled; the others keep their order.
    void drop_unsettled();

    // The records in the plain form, the paths joined to the root.
    std::vector<SnapshotFile> files() const;

    // Whether the relative paths come in byte order (equal ones allowed as neighbours), as
    // `take` gives them; for the debug assertions of code that relies on it.
    bool sorted_by_path() const;

    // Temporary files of restores (base/temp_files.hpp) met by the walk, by their raw
    // relative names in no set order. They are never project files, so they are not
    // listed above; a restore removes those whose writer is gone.
    const std::vector<std::string>& restore_temporaries() const { return restore_temporaries_; }
    void set_restore_temporaries(std::vector<std::string> names) { restore_temporaries_ = std::move(names); }

private:
    fs::path root_;
    std::string names_;
    std::vector<Entry> entries_;
    std::vector<std::string> restore_temporaries_;
};

// `progress` hears of the hashing stage and of every file hashed.
Result<std::vector<SnapshotFile>> collect(const fs::path& root, base::Progress* progress = nullptr);

// `collect` with an explicit number of hashing workers (at least 1); the result does not
// depend on it. `collect` uses `worker_count()`.
Result<std::vector<SnapshotFile>> collect_with_workers(const fs::path& root, std::size_t workers,
                                                       base::Progress* progress = nullptr);

// One read of an open regular file, from its start to its end, through `buffer`: the
// digest and the number of the bytes read. `size` is what the file's metadata said just
// before; `relative` its raw name below the root. `commit`, when set, is called once the
// file's metadata shows it did not change during the read; a read not committed (the file
// changed, or the snapshot failed) must leave nothing behind when destroyed.
struct ReadContent {
    Digest hash{};
    std::uint64_t size = 0;
    std::function<Status()> commit;
};
using ContentReader = std::function<Result<ReadContent>(int fd, std::string_view relative, std::uint64_t size,
                                                        unsigned char* buffer, std::size_t buffer_size)>;

struct TakeOptions {
    // Use and refresh `.tarnwick/stat_cache` (when `.tarnwick/` exists and the environment
    // does not set TARNWICK_NO_STAT_CACHE).
    bool stat_cache = false;
    std::size_t workers = 0;  // 0: worker_count()
    // Hears of the hashing stage (every file of the tree) and of every file done, those
    // the stat cache vouched for included.
    base::Progress* progress = nullptr;
    // A file that changes or vanishes while it is read is read again, up to
    // `kSettleAttempts` reads in all, then marked unsettled rather than failing the
    // snapshot. Without it the content of such a file is whatever one read got, and a
    // vanished one fails the snapshot.
    bool settle = false;
    // When set, reads every file the snapshot reads in place of hashing it alone, so a
    // caller can keep the bytes hashed (a checkpoint stores them) without a second read.
    ContentReader keep;
};

// Empties an entry whose content could not be read whole (see `Unsettled`).
void mark_unsettled(Snapshot::Entry& entry, Unsettled why);

// The snapshot of `root` in compact form, sorted by relative path. With `stat_cache`,
// while a live tree (live_tree.hpp) serves the root in this process, it answers instead:
// the same snapshot, from what its watcher saw.
Result<Snapshot> take(const fs::path& root, const TakeOptions& options = {});

// `take` from a walk of the whole tree, whatever serves the root.
Result<Snapshot> take_whole(const fs::path& root, const TakeOptions& options = {});

// The processors this process may run on, capped at 8; 1 when that cannot be told.
std::size_t worker_count();

// (hash, size) of one file, read through a 64 KiB buffer.
Result<std::pair<std::string, std::uint64_t>> hash_file(const fs::path& path);

// One entry met by the walk. For the project root, `name` is the root's last path
// component and `is_directory` describes what a link at the root leads to; below the
// root, `is_directory` is the entry's own type (a link to a directory is not one).
struct WalkEntry {
    std::string_view name;  // raw bytes as the OS gives them
    bool is_directory = false;
};

// True when the entry is a directory named like a tool or build folder (`.git`,
// `node_modules`, `build`, ...), ignoring ASCII case. The built-in names alone: the
// project's ignore file may bring such a folder back (walk_rules.hpp).
bool is_ignored_dir(const WalkEntry& entry);

// The built-in folder names, as listed for people.
std::span<const std::string_view> builtin_folder_names();

}  // namespace tarnwick::snapshot
