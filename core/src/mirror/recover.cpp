// Rebuilding a lost or damaged `.tarnwick/` from the mirror.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "base/os_error.hpp"
#include "base/temp_files.hpp"
#include "base/time.hpp"
#include "db/schema.hpp"
#include "mirror/manifest.hpp"
#include "mirror/mirror.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"

namespace tarnwick::mirror {
namespace {

using base::sqlite::Connection;

// The staging folder sits in the project root and is named by this prefix followed by the
// recovering process's id, which `remove_stale_staging` reads back to decide whether the folder
// has been left behind.
constexpr std::string_view kStagingPrefix = ".tarnwick-recovering.";

// One entry per distinct object hash across all manifests. `refs` counts every file row that names
// the object in any checkpoint and becomes its reference count: an object used by two files of one
// checkpoint and one file of another ends with refs 3.
struct ObjectInfo {
    std::string content_hash;  // what its content must hash to
    std::uint64_t size = 0;
    std::uint64_t refs = 0;
    // This is set only when `fetch_object` succeeded. Without it, the checkpoint's stored size
    // leaves the object out and its `cas_objects` row gets compression "none" and stored size 0.
    std::optional<store::ObjectStorage> storage;  // nothing: not recovered
};

// Staging folders of recoveries whose process is gone.
void remove_stale_staging(const fs::path& root) {
    // The error_code form means a root that cannot be listed simply yields no entries, so the
    // cleanup never stops a recovery.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kStagingPrefix)) continue;
        long pid = 0;
        // Names whose text after the prefix does not begin with a number are skipped. A folder
        // whose writer is gone is removed, and a failed removal is ignored.
        if (std::sscanf(name.c_str() + kStagingPrefix.size(), "%ld", &pid) != 1) continue;
        if (base::temp_files::writer_gone(pid)) (void)base::remove_dir_all(entry.path());
    }
}

// Only a failure to list `checkpoints` fails here. Each manifest that cannot be read, decompressed
// or decoded, or that names another id, goes into `bad_manifests` and is skipped, so one bad file
// costs only its own checkpoint.
Result<std::vector<Manifest>> read_manifests(Target& target, RecoverReport& report) {
    auto names = target.list("checkpoints");
    if (!names) return fail(names.error());
    // Sorting the names gives `bad_manifests` a fixed order from run to run.
    std::sort(names->begin(), names->end());
    std::vector<Manifest> out;
    for (const auto& n : *names) {
        constexpr std::string_view suffix = ".manifest";
        // This accepts the same names push writes: a bare ".manifest" would carry an empty id and
        // is skipped.
        if (!n.ends_with(suffix) || n.size() == suffix.size()) continue;
        const std::string file = "checkpoints/" + n;
        // The same 1 GiB limit bounds both the compressed frame and its decompressed text.
        auto frame = target.read_bytes(file, kManifestLimit);
        if (!frame) {
            report.bad_manifests.emplace_back(file, frame.error());
            continue;
        }
        auto text = decompress(*frame, kManifestLimit);
        if (!text) {
            report.bad_manifests.emplace_back(file, text.error());
            continue;
        }
        auto m = decode_manifest(*text);
        if (!m) {
            report.bad_manifests.emplace_back(file, m.error());
            continue;
        }
        // The id inside must match the file name. Otherwise a copied or renamed manifest would
        // insert a second set of rows under an id another file already provides.
        if (m->checkpoint_id != n.substr(0, n.size() - suffix.size())) {
            report.bad_manifests.emplace_back(file, "names another checkpoint: " + m->checkpoint_id);
            continue;
        }
        out.push_back(std::move(*m));
    }
    // `created_at` is compared as text, and the id breaks ties, so equal times still give one
    // order. Checkpoints are inserted and reported in this order.
    std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) {
        return std::tie(a.created_at, a.checkpoint_id) < std::tie(b.created_at, b.checkpoint_id);
    });
    return out;
}

// Fetches one object into the staging store, checked against its hash before its rename.
Result<store::ObjectStorage> fetch_object(Target& target, const fs::path& staging, const std::string& object,
                                          const ObjectInfo& info) {
    auto final_path = store::object_path(staging, object);
    if (!final_path) return fail(final_path.error());
    if (auto made = store::layout::ensure_object_dir(staging, final_path->parent_path()); !made)
        return fail(made.error());
    // The object is written under a temporary name in its final folder, so the rename stays within
    // one file system. A fetch that fails or mismatches leaves nothing under the final name.
    const fs::path temp = final_path->parent_path() / (object + ".recovering");
    if (auto read = target.read(object_name(object), temp); !read) {
        (void)base::remove_file(temp);
        return fail(read.error());
    }
    // The fetched bytes are checked against the expected content hash and size, which also yields
    // the compression and stored size. Any failure here is reported as a mismatch and the
    // temporary file is removed.
    auto storage = store::infer_existing_object_storage(temp, info.content_hash, info.size);
    if (!storage) {
        (void)base::remove_file(temp);
        return fail("its content does not match its hash");
    }
    if (::rename(temp.c_str(), final_path->c_str()) != 0) {
        const std::string error = base::os_failure("cannot move into place", *final_path);
        (void)base::remove_file(temp);
        return fail(error);
    }
    return storage;
}

