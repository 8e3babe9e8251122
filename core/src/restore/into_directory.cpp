/*
 * Restores a checkpoint's rows into a separate folder in three phases. First the rows are picked
 * and their paths checked. Next every stored copy is located: object rows are looked up by hash in
 * the database, and legacy copies are checked on disk. Only then is the target folder prepared,
 * and the writes are handed to `object_writes::write_all` with the worker count and progress. Any
 * failure tied to one row is reported through `failed` with that row's path and hash.
 */
#include "restore/into_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "checkpoint/diff.hpp"
#include "checkpoint/file_mode.hpp"
#include "restore/legacy.hpp"
#include "restore/object_writes.hpp"
#include "restore/restore.hpp"
#include "restore/target.hpp"
#include "security/disk.hpp"
#include "snapshot/snapshot.hpp"
#include "store/store.hpp"

namespace tarnwick::restore::into_directory {
namespace {

namespace diff = checkpoint::diff;

// Whether `path` is `folder` itself or lies under it. The character right after the prefix must be
// a slash, so "src/a.c" is below "src" but "srcx/b" is not.
bool below(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Whether `inner` is `outer` or lies inside it, both absolute with no `.` or `..`.
bool within(const fs::path& inner, const fs::path& outer) { return base::path_starts_with(inner, outer); }

// The first of `path` and its ancestors that is a symbolic link leading nowhere (to
// nothing, or round in a loop), if any: the folder cannot be made through it.
std::optional<fs::path> broken_link_on(const fs::path& path) {
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        // `lstat` sees the link itself, and `stat_follow` failing on it means the link's target
        // does not resolve.
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !base::stat_follow(at)) return at;
        // The root's parent path is the root itself, so without this stop the loop would never
        // end.
        if (at == at.root_path()) break;
    }
    return std::nullopt;
}

// The folder, made when it does not exist: refused inside the project, when it is no
// folder, when it holds anything, or when a symbolic link leading nowhere stands in its way.
Result<fs::path> prepare(const fs::path& root, const fs::path& directory) {
    std::error_code ec;
    // `weakly_canonical` resolves links in the part that exists, so a target reached through a
    // link back into the project is still caught by `within` below.
    const fs::path project = fs::weakly_canonical(root, ec);
    if (ec) return fail(base::os_error_text(ec.value()));
    // A relative `directory` is taken against the current working directory before it is resolved.
    const fs::path wanted = fs::weakly_canonical(fs::absolute(directory, ec), ec);
    if (ec) return fail(fmt::format("{}: {}", directory.native(), base::os_error_text(ec.value())));
    if (within(wanted, project)) {
        return fail(fmt::format("the target folder {} lies inside the project; restore into a folder outside it",
                                directory.native()));
    }
    if (const auto st = base::stat_follow(wanted)) {
        if (!S_ISDIR(st->st_mode)) return fail(fmt::format("the target {} is not a folder", directory.native()));
        // `is_empty` reports its own errors through `ec`, so an unreadable folder gets the
        // system's error text rather than "not empty".
        if (!fs::is_empty(wanted, ec) || ec) {
            return fail(ec ? fmt::format("{}: {}", directory.native(), base::os_error_text(ec.value()))
                           : fmt::format("the target folder {} is not empty", directory.native()));
        }
    } else if (const auto link = broken_link_on(wanted)) {
        constexpr const char* kNeeds = "restore --target needs an empty folder or a path that does not exist";
        // "DIR/" and "DIR/." name the link itself.
        fs::path named = wanted.lexically_normal();
        if (!named.has_filename()) named = named.parent_path();
        if (*link == named) {
            return fail(fmt::format("the target {} is a symbolic link to nothing; {}", directory.native(), kNeeds));
        }
        return fail(fmt::format("the target {} lies below {}, a symbolic link to nothing; {}", directory.native(),
                                link->native(), kNeeds));
    } else if (!fs::create_directories(wanted, ec) && ec) {
        return fail(fmt::format("{}: {}", directory.native(), base::os_error_text(ec.value())));
    }
    return wanted;
}

}  // namespace

