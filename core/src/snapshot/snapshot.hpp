// Subsystem snapshot/: what the project holds now: the walk with its ignore and
// exclusion rules, and the BLAKE3 hashing pool. May call: base only (it never opens the
// catalogue). Threads: the pool's workers live only inside `collect`; they report each
// file hashed to the caller's progress listener, when there is one.
//
// The project snapshot: every regular file of the project outside the ignored tool and
// build directories and the engine's own metadata, with its NFC relative path, its size
// and the BLAKE3 hash of its content, sorted by relative path (byte order). Hashing runs
// on a pool of at most 8 worker threads, each streaming files through one 64 KiB buffer;
// all workers have ended when `collect` returns.
//
// The walk never follows a symbolic link below the root and silently leaves out what it
// cannot read (an unreadable directory, an entry that vanished). A file that is found but
// cannot be opened or read fails the whole snapshot with the OS error text. Nothing is
// written anywhere; every function here may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"

namespace tarnwick::snapshot {

struct SnapshotFile {
    std::string relative_path;   // `/`-separated, Unicode NFC
    std::filesystem::path path;  // as found by the walk; read again to store the content
    std::uint64_t size = 0;      // bytes read while hashing
    std::string hash;            // 64 lower-case hex characters

    bool operator==(const SnapshotFile&) const = default;
};

// `progress` hears of the hashing stage and of every file hashed.
Result<std::vector<SnapshotFile>> collect(const std::filesystem::path& root, base::Progress* progress = nullptr);

// `collect` with an explicit number of hashing workers (at least 1); the result does not
// depend on it. `collect` uses `worker_count()`.
Result<std::vector<SnapshotFile>> collect_with_workers(const std::filesystem::path& root, std::size_t workers,
                                                       base::Progress* progress = nullptr);

// The processors this process may run on, capped at 8; 1 when that cannot be told.
std::size_t worker_count();

// (hash, size) of one file, read through a 64 KiB buffer.
Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path);

// One entry met by the walk. For the project root, `name` is the root's last path
// component and `is_directory` describes what a link at the root leads to; below the
// root, `is_directory` is the entry's own type (a link to a directory is not one).
struct WalkEntry {
    std::string_view name;  // raw bytes as the OS gives them
    bool is_directory = false;
};

// True when the entry is a directory named like a tool or build folder (`.git`,
// `node_modules`, `build`, ...), ignoring ASCII case.
bool is_ignored_dir(const WalkEntry& entry);

}  // namespace tarnwick::snapshot
