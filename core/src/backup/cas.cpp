/*
 * Defines each object-store entry point so that it ignores its arguments and returns a failure
 * built from one shared message. Any caller that hashes, stores, restores, counts references or
 * prunes therefore gets an error status back, not a result.
 */
#include "backup/cas.hpp"

// Placeholder definitions until the object store lands; each fails plainly.
namespace tarnwick::backup::cas {
namespace {
// The single message every function below fails with, so the error text does not tell the callers
// apart.
constexpr const char* kMissing = "object store not built yet";
}

Status validate_hash(std::string_view) { return fail(kMissing); }
Result<fs::path> object_path(const fs::path&, std::string_view) { return fail(kMissing); }
Status reject_symlink(const fs::path&) { return fail(kMissing); }
Status reject_object_store_symlink_ancestry(const fs::path&, const fs::path&) { return fail(kMissing); }
Result<std::string> root_relative_path(const fs::path&, const fs::path&) { return fail(kMissing); }
// Returns before touching the connection or the filesystem, so no row or file is written.
Result<CasObject> store_object(const fs::path&, Connection&, const fs::path&, std::string_view, std::uint64_t) {
    return fail(kMissing);
}
Result<ObjectStorage> write_object_if_missing(const fs::path&, const fs::path&, std::string_view, std::uint64_t) {
    return fail(kMissing);
}
Result<ObjectStorage> infer_existing_object_storage(const fs::path&, std::string_view, std::uint64_t) {
    return fail(kMissing);
}
Status verify_file_content(const fs::path&, std::string_view, std::uint64_t, std::string_view) {
    return fail(kMissing);
}
Result<std::optional<ObjectStorage>> object_storage_from_db(Connection&, std::string_view) { return fail(kMissing); }
Result<CasObject> object_from_row(Connection&, std::string_view) { return fail(kMissing); }
Status increment_ref(Connection&, std::string_view) { return fail(kMissing); }
Status decrement_ref(Connection&, std::string_view) { return fail(kMissing); }
Result<fs::path> resolve_object(const fs::path&, Connection&, std::string_view) { return fail(kMissing); }
Status restore_object_to(const fs::path&, Connection&, std::string_view, const fs::path&) { return fail(kMissing); }
Status replace_target_with_temp(const fs::path&, const fs::path&) { return fail(kMissing); }
// Fails before reading anything, so no count of removed objects or bytes is ever produced.
Result<std::pair<std::uint64_t, std::uint64_t>> prune_unreferenced_detailed(const fs::path&, Connection&) {
    return fail(kMissing);
}

}  // namespace tarnwick::backup::cas
