// The project snapshot: every regular file of the project outside the ignored tool and
// build directories and the engine's own metadata, with its NFC relative path, its size
// and the BLAKE3 hash of its content, sorted by relative path (byte order). Hashing runs
// on a pool of at most 8 worker threads, each streaming files through one 64 KiB buffer;
// all workers have ended when `collect` returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::backup::snapshot {

struct SnapshotFile {
    std::string relative_path;   // `/`-separated, Unicode NFC
    std::filesystem::path path;  // as found by the walk; read again to store the content
    std::uint64_t size = 0;      // bytes read while hashing
    std::string hash;            // 64 lower-case hex characters

    bool operator==(const SnapshotFile&) const = default;
};

Result<std::vector<SnapshotFile>> collect(const std::filesystem::path& root);

// (hash, size) of one file, read through a 64 KiB buffer.
Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path);

}  // namespace tarnwick::backup::snapshot
