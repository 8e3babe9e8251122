// The stat cache's file format (docs/formats.md): the reader that checks a copy whole
// before anything in it is used, and the writer. What the records are used for, and when
// the file is read and replaced, is the session's (stat_cache.hpp). No shared state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/stat_cache.hpp"

namespace tarnwick::snapshot::stat_cache {

struct Header {
    std::uint64_t count = 0;
    std::uint64_t names = 0;
    std::int64_t taken_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t root_device = 0;
    std::uint64_t root_inode = 0;
};

// One record's fixed part as laid out in the file.
struct RawRecord {
    Record record;
    std::uint32_t text_length = 0;
    std::uint32_t raw_length = 0;
};

// The cache file as read and checked: its bytes, kept whole while a snapshot uses it.
class Contents {
public:
    const Header& header() const { return header_; }
    std::size_t size() const { return static_cast<std::size_t>(header_.count); }
    RawRecord at(std::size_t index) const;
    // The name area: each record's relative text, then its name on disk when that differs.
    const char* names() const;

    // The cache in `.tarnwick/` (open as `tarnwick_fd`), or nothing when it is absent,
    // damaged, of another format, or describes another root or file system than `root`
    // and `device` (that of `.tarnwick/`).
    static std::optional<Contents> read(int tarnwick_fd, const struct stat& root, std::uint64_t device);

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    Header header_;
};

// Writes the cache of the sorted `snapshot` to `fd`: only regular files on `device` whose
// times are strictly older than `taken_ns`, and no path held by two files.
Status write_contents(int fd, const struct stat& root, const Snapshot& snapshot, std::int64_t taken_ns,
                      std::uint64_t device);

}  // namespace tarnwick::snapshot::stat_cache
