/*
 * Builds the restore preview by comparing a checkpoint's stored rows with a fresh snapshot of the
 * tree, and sorting each path as unchanged, to be replaced, to be restored or to be deleted.
 * `preview_full` and `preview_selected` both load the checkpoint context and close its connection
 * once the rows are read. They then take the current map and pass both maps, with the project's
 * rules, to `preview_from_maps`, which sorts and counts. Before that, the full preview drops
 * metadata paths from both sides, while the selected one checks every chosen path through
 * `target_path` and against the checkpoint. `write_json` serialises the result.
 */
#include "restore/preview.hpp"

#include <utility>

#include "checkpoint/file_mode.hpp"
#include "restore/target.hpp"
#include "security/path_guard.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::restore::preview {
namespace {

// A negative stored size never matches: the `>= 0` test short-circuits first, so a stored -1
// cannot be cast to 18446744073709551615 and equal a current size.
bool same_content(const checkpoint::diff::StoredFile& stored, const CurrentFile& current) {
    return stored.hash == current.hash && stored.size >= 0 && static_cast<std::uint64_t>(stored.size) == current.size;
}

template <class Map>
void drop_metadata_paths(Map& map) {
    // `erase` returns the iterator after the erased entry, so the walk goes on without touching an
    // invalidated iterator.
    for (auto it = map.begin(); it != map.end();) {
        it = target::is_metadata_path(it->first) ? map.erase(it) : std::next(it);
    }
}

}  // namespace

const char* status_text(FileStatus status) {
    switch (status) {
        case FileStatus::unchanged: return "unchanged";
        case FileStatus::will_replace: return "will_replace";
        case FileStatus::will_restore_missing: return "will_restore_missing";
        case FileStatus::will_delete: return "will_delete";
    }
    // Reached only for a value outside the four enumerators, since every case returns.
    return "unchanged";
}

void RestorePreview::write_json(base::JsonWriter& out) const {
    out.begin_object();
    out.key("checkpoint_id").string(checkpoint_id);
    out.key("selected_files");
    out.begin_array();
    for (const auto& file : selected_files) {
        out.begin_object();
        out.key("relative_path").string(file.relative_path);
        out.key("status").string(status_text(file.status));
        out.key("current_size").opt_u64(file.current_size);
        // The stored size is signed, so it is written as i64 or null by hand rather than through
        // `opt_u64`; the mode fields of a row are never written.
        out.key("backup_size");
        if (file.backup_size) {
            out.i64(*file.backup_size);
        } else {
            out.null();
        }
        out.end_object();
    }
    out.end_array();
    out.key("summary");
    out.begin_object();
    out.key("replace_count").u64(summary.replace_count);
    out.key("restore_missing_count").u64(summary.restore_missing_count);
    out.key("delete_count").u64(summary.delete_count);
    out.key("unchanged_count").u64(summary.unchanged_count);
    out.end_object();
    // Leaving the key out when empty keeps the answer's shape unchanged for previews with no
    // refusals.
    if (!refused.empty()) {
        out.key("refused");
        out.begin_array();
        for (const auto& file : refused) {
            out.begin_object();
            out.key("relative_path").string(file.relative_path);
            out.key("reason").string(file.reason);
            out.end_object();
        }
        out.end_array();
    }
    out.end_object();
}

std::string RestorePreview::to_json() const {
    base::JsonWriter out;
    write_json(out);
    return out.take();
}

// Any failure of opening, reading the engine version or loading the rows is returned as it stands.
// On success the connection is moved into the context, whose `object_store` flag comes from the
// engine version.
Result<CheckpointContext> checkpoint_context(const fs::path& root, const std::string& checkpoint_id) {
    auto db = checkpoint::diff::open_db(root);
    if (!db) return fail(db.error());
    auto version = checkpoint::diff::checkpoint_engine_version(*db, checkpoint_id);
    if (!version) return fail(version.error());
    auto files = checkpoint::diff::load_checkpoint_files(*db, checkpoint_id);
    if (!files) return fail(files.error());
    CheckpointContext context;
    context.db = std::move(*db);
    context.files = std::move(*files);
    context.object_store = checkpoint::diff::is_object_store(*version);
    return context;
}

Result<CurrentMap> current_map(const fs::path& root, base::Progress* progress) {
    auto files = snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .progress = progress});
    if (!files) return fail(files.error());
    CurrentMap map;
    for (std::size_t i = 0; i < files->size(); ++i) {
        // `insert_or_assign` keeps the last entry if the snapshot lists a path twice. The mode is
        // converted from `st_mode` to the checkpoint's form, so that `file_mode::changed` compares
        // like with like.
        map.insert_or_assign(
            std::string(files->relative_path(i)),
            CurrentFile{files->hash_hex(i), files->file_size(i), checkpoint::file_mode::of_st_mode(files->mode(i))});
    }
    return map;
}

