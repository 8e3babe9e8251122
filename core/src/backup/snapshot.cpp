/*
 * Both snapshot entry points refuse every call with the same error, so callers always get a
 * failure result.
 */
#include "backup/snapshot.hpp"

namespace tarnwick::backup::snapshot {

Result<std::vector<SnapshotFile>> collect(const std::filesystem::path&) { return fail("snapshot not built yet"); }

Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path&) {
    return fail("snapshot not built yet");
}

}  // namespace tarnwick::backup::snapshot
