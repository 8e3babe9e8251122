// One checkpoint as the mirror keeps it: the catalogue row's fields and, for every file,
// its path, content hash, object name, size and executable bit, enough to rebuild the
// catalogue's rows. Stored as one zstd frame of line text (layout in docs/formats.md).
// Pure functions but for the catalogue reads; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::mirror {

struct ManifestFile {
    std::string relative_path;
    std::string hash;         // the content's hash
    std::string object_hash;  // the object that holds it (nearly always `hash`)
    std::uint64_t size = 0;
    std::optional<std::int64_t> file_mode;  // 0644 or 0755; nothing when not recorded
};

struct Manifest {
    std::string checkpoint_id;
    std::string created_at;
    std::string message;
    bool pinned = false;
    std::string trigger = "manual";
    std::optional<std::string> parent_checkpoint_id;
    std::optional<std::string> git_commit_sha;
    std::optional<std::string> git_commit_message;
    std::vector<ManifestFile> files;
};

inline constexpr std::string_view kManifestHeader = "tarnwick-manifest 1";
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{1} << 30;

std::string encode_manifest(const Manifest& manifest);
// Refuses text that is not a manifest of this version, ids or paths that could leave
// their folder, and malformed hashes.
Result<Manifest> decode_manifest(std::string_view text);

Result<std::string> compress(std::string_view plain);
Result<std::string> decompress(std::string_view frame, std::uint64_t limit);

// The checkpoints ("rust-v2" only: legacy ones keep plain copies the mirror does not
// hold) oldest first.
Result<std::vector<std::string>> mirrored_kind_checkpoints(base::sqlite::Connection& db);
Result<Manifest> load_manifest(base::sqlite::Connection& db, const std::string& checkpoint_id);

// An id that is safe as a file name in the mirror.
bool safe_checkpoint_id(std::string_view id);

}  // namespace tarnwick::mirror