Result<RestorePreview> preview_full(const fs::path& root, const std::string& checkpoint_id, base::Progress* progress) {
    auto context = checkpoint_context(root, checkpoint_id);
    if (!context) return fail(context.error());
    context->db.close();
    auto current = current_map(root, progress);
    if (!current) return fail(current.error());
    // The full restore never touches the metadata directory, so its preview shows none of it.
    drop_metadata_paths(context->files);
    drop_metadata_paths(*current);
    auto rules = target::rules_of(root);
    if (!rules) return fail(std::move(rules.error()));
    return preview_from_maps(checkpoint_id, context->files, *current, nullptr, *rules);
}

Result<RestorePreview> preview_selected(const fs::path& root, const std::string& checkpoint_id,
                                        const std::vector<std::string>& relative_paths, base::Progress* progress) {
    auto context = checkpoint_context(root, checkpoint_id);
    if (!context) return fail(context.error());
    context->db.close();
    auto current = current_map(root, progress);
    if (!current) return fail(current.error());
    // The set drops duplicate selections and orders them by bytes, so each path is checked and
    // sorted once. The first bad path in that order fails the whole preview.
    const std::set<std::string> selection(relative_paths.begin(), relative_paths.end());
    for (const auto& path : selection) {
        if (auto target = target_path(root, path); !target) return fail(target.error());
        if (!context->files.contains(path)) return fail(kSelectedMissing);
    }
    auto rules = target::rules_of(root);
    if (!rules) return fail(std::move(rules.error()));
    return preview_from_maps(checkpoint_id, context->files, *current, &selection, *rules);
}

RestorePreview preview_from_maps(const std::string& checkpoint_id, const checkpoint::diff::StoredFiles& files,
                                 const CurrentMap& current, const std::set<std::string>* selection,
                                 const snapshot::Rules& rules) {
    RestorePreview preview;
    preview.checkpoint_id = checkpoint_id;

    // A path on both sides is `unchanged` only when hash, size and executable bit all agree. With
    // equal content but a flipped executable bit it becomes `will_replace`, and both modes are
    // recorded.
    auto classify = [&](const std::string& path, const checkpoint::diff::StoredFile* stored, const CurrentFile* now) {
        PreviewFile entry;
        entry.relative_path = path;
        if (stored != nullptr) entry.backup_size = stored->size;
        if (now != nullptr) entry.current_size = now->size;
        if (stored != nullptr && now != nullptr) {
            const bool mode_changed = checkpoint::file_mode::changed(now->file_mode, stored->file_mode);
            if (mode_changed) {
                entry.current_mode = now->file_mode;
                entry.backup_mode = stored->file_mode;
            }
            entry.status =
                same_content(*stored, *now) && !mode_changed ? FileStatus::unchanged : FileStatus::will_replace;
        } else if (stored != nullptr) {
            entry.status = FileStatus::will_restore_missing;
        } else {
            entry.status = FileStatus::will_delete;
        }
        switch (entry.status) {
            case FileStatus::unchanged: ++preview.summary.unchanged_count; break;
            case FileStatus::will_replace: ++preview.summary.replace_count; break;
            case FileStatus::will_restore_missing: ++preview.summary.restore_missing_count; break;
            case FileStatus::will_delete: ++preview.summary.delete_count; break;
        }
        // Only rows the checkpoint holds are tested against the rules, so a path present only in
        // the tree is never listed as refused.
        if (stored != nullptr) {
            if (auto refused = target::left_out_refusal(rules, path))
                preview.refused.push_back({path, std::move(*refused)});
        }
        preview.selected_files.push_back(std::move(entry));
    };

    // With a selection, every sorted entry has a stored row, so `will_delete` never appears.
    // Selected paths absent from the checkpoint are skipped here rather than failed.
    if (selection != nullptr) {
        for (const auto& path : *selection) {
            const auto stored = files.find(path);
            if (stored == files.end()) continue;
            const auto now = current.find(path);
            classify(path, &stored->second, now == current.end() ? nullptr : &now->second);
        }
        return preview;
    }
    // Both maps are ordered by path: one merge walk visits the union in byte order.
    auto a = files.begin();
    auto b = current.begin();
    while (a != files.end() || b != current.end()) {
        if (b == current.end() || (a != files.end() && a->first < b->first)) {
            classify(a->first, &a->second, nullptr);
            ++a;
        } else if (a == files.end() || b->first < a->first) {
            classify(b->first, nullptr, &b->second);
            ++b;
        } else {
            classify(a->first, &a->second, &b->second);
            ++a;
            ++b;
        }
    }
    return preview;
}

Result<fs::path> target_path(const fs::path& root, const std::string& relative_path) {
    // A backslash is refused on every system: elsewhere it separates components.
    if (relative_path.find_first_of(std::string_view("\\\0", 2)) != std::string::npos) {
        return fail("restore path escaped project root");
    }
    auto target = security::resolve_under(root, relative_path);
    // A refusal by the path guard is reported with the same text as a backslash, whatever the
    // guard's own error said.
    if (!target) return fail("restore path escaped project root");
    return *target;
}

}  // namespace tarnwick::restore::preview
