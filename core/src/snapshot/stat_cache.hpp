// The stat cache: `.tarnwick/stat_cache`, what the last snapshot learned about each file
// (size, modification and change time in nanoseconds, inode, mode, content hash), so the
// next snapshot reads only files whose metadata moved. It is an optimisation only:
//
// - It never changes a result. A file is taken from the cache only when its size, both
//   times, inode, device and mode all equal the record. Content written behind the same
//   size and modification time still moves the change time, which no one can set back.
//   And no record is kept for a file whose change or modification time is not strictly
//   older than the moment its snapshot began, read off the cache's own file system's
//   clock (the times of the cache's temporary file, made before any project file is
//   looked at): a file changed again within the clock tick in which it was read keeps
//   both times, so such a file is read again next time.
// - Anything wrong with the file (missing, truncated, corrupt, random bytes, an older
//   format, another project's copy with other device or inodes, a link, a directory, a
//   pipe, unreadable) makes it count as absent; the next write replaces it. Nothing here
//   reports a failure to its callers.
// - It is written whole to an exclusively created temporary file `.stat_cache.*.tmp`
//   beside it and renamed into place, so engines sharing a root each leave a complete
//   file and a killed one leaves the old cache. Everything is opened relative to
//   `.tarnwick/`, itself opened without following a link, and no link is followed at the
//   cache's name: nothing outside `.tarnwick/` is read or written.
//
// The snapshot walk leaves the cache and its temporary files out. The full restore writes
// the cache too (restore/cache_refresh.hpp), through a Session, under the same rule. TARNWICK_NO_STAT_CACHE (any value but empty or "0") turns it off.
//
// Thread-safety: a Session belongs to one snapshot and the thread that takes it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::snapshot::stat_cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "stat_cache";
inline constexpr std::string_view kTempPrefix = ".stat_cache.";

// Whether the environment turns the cache off.
bool disabled_by_environment();

// One file as the cache remembers it.
struct Record {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    Digest hash{};

    bool operator==(const Record&) const = default;
};

FileIdentity identity_of(const struct stat& st);

// The cache as a snapshot would use it: the moment it describes, the file system it
// describes, and its records by relative path, in order.
struct CacheFile {
    std::int64_t taken_ns = 0;
    std::uint64_t device = 0;
    std::vector<std::pair<std::string, Record>> records;
};

// The cache of the project at `root`, or nothing when there is none that would be used.
std::optional<CacheFile> load(const fs::path& root);

// Writes `snapshot` as the cache of `root`, describing the moment `taken_ns` on the file
// system of `.tarnwick/`: only files on that file system whose times are strictly older
// are recorded. What a session does at its end; tests use it to plant records.
Status save(const fs::path& root, const Snapshot& snapshot, std::int64_t taken_ns);

class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();  // removes the temporary file when nothing was written

    // Nothing when the cache is turned off, `.tarnwick/` is missing or not a plain
    // directory, or the temporary file cannot be made. `root_fd` is the open root.
    static std::optional<Session> begin(int root_fd);

    // Reads the old cache and takes from it every file of the sorted `snapshot` (walked
    // with its metadata) whose record matches by relative path and name on disk, can be
    // trusted, and whose size, times, inode, device and mode equal what the walk saw: its
    // size and hash are filled in and it is marked `from_cache`.
    // Returns how many were taken.
    std::size_t take_unchanged(Snapshot& snapshot);

    // Writes the new cache from the hashed snapshot, unless every file came from the old
    // cache and it held no other file. A failure only leaves the old cache in place.
    void finish(const Snapshot& snapshot);

    std::int64_t taken_ns() const { return taken_ns_; }

private:
    struct State;
    explicit Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::int64_t taken_ns_ = 0;
};

}  // namespace tarnwick::snapshot::stat_cache
