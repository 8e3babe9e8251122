// Planning a creation: the snapshot compared with the newest checkpoint this engine wrote,
// either by merging the base's rows in their order with the sorted snapshot or, when the
// rows are not in that order, through a map of the base's files.
#include <sqlite3.h>

#include <cassert>
#include <string_view>
#include <unordered_map>

#include "base/hash.hpp"
#include "checkpoint/create_steps.hpp"
#include "checkpoint/diff.hpp"
#include "checkpoint/file_mode.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint::create {
namespace {

// Whether a catalogue row's hash text and size describe file `i` of the snapshot: the
// text must be exactly the file's 64 lower-case hexadecimal characters.
bool same_content(std::string_view hash, std::int64_t size, const snapshot::Snapshot& snapshot, std::size_t i) {
    // Sizes are checked first, so most mismatches end before any hex text is built; a negative
    // size never matches. The text comparison is exact, so for example a row holding the same hash
    // in upper case counts as different content.
    if (size < 0 || static_cast<std::uint64_t>(size) != snapshot.file_size(i) || hash.size() != 64) return false;
    char hex[64];
    base::to_hex(snapshot.digest(i), hex);
    return hash == std::string_view(hex, sizeof hex);
}

// Whether a row's recorded mode differs from file `i` in what checkpoints keep (the
// executable bit); a row without one never does.
bool mode_changed(std::optional<std::int64_t> file_mode, const snapshot::Snapshot& snapshot, std::size_t i) {
    // The snapshot's st_mode is first reduced by file_mode::of_st_mode to the form rows record,
    // then compared with the row's recorded mode.
    return file_mode::changed(file_mode, file_mode::of_st_mode(snapshot.mode(i)));
}

// Fills the plan's counters from its sources, which must be set for every file.
void count_plan(CreatePlan& out) {
    // The counters are added to rather than set, so this runs once on a fresh plan, with sources
    // index-aligned to files.
    assert(out.sources.size() == out.files.size());
    for (std::size_t i = 0; i < out.files.size(); ++i) {
        out.original_size_bytes += out.files.file_size(i);
        if (out.sources[i] == ObjectSource::store) {
            ++out.changed_file_count;
            out.changed_size_bytes += out.files.file_size(i);
        } else {
            ++out.reused_file_count;
        }
    }
}

// Base paths are map keys and so distinct, and the snapshot's paths are distinct once
// reject_equal_paths passes, so equal counts plus every snapshot path found means the same set of
// paths. Example: base {a, b} and snapshot {a, c} have equal counts, but c is not found, so the
// result is false.
bool is_unchanged(const snapshot::Snapshot& snapshot, const LatestSnapshot& base) {
    if (snapshot.size() != base.files.size()) return false;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // The map is keyed by std::string, so each lookup builds a key from the path view.
        const auto found = base.files.find(std::string(snapshot.relative_path(i)));
        if (found == base.files.end() || !same_content(found->second.hash, found->second.size, snapshot, i) ||
            mode_changed(found->second.file_mode, snapshot, i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The snapshot is sorted, so any repeated path sits next to its twin and one pass over neighbours
// finds it. Example: paths a, b, b fail at the third entry.
Status reject_equal_paths(const snapshot::Snapshot& snapshot) {
    assert(snapshot.sorted_by_path());
    for (std::size_t i = 1; i < snapshot.size(); ++i) {
        if (snapshot.relative_path(i) == snapshot.relative_path(i - 1)) {
            return fail("two project files have the same path after Unicode normalization: " +
                        std::string(snapshot.relative_path(i)));
        }
    }
    return {};
}

// The tie on created_at is broken by checkpoint_id, so the choice is stable. A catalogue with no
// checkpoint of this engine yields an empty optional rather than an error.
Result<std::optional<std::string>> newest_base_id(Connection& db) {
    auto newest = db.prepare(
        "SELECT checkpoint_id FROM checkpoints WHERE engine_version = ? "
        "ORDER BY created_at DESC, checkpoint_id DESC LIMIT 1");
    if (!newest) return fail(newest.error());
    if (auto b = newest->bind_text(1, db::kObjectStoreEngineVersion); !b) return fail(b.error());
    auto found = newest->step();
    if (!found) return fail(found.error());
    if (!*found) return std::optional<std::string>();
    auto id = newest->text(0);
    if (!id) return fail(id.error());
    return std::optional<std::string>(std::move(*id));
}

// Rows are read in insertion order (ORDER BY id) into one text buffer addressed by offsets.
// Reading stops at the first row whose columns have unexpected types or whose path is not after
// the previous one; in_order is then cleared and plan_in_row_order declines the rows.
Result<BaseRows> read_base_rows(Connection& db, const std::string& base_id) {
    auto rows = db.prepare(
        "SELECT relative_path, hash, size, object_hash, file_mode FROM checkpoint_files WHERE checkpoint_id = ? "
        "ORDER BY id");
    if (!rows) return fail(rows.error());
    if (auto b = rows->bind_text(1, base_id); !b) return fail(b.error());
    BaseRows out;
    // Offsets are taken before each append, so they stay valid when the buffer grows, which views
    // into the buffer would not.
    auto append = [&out](std::string_view text, std::size_t& offset, std::size_t& size) {
        offset = out.text.size();
        size = text.size();
        out.text.append(text);
    };
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto path = rows->text_view(0);
        auto hash = rows->text_view(1);
        auto size = rows->integer(2);
        // object_hash must be NULL or text and file_mode NULL or integer; any other type sends
        // planning to the map-based path.
        const bool object_kind = rows->column_type(3) == SQLITE_NULL || rows->column_type(3) == SQLITE_TEXT;
        const bool mode_kind = rows->column_type(4) == SQLITE_NULL || rows->column_type(4) == SQLITE_INTEGER;
        // Because the test is <=, a repeated path also breaks the order. For example, a then a
        // clears in_order, so the merge pairs each path with at most one row.
        if (!path || !hash || !size || !object_kind || !mode_kind ||
            (!out.rows.empty() && *path <= out.at(out.rows.back().path, out.rows.back().path_size))) {
            out.in_order = false;
            break;
        }
        BaseRows::Row r;
        r.size = *size;
        // This dereference is safe because mode_kind has already confirmed that a non-null column
        // is an integer.
        if (!rows->is_null(4)) r.file_mode = *rows->integer(4);
        append(*path, r.path, r.path_size);
        append(*hash, r.hash, r.hash_size);
        // The object column is known to be text here, so its view is read again and copied into
        // the buffer.
        if (!rows->is_null(3)) {
            r.has_object = true;
            append(*rows->text_view(3), r.object, r.object_size);
        }
        out.rows.push_back(r);
    }
    return out;
}

// Base rows and snapshot are both ascending by path, so one merge pass pairs them. A row with no
// equal snapshot path belongs to a deleted file. A snapshot file that no row names stays store.
// The result is nullopt only when the rows were out of order, and the map-based plan() is then
// used.
std::optional<CreatePlan> plan_in_row_order(const BaseRows& base, const std::string& base_id,
                                            snapshot::Snapshot& snapshot) {
    if (!base.in_order) return std::nullopt;
    assert(snapshot.sorted_by_path());
    std::vector<ObjectSource> sources(snapshot.size(), ObjectSource::store);
    std::unordered_map<std::size_t, std::string> names;
    std::size_t matching = 0;  // snapshot files with an entry of the same hash, size and executable bit
    std::size_t next = 0;      // first snapshot file not yet passed by the merge
    for (const auto& row : base.rows) {
        const std::string_view path = base.at(row.path, row.path_size);
        while (next < snapshot.size() && snapshot.relative_path(next) < path) ++next;
        // A deleted file changes nothing here; it only makes base.rows.size() differ in the
        // unchanged test below.
        if (next == snapshot.size() || snapshot.relative_path(next) != path) continue;
        const std::string_view hash = base.at(row.hash, row.hash_size);
        // A matching row without an object still counts toward matching, but its file stays store,
        // so a new checkpoint stores that content again.
        if (same_content(hash, row.size, snapshot, next)) {
            // A flipped executable bit makes a new checkpoint, whose row still reuses the object.
            if (!mode_changed(row.file_mode, snapshot, next)) ++matching;
            if (row.has_object) {
                const std::string_view object = base.at(row.object, row.object_size);
                // When the object is named by the file's own hash, object_hash() derives it from
                // the snapshot. Otherwise the other name is kept in names.
                if (object == hash) {
                    sources[next] = ObjectSource::reuse;
                } else {
                    sources[next] = ObjectSource::reuse_named;
                    names.emplace(next, std::string(object));
                }
            }
        }
        // Moving past the matched file pairs it with this row only.
        ++next;
    }

    CreatePlan out;
    out.parent_checkpoint_id = base_id;
    // Example: three rows and three files, two matching and one with a flipped executable bit,
    // give matching 2, so a checkpoint is made. When nothing changed, the snapshot is not moved
    // and stays with the caller.
    if (base.rows.size() == snapshot.size() && matching == snapshot.size()) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) out.original_size_bytes += snapshot.file_size(i);
        out.unchanged = true;
        return out;
    }
    // From here on the caller's snapshot is moved from; the plan owns the files.
    out.files = std::move(snapshot);
    out.sources = std::move(sources);
    out.reuse_names = std::move(names);
    count_plan(out);
    return out;
}

// The rows are stored in a map keyed by path, which plan() and is_unchanged search.
Result<LatestSnapshot> load_snapshot(Connection& db, std::string checkpoint_id) {
    LatestSnapshot latest;
    latest.checkpoint_id = std::move(checkpoint_id);
    auto rows = diff::load_file_rows(db, latest.checkpoint_id);
    if (!rows) return fail(rows.error());
    for (auto& row : *rows) {
        // For a path listed twice the row read last wins.
        latest.files.insert_or_assign(
            std::move(row.relative_path),
            LatestFile{std::move(row.hash), row.size, std::move(row.object_hash), row.file_mode});
    }
    return latest;
}

// An empty optional means no checkpoint of this engine exists yet, so every file is stored.
Result<std::optional<LatestSnapshot>> latest_snapshot(Connection& db) {
    auto id = newest_base_id(db);
    if (!id) return fail(id.error());
    if (!*id) return std::optional<LatestSnapshot>();
    auto loaded = load_snapshot(db, std::move(**id));
    if (!loaded) return fail(loaded.error());
    return std::optional<LatestSnapshot>(std::move(*loaded));
}

// A reuse_named index must be in reuse_names, because unordered_map::at throws when the key is
// absent.
std::optional<std::string> CreatePlan::object_hash(std::size_t i) const {
    switch (sources[i]) {
        case ObjectSource::store: return std::nullopt;
        case ObjectSource::reuse: return files.hash_hex(i);
        case ObjectSource::reuse_named: return reuse_names.at(i);
    }
    return std::nullopt;
}

// This is the map-based counterpart of plan_in_row_order. The unchanged test includes the
// executable bit, and reuse needs the base row to name an object and match in content and size.
CreatePlan plan(snapshot::Snapshot snapshot, const std::optional<LatestSnapshot>& base) {
    assert(snapshot.sorted_by_path());
    CreatePlan out;
    if (base) out.parent_checkpoint_id = base->checkpoint_id;
    if (base && is_unchanged(snapshot, *base)) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) out.original_size_bytes += snapshot.file_size(i);
        out.unchanged = true;
        return out;
    }
    out.sources.assign(snapshot.size(), ObjectSource::store);
    if (base) {
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            const auto found = base->files.find(std::string(snapshot.relative_path(i)));
            if (found == base->files.end() || !found->second.object_hash ||
                !same_content(found->second.hash, found->second.size, snapshot, i)) {
                continue;
            }
            if (*found->second.object_hash == found->second.hash) {
                out.sources[i] = ObjectSource::reuse;
            } else {
                out.sources[i] = ObjectSource::reuse_named;
                out.reuse_names.emplace(i, *found->second.object_hash);
            }
        }
    }
    out.files = std::move(snapshot);
    count_plan(out);
    return out;
}

}  // namespace tarnwick::checkpoint::create