Result<Written> restore_into(const fs::path& root, const std::string& checkpoint_id,
                             const std::vector<std::string>& relative_paths, const fs::path& directory,
                             base::Progress* progress, FailedFile* failed) {
    // Which row a failure was met on, for a caller that asked.
    const auto row_failure = [failed](const diff::StoredFile& row, std::string message) {
        // Legacy rows carry no object hash and are reported with an empty one.
        if (failed != nullptr) *failed = FailedFile{row.relative_path, row.object_hash.value_or("")};
        return fail(std::move(message));
    };
    auto db = diff::open_db(root);
    if (!db) return fail(db.error());
    auto files = diff::load_checkpoint_files(*db, checkpoint_id);
    if (!files) return fail(files.error());
    auto version = diff::checkpoint_engine_version(*db, checkpoint_id);
    if (!version) return fail(version.error());
    // The checkpoint's engine version decides how copies are found: by object hash in the store,
    // or as legacy plain copies.
    const bool object_store = diff::is_object_store(*version);

    // Pointers into `*files`, which lives until the function returns.
    std::vector<const diff::StoredFile*> rows;
    for (const auto& [stored_path, row] : *files) {
        // A named copy, since lambdas cannot capture structured bindings in every compiler we build with.
        const std::string& path = stored_path;
        // Metadata paths are skipped even when a requested path names them.
        if (target::is_metadata_path(path)) continue;
        // With paths requested, a row is kept only when it lies below at least one of them.
        if (!relative_paths.empty() && std::none_of(relative_paths.begin(), relative_paths.end(),
                                                    [&](const std::string& p) { return below(path, p); })) {
            continue;
        }
        // Only kept rows are checked, so an unclean path outside the request does not stop the
        // restore.
        if (!object_writes::is_clean(path))
            return fail(fmt::format("checkpoint path is not a plain relative path: {}", path));
        rows.push_back(&row);
    }
    // Each requested path must match a kept row, so one matching only metadata rows fails as "no
    // file or folder".
    for (const auto& p : relative_paths) {
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const diff::StoredFile* row) { return below(row->relative_path, p); })) {
            return fail(fmt::format("no file or folder {} in checkpoint {}", p, checkpoint_id));
        }
    }
    // Two rows where one path lies inside the other cannot both be files.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        // Each row is compared only with the one after it, in the order `files` yields them.
        if (below(rows[i + 1]->relative_path, rows[i]->relative_path)) return fail(base::os_error_text(EEXIST));
    }

    std::unordered_map<std::string, store::ObjectRow> objects;
    if (object_store) {
        std::vector<std::string> hashes;
        for (const auto* row : rows) {
            if (!row->object_hash) return row_failure(*row, "backup object hash missing");
            hashes.push_back(*row->object_hash);
        }
        // All needed object rows are fetched in one lookup, keyed by hash.
        auto found = store::object_rows(*db, hashes);
        if (!found) return fail(found.error());
        objects.swap(*found);
    }
    const store::ObjectReader reader(root);
    // Every stored copy is found before the folder is made or anything written.
    std::vector<fs::path> sources(rows.size());
    // Pointers into `objects`, which is not changed after this point.
    std::vector<const store::ObjectRow*> object_of(rows.size(), nullptr);
    Written written;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = *rows[i];
        if (object_store) {
            const auto object = objects.find(*row.object_hash);
            if (object == objects.end()) return row_failure(row, "backup object missing from database");
            object_of[i] = &object->second;
            // When the reader finds the object in place, `sources[i]` stays empty and `write_all`
            // reads it by hash. Otherwise it is resolved another way and its path is checked for
            // links.
            if (!reader.present(*row.object_hash, object->second.storage_path)) {
                auto source = store::resolve_object(root, *db, *row.object_hash);
                if (!source) return row_failure(row, source.error());
                if (auto checked = target::ensure_existing_path_has_no_symlink(*source); !checked)
                    return row_failure(row, checked.error());
                sources[i] = std::move(*source);
            }
        } else {
            auto source = legacy::checked_source(root, checkpoint_id, row.storage_path);
            if (!source) return row_failure(row, source.error());
            sources[i] = std::move(*source);
        }
        // A negative recorded size counts as zero bytes.
        written.bytes += row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
    }

    // The folder is made only after every source has been found, so an earlier failure leaves
    // nothing on disk.
    auto target = prepare(root, directory);
    if (!target) return fail(target.error());
    if (auto space = security::disk::ensure_min_free_space(*target); !space) return fail(space.error());

    std::vector<object_writes::ObjectWrite> writes;
    writes.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        object_writes::ObjectWrite out;
        out.relative_path = rows[i]->relative_path;
        if (object_store) {
            out.hash = *rows[i]->object_hash;
            out.object = object_of[i];
        }
        // An empty source means the object is read through `reader` by its hash.
        if (!sources[i].empty()) out.source = &sources[i];
        out.executable = checkpoint::file_mode::executable(rows[i]->file_mode);
        out.bytes = rows[i]->size < 0 ? 0 : static_cast<std::uint64_t>(rows[i]->size);
        writes.push_back(out);
    }
    if (progress != nullptr) progress->stage(base::ProgressStage::restoring, writes.size(), written.bytes);
    object_writes::Options options;
    options.workers = snapshot::worker_count();
    options.progress = progress;
    auto outcome = object_writes::write_all(*target, reader, writes, options);
    if (!outcome.status) {
        // `failed_write` indexes `writes`, which was built in the same order as `rows`, so it
        // names the row directly.
        if (outcome.failed_write) return row_failure(*rows[*outcome.failed_write], outcome.status.error());
        return fail(outcome.status.error());
    }
    // Only reached after every write succeeded, so this counts every row.
    written.files = rows.size();
    return written;
}

}  // namespace tarnwick::restore::into_directory
