// What the full restore tells the stat cache (snapshot/stat_cache.hpp) once it has
// succeeded: every file it wrote, with the hash its content was checked against, and every
// file it left in place, as the cache last knew it. Without this, the next snapshot (the
// next restore's or checkpoint's) would read the whole restored tree again.
//
// The cache's rule holds for these records as for a snapshot's: the moment the new cache
// describes is fixed first, and only then is each written file looked at; a record is kept
// only when its times are strictly older than that moment, its inode and modification
// time are still those the write left (nobody wrote to it since), and its change time is
// later than its modification time (the rename into place came in a later clock tick than
// the last write, so a write after the rename would have moved the modification time).
// Best effort: nothing here fails a restore; what cannot be vouched for is left out and
// read again next time. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "restore/object_writes.hpp"

namespace tarnwick::restore::cache_refresh {

namespace fs = std::filesystem;

struct File {
    std::string_view relative_path;  // clean, as the walk would name it
    std::string_view hash;           // 64 hex characters
    std::uint64_t size = 0;
    // What its write left; unset for a file the restore left in place.
    const object_writes::Written* written = nullptr;
};

// Writes the stat cache of `root` from `files` (each path once, in any order).
void record(const fs::path& root, std::vector<File> files);

}  // namespace tarnwick::restore::cache_refresh