// Writes the checkpoint's catalogue row and one file row per manifest file. A file counts as
// reused when the parent manifest has the same path with the same hash. For example, parent
// a.txt=X and child a.txt=X plus b.txt=Y (stored 4 bytes) gives reused 1, changed 1, stored 4.
Status insert_checkpoint(Connection& db, const Manifest& m, const std::map<std::string, ObjectInfo>& objects,
                         const std::map<std::string, const Manifest*>& by_id) {
    std::uint64_t total = 0, stored = 0, reused = 0;
    std::map<std::string, std::string> parent_files;
    if (m.parent_checkpoint_id) {
        // A parent that is not among the recovered manifests contributes no files, so every file
        // of the child counts as changed.
        if (auto p = by_id.find(*m.parent_checkpoint_id); p != by_id.end()) {
            for (const auto& f : p->second->files) parent_files[f.relative_path] = f.hash;
        }
    }
    std::set<std::string> counted;
    for (const auto& f : m.files) {
        total += f.size;
        if (auto p = parent_files.find(f.relative_path); p != parent_files.end() && p->second == f.hash) {
            ++reused;
            continue;
        }
        // `at` always finds the object, because `objects` was filled from these same manifests.
        const auto& info = objects.at(f.object_hash);
        // `counted` keeps two changed files with the same content from adding their object's
        // stored size twice. Objects that were not recovered add nothing.
        if (info.storage && counted.insert(f.object_hash).second) stored += info.storage->stored_size;
    }
    auto stmt = db.prepare(
        "INSERT INTO checkpoints( checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, "
        "engine_version, parent_checkpoint_id, trigger, git_commit_sha, git_commit_message, original_size_bytes, "
        "stored_size_bytes, reused_file_count, changed_file_count ) "
        "VALUES (?, ?, ?, ?, ?, ?, 'rust-v2', ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    // Sizes are `uint64_t` in the manifest but are bound as SQLite's signed 64-bit integers.
    const auto n = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    // Every bind runs before any result is checked, and the first failure found is returned.
    const Status bound[] = {
        stmt->bind_text(1, m.checkpoint_id),
        stmt->bind_text(2, m.message),
        stmt->bind_text(3, m.created_at),
        stmt->bind_int(4, m.pinned ? 1 : 0),
        stmt->bind_int(5, n(total)),
        stmt->bind_int(6, n(m.files.size())),
        stmt->bind_opt_text(7, m.parent_checkpoint_id),
        stmt->bind_text(8, m.trigger),
        stmt->bind_opt_text(9, m.git_commit_sha),
        stmt->bind_opt_text(10, m.git_commit_message),
        stmt->bind_int(11, n(total)),
        stmt->bind_int(12, n(stored)),
        stmt->bind_int(13, n(reused)),
        stmt->bind_int(14, n(m.files.size() - reused)),
    };
    // The first failed bind is returned before the row is run.
    for (const auto& b : bound) {
        if (!b) return b;
    }
    if (auto done = stmt->run(); !done) return done;

    auto file = db.prepare(
        "INSERT INTO checkpoint_files( checkpoint_id, relative_path, hash, hash_algo, size, storage_path, "
        "object_hash, file_mode ) VALUES (?, ?, ?, 'blake3', ?, ?, ?, ?)");
    if (!file) return fail(file.error());
    for (const auto& f : m.files) {
        // The one prepared statement is reset and bound afresh for each file row.
        file->reset();
        const Status b[] = {
            file->bind_text(1, m.checkpoint_id),
            file->bind_text(2, f.relative_path),
            file->bind_text(3, f.hash),
            file->bind_int(4, n(f.size)),
            file->bind_text(5, "cas:" + f.object_hash),
            file->bind_text(6, f.object_hash),
            f.file_mode ? file->bind_int(7, *f.file_mode) : file->bind_null(7),
        };
        for (const auto& one : b) {
            if (!one) return one;
        }
        if (auto done = file->run(); !done) return done;
    }
    return {};
}

// Every object gets its row, recovered or not: a row without its file is what the store
// already knows as a missing object (reported by `db check`; written again by the next
// checkpoint that holds the same content), and it keeps reference counts true.
Status insert_objects(Connection& db, const fs::path& staging, const std::map<std::string, ObjectInfo>& objects) {
    auto stmt = db.prepare(
        "INSERT INTO cas_objects(hash, storage_path, ref_count, hash_algo, size, compression, stored_size) "
        "VALUES (?, ?, ?, 'blake3', ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    // Every entry of `objects` gets a row, in hash order.
    for (const auto& [hash, info] : objects) {
        auto path = store::object_path(staging, hash);
        if (!path) return fail(path.error());
        // The storage path is stored relative to the staging root, so it stays right once the
        // staging `.tarnwick/` is renamed into the project.
        auto relative = store::root_relative_path(staging, *path);
        if (!relative) return fail(relative.error());
        stmt->reset();
        const Status b[] = {
            stmt->bind_text(1, hash),
            stmt->bind_text(2, *relative),
            stmt->bind_int(3, static_cast<std::int64_t>(info.refs)),
            stmt->bind_int(4, static_cast<std::int64_t>(info.size)),
            stmt->bind_text(5, info.storage ? info.storage->compression : "none"),
            stmt->bind_int(6, info.storage ? static_cast<std::int64_t>(info.storage->stored_size) : 0),
        };
        for (const auto& one : b) {
            if (!one) return one;
        }
        if (auto done = stmt->run(); !done) return done;
    }
    return {};
}

}  // namespace

// This returns an error only when `check_metadata_dir` fails. A catalogue that will not open,
// fails its quick check or cannot be counted is reported as unhealthy, which lets recovery go
// ahead.
Result<bool> metadata_healthy(const fs::path& root) {
    if (auto checked = base::check_metadata_dir(root); !checked) return fail(checked.error());
    const fs::path path = db::catalogue_path(root);
    if (!base::exists_follow(path)) return false;
    auto db = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 5000);
    if (!db) return false;
    auto check = db->prepare("PRAGMA quick_check");
    if (!check) return false;
    auto row = check->step();
    // A quick check that returns no row counts as unhealthy.
    if (!row || !*row) return false;
    auto verdict = check->text(0);
    if (!verdict || *verdict != "ok") return false;
    auto count = db->prepare("SELECT count(*) FROM checkpoints");
    if (!count) return false;
    auto counted = count->step();
    if (!counted || !*counted) return false;
    auto n = count->integer(0);
    // An intact catalogue with zero checkpoints also counts as unhealthy, so recovery may replace
    // it.
    return n && *n > 0;
}

