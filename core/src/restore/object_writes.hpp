// How the full restore writes files: staged first, then put in place. First the missing
// directories of the writes that may have them early are made (0777 before the umask).
// Every file is then written on a few threads into an exclusively created temporary file
// (named by base/temp_files.hpp) in the deepest existing directory on its way, its
// content read and decoded once and checked against its hash while it is written, and
// made durable. Only when every file is staged does the caller's `between` step run (the
// full restore's deletions), and then each staged file is renamed onto its target in list
// order, the directories still missing on the way made. Last, the directories changed are
// made durable. Every directory is opened from the project root with no symbolic link
// followed at any level. A file replaced in place keeps its permission bits and a new one
// gets a new file's default, except that the execute bits follow what the write records
// (checkpoint/file_mode.hpp); a read-only target is replaced by a read-only file.
//
// A failure while staging removes every staged file and the directories made for them,
// and leaves the tree as it was; a failure after `between` has begun removes the staged
// files not yet renamed and the directories made that are empty again, and what was done
// before it stays. A process killed while staging leaves its temporary files (which
// base/temp_files.hpp lets a later run recognise) and the empty directories it made. No
// catalogue access: the objects' rows come with the writes, and an object the fast way
// does not open is asked of the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "store/store.hpp"

namespace tarnwick::restore::object_writes {

namespace fs = std::filesystem;

struct ObjectWrite {
    std::string_view relative_path;  // clean: no empty, `.` or `..` component, not absolute
    std::string_view hash;           // empty for a legacy copy
    // The object's row (compression, size; `storage_path` for opening it the fast way).
    // Null for a legacy copy.
    const store::ObjectRow* object = nullptr;
    // When set, the file to read: an object file found the checked way, or a legacy copy
    // (whose permission bits the written file takes).
    const fs::path* source = nullptr;
    // How many leading directories of the target's parent are known to exist and to stay
    // through `between`; the file is staged in the last of them. Unset: found by walking.
    std::optional<std::size_t> existing_depth;
    // With `existing_depth` set: nothing stands where the first missing directory of the
    // parent goes, so the missing ones are made before staging and the file is staged
    // beside its target. Otherwise they are made only after `between`.
    bool make_parents_first = false;
    std::uint64_t bytes = 0;  // what progress hears for this file
    // Whether the file is to be executable; unknown keeps the bits described above. Not
    // used for a legacy copy, which takes its copy's bits.
    std::optional<bool> executable;
};

// Whether `relative_path` is a plain relative path whose pieces are neither empty nor `.`
// nor `..` and hold no NUL.
bool is_clean(std::string_view relative_path);

// How staged files and changed directories are made durable.
enum class Sync {
    per_file,         // fdatasync of every staged file, fsync of every changed directory
    per_file_system,  // one syncfs of every file system written, after staging and at the end
};

struct Options {
    std::size_t workers = 1;
    base::Progress* progress = nullptr;  // hears of every file staged, from the threads
    Sync sync = Sync::per_file_system;
    // Runs once every file is staged, before the first rename; it adds the directories
    // it changed (relative to the root, "" for the root) to the list it is given.
    std::function<Status(std::vector<std::string>& changed_dirs)> between;
    // For a write with an object but no `source` whose object file the fast way does not
    // open: the file found the checked way, or why there is none (the write's failure).
    // Asked on the caller's thread once the other files are staged, in list order. Unset:
    // such a write fails with "backup object file missing".
    std::function<Result<fs::path>(std::size_t index)> find_source;
};

// What a write left once its checked content was complete, before it was renamed: the
// file's inode and modification time, by which the stat cache can tell later that nobody
// wrote to it since.
struct Written {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    bool checked = false;  // its content was checked against its hash while written
};

struct Outcome {
    Status status;  // the failure of the first failed write in list order, or of a later step
    // When `status` is one write's failure (staging it, finding its object, putting it in
    // place): that write's index, so that a caller can say which file it was.
    std::optional<std::size_t> failed_write;
    // On success, one per write, in list order.
    std::vector<Written> written;
};

// Writes every entry of `writes` below `root`. Entries naming one path more than once are
// put in place in list order, so the last one wins.
Outcome write_all(const fs::path& root, const store::ObjectReader& reader, const std::vector<ObjectWrite>& writes,
                  const Options& options);

// The same with default options and `workers` threads.
Outcome write_all(const fs::path& root, const store::ObjectReader& reader, const std::vector<ObjectWrite>& writes,
                  std::size_t workers, base::Progress* progress = nullptr);

}  // namespace tarnwick::restore::object_writes
