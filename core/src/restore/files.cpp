/*
 * Restores chosen files of one checkpoint one at a time. `restore_selected` checks free space,
 * loads the checkpoint's context, turns the chosen paths into an ordered set without duplicates,
 * reports progress totals, and refuses any row inside a left-out folder before the first write. It
 * then takes each path in set order. An object-store file whose content already matches is
 * skipped; otherwise its object goes through `copy_backup_object`. A legacy file gets its checked
 * copy from `backup_source` and is written by `copy_backup_file`. The first failure ends the loop
 * and, when asked, names its file.
 */
#include "restore/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/fs.hpp"
#include "checkpoint/file_mode.hpp"
#include "restore/legacy.hpp"
#include "restore/preview.hpp"
#include "restore/target.hpp"
#include "security/disk.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"

namespace tarnwick::restore::files {
namespace {

constexpr const char* kHashMissing = "backup object hash missing";

// Whether the file at `target` already holds exactly the object `object_hash` of
// `size` bytes: a regular file reached through no link below the root, of that size,
// executable as recorded, whose content hashes to that text. Anything else (absent,
// another size or executable bit, unreadable) means it must be written.
bool already_restored(const fs::path& root, const fs::path& target, const std::string& object_hash, std::int64_t size,
                      std::optional<std::int64_t> file_mode) {
    // A negative recorded size, or hash text other than 64 characters, can never match, so the
    // file is written.
    if (size < 0 || object_hash.size() != 64) return false;
    // `lstat` only looks at the last name, so a link in a parent directory must be ruled out
    // first.
    if (!target::ensure_no_symlink_below(root, target)) return false;
    struct stat st {};
    // `lstat` does not follow a link at the target itself, so such a link counts as not restored.
    // Comparing sizes first avoids hashing a file whose size already differs.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
    if (checkpoint::file_mode::changed(file_mode, checkpoint::file_mode::of_st_mode(st.st_mode))) return false;
    auto current = snapshot::hash_file(target);
    // The byte count is compared again because the file may have changed between the `lstat` and
    // the read.
    return current && current->second == static_cast<std::uint64_t>(size) && current->first == object_hash;
}

}  // namespace

Result<fs::path> backup_source(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                               bool object_store, const checkpoint::diff::StoredFile& file) {
    // A legacy checkpoint needs no object hash; its stored copy is found by the row's storage
    // path.
    if (!object_store) return legacy::checked_source(root, checkpoint_id, file.storage_path);
    if (!file.object_hash) return fail(kHashMissing);
    auto source = store::resolve_object(root, db, *file.object_hash);
    if (!source) return fail(source.error());
    const auto st = base::stat_follow(*source);
    // `stat_follow` follows links, so a link to a regular file passes here and is refused on the
    // next line.
    if (!st || !S_ISREG(st->st_mode)) return fail("checkpoint file missing");
    if (auto checked = target::ensure_existing_path_has_no_symlink(*source); !checked) return fail(checked.error());
    return source;
}

Status copy_backup_file(const fs::path& root, const fs::path& target, const fs::path& source) {
    return target::write(root, target, [&] { return legacy::copy_replace(source, target); });
}

Status copy_backup_object(const fs::path& root, Connection& db, const fs::path& target, const std::string& object_hash,
                          std::optional<std::int64_t> file_mode) {
    const auto executable = checkpoint::file_mode::executable(file_mode);
    return target::write(root, target, [&] {
        // `executable` is computed once, outside both lambdas, and captured by value.
        return store::restore_object_to(root, db, object_hash, target, [executable](mode_t bits) {
            return checkpoint::file_mode::restored_bits(bits, executable);
        });
    });
}

Result<std::uint64_t> restore_selected(const fs::path& root, const std::string& checkpoint_id,
                                       const std::vector<std::string>& relative_paths, base::Progress* progress,
                                       FailedFile* failed) {
    if (auto space = security::disk::ensure_min_free_space(root); !space) return fail(space.error());
    auto context = preview::checkpoint_context(root, checkpoint_id);
    if (!context) return fail(context.error());
    // The set removes duplicates and sorts bytewise: ["b", "a", "b"] writes "a" and then "b", and
    // the function returns 2.
    const std::set<std::string> selection(relative_paths.begin(), relative_paths.end());
    if (progress != nullptr) {
        std::uint64_t bytes = 0;
        for (const auto& path : selection) {
            if (const auto found = context->files.find(path); found != context->files.end()) {
                // A negative size counts as 0. A path missing from the checkpoint adds nothing
                // here and fails in the write loop.
                bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(found->second.size, 0));
            }
        }
        progress->stage(base::ProgressStage::restoring, selection.size(), bytes);
    }
    // A row below a folder that checkpoints leave out came from some other writer: it is
    // refused before the first file is written.
    auto rules = target::rules_of(root);
    if (!rules) return fail(std::move(rules.error()));
    for (const auto& path : selection) {
        // Missing or unplaceable paths are skipped here so that the write loop reports them, in
        // order, as that file's failure.
        if (!context->files.contains(path) || !preview::target_path(root, path)) continue;
        if (auto refused = target::left_out_refusal(*rules, path)) return fail(std::move(*refused));
    }
    std::uint64_t written = 0;
    for (const auto& path : selection) {
        const auto stored = context->files.find(path);
        const auto file_failure = [&](std::string message) {
            if (failed != nullptr) {
                *failed = FailedFile{
                    path, stored == context->files.end() ? std::string() : stored->second.object_hash.value_or("")};
            }
            return fail(std::move(message));
        };
        if (stored == context->files.end()) return file_failure(preview::kSelectedMissing);
        auto target_or = preview::target_path(root, path);
        if (!target_or) return file_failure(target_or.error());
        const fs::path& target = *target_or;
        const checkpoint::diff::StoredFile& file = stored->second;
        Status done;
        if (context->object_store) {
            if (!file.object_hash) return file_failure(kHashMissing);
            // Content already in place is left as it is; it counts as restored.
            if (!already_restored(root, target, *file.object_hash, file.size, file.file_mode)) {
                done = copy_backup_object(root, context->db, target, *file.object_hash, file.file_mode);
            }
        } else {
            auto source = backup_source(root, context->db, checkpoint_id, false, file);
            if (!source) return file_failure(source.error());
            done = copy_backup_file(root, target, *source);
        }
        if (!done) return file_failure(done.error());
        base::progress_file(progress, static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)));
        ++written;
    }
    return written;
}

}  // namespace tarnwick::restore::files