// The order is: health check, marker, manifests, staging, objects, then every row in one
// transaction, then the swap into place. Before the swap, `give_up` removes the staging folder.
// After it, a later failure returns an error but the recovered `.tarnwick/` stays in place.
Result<RecoverReport> recover(const fs::path& root, Target& target, const TargetSpec& given, base::Progress* progress) {
    auto healthy = metadata_healthy(root);
    if (!healthy) return fail(healthy.error());
    if (*healthy) {
        return fail(
            "the project's .tarnwick/ is healthy and lists its checkpoints; recover only rebuilds a missing or "
            "damaged one");
    }
    if (auto connected = target.connect(); !connected) return fail(connected.error());
    auto marked = target.exists(kMarkerName);
    if (!marked) return fail(marked.error());
    // The marker is the one `prepare` in push writes. Without it the target is not treated as a
    // mirror.
    if (!*marked) return fail("no tarnwick mirror at " + target.describe());

    RecoverReport report;
    auto manifests = read_manifests(target, report);
    if (!manifests) return fail(manifests.error());

    remove_stale_staging(root);
    // A leftover folder under this same process id is removed first, so objects always land in an
    // empty store.
    const fs::path staging = root / (std::string(kStagingPrefix) + std::to_string(::getpid()));
    if (base::exists_follow(staging)) {
        if (auto removed = base::remove_dir_all(staging); !removed) return fail(removed.error());
    }
    if (auto made = base::create_dir_all(staging); !made) return fail(made.error());
    const auto give_up = [&](std::string error) -> Result<RecoverReport> {
        (void)base::remove_dir_all(staging);
        return fail(std::move(error));
    };
    // The staging folder copies the project root's layout, so its `.tarnwick/` can later be
    // renamed into place as a whole.
    if (auto made = base::ensure_metadata_dir(staging); !made) return give_up(made.error());

    std::map<std::string, ObjectInfo> objects;
    std::uint64_t bytes = 0;
    for (const auto& m : *manifests) {
        for (const auto& f : m.files) {
            // The first manifest to name an object records its content hash and size and adds its
            // bytes to the total once. Every later mention only adds to `refs`.
            auto [it, fresh] = objects.try_emplace(f.object_hash);
            if (fresh) {
                it->second.content_hash = f.hash;
                it->second.size = f.size;
                bytes += f.size;
            }
            ++it->second.refs;
        }
    }
    base::progress_stage(progress, base::ProgressStage::fetching, objects.size(), bytes);
    // A failed object does not stop the loop: it is reported, and progress still advances by its
    // size so the stage total is reached.
    for (auto& [hash, info] : objects) {
        auto fetched = fetch_object(target, staging, hash, info);
        if (fetched) {
            info.storage = std::move(*fetched);
            ++report.objects;
            report.bytes += info.size;
        } else {
            report.bad_objects.emplace_back(hash, fetched.error());
        }
        base::progress_file(progress, info.size);
    }
    // Fetched objects are flushed to disk before any catalogue row that names them is committed.
    if (auto synced = base::sync_file_system(staging); !synced) return give_up(synced.error());

    {
        auto db = db::open_catalogue(staging);
        if (!db) return give_up(db.error());
        // Every checkpoint, file and object row is committed together or not at all.
        auto tx = base::sqlite::Transaction::begin(*db, "BEGIN IMMEDIATE");
        if (!tx) return give_up(tx.error());
        std::map<std::string, const Manifest*> by_id;
        // These pointers into `*manifests` stay valid because the vector is not changed after this
        // point.
        for (const auto& m : *manifests) by_id[m.checkpoint_id] = &m;
        for (const auto& m : *manifests) {
            // Ids are distinct here, because each comes from a different file name that was
            // checked against it.
            if (auto inserted = insert_checkpoint(*db, m, objects, by_id); !inserted) {
                return give_up("checkpoint " + m.checkpoint_id + ": " + inserted.error());
            }
            std::vector<std::string> lacking;
            for (const auto& f : m.files) {
                if (!objects.at(f.object_hash).storage) lacking.push_back(f.relative_path);
            }
            if (!lacking.empty()) report.incomplete.emplace_back(m.checkpoint_id, std::move(lacking));
            report.checkpoints.push_back(m.checkpoint_id);
        }
        // Object rows go in after every checkpoint, including rows for objects that could not be
        // recovered.
        if (auto inserted = insert_objects(*db, staging, objects); !inserted) return give_up(inserted.error());
        if (auto committed = tx->commit(); !committed) return give_up(committed.error());
    }

    // The new folder takes the place of the old one, which is kept inside it.
    const fs::path meta = base::metadata_dir(root);
    // `is_symlink` also catches a dangling link, which `exists_follow` would miss.
    if (base::exists_follow(meta) || base::is_symlink(meta)) {
        std::string stamp = base::rfc3339_micros(base::utc_now());
        // Only the digits of the timestamp are kept, which gives a stamp safe to use in a file
        // name.
        stamp.erase(std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c < '0' || c > '9'; }), stamp.end());
        const fs::path aside = base::metadata_dir(staging) / "recovery";
        if (auto made = base::create_dir_all(aside); !made) return give_up(made.error());
        const fs::path kept = aside / ("damaged-" + stamp);
        // The old folder moves into staging's `.tarnwick/`, so the next rename carries it to
        // `.tarnwick/recovery/`.
        if (::rename(meta.c_str(), kept.c_str()) != 0) return give_up(base::os_failure("cannot set aside", meta));
        // The path is reported as it will be after the next rename puts the new folder in place.
        report.damaged_kept_at = meta / "recovery" / kept.filename();
    }
    if (::rename(base::metadata_dir(staging).c_str(), meta.c_str()) != 0) {
        return give_up(base::os_failure("cannot move the recovered catalogue into", meta));
    }
    (void)base::remove_dir_all(staging);
    if (auto synced = base::sync_file_and_directory(meta); !synced) return fail(synced.error());

    // The recovered `.tarnwick/` is already in place here, so a failure to save the setting or the
    // state does not undo the recovery.
    if (auto saved = write_setting(root, given); !saved) return fail(saved.error());
    PushState state;
    state.target = target.describe();
    // Each checkpoint with a readable manifest is recorded as being on the mirror, so the next
    // push does not send it again.
    for (const auto& m : *manifests) state.on_mirror.push_back(m.checkpoint_id);
    if (auto saved = write_state(root, state); !saved) return fail(saved.error());
    return report;
}

}  // namespace tarnwick::mirror
