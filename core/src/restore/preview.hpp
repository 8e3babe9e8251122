// Restore preview: what a restore would do to each file, told before anything is written.
// The full preview describes the full restore (everything the checkpoint holds or the
// tree holds, the metadata directory `.tarnwick/` left out just as the restore leaves it
// alone); the selected preview describes the selective restore of chosen paths. Both
// compare catalogue rows with a fresh snapshot (taken with the stat cache) by hash text,
// size and executable bit (a row without a mode never differs by it), read no stored content and write nothing beyond what opening the catalogue
// and refreshing the stat cache write. Also home of the
// checkpoint context and the target-path rule that the selective restore shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/progress.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/diff.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::restore::preview {

namespace fs = std::filesystem;

struct CheckpointContext {
    base::sqlite::Connection db;
    checkpoint::diff::StoredFiles files;
    bool object_store = false;  // engine version exactly "rust-v2"
};

struct CurrentFile {
    std::string hash;
    std::uint64_t size = 0;
    std::optional<std::int64_t> file_mode;  // as checkpoints record it (checkpoint/file_mode.hpp)
};

// The tree's current files by relative path, in byte order.
using CurrentMap = std::map<std::string, CurrentFile>;

enum class FileStatus { unchanged, will_replace, will_restore_missing, will_delete };

const char* status_text(FileStatus status);

struct PreviewFile {
    std::string relative_path;
    FileStatus status = FileStatus::unchanged;
    std::optional<std::uint64_t> current_size;
    std::optional<std::int64_t> backup_size;  // as stored in the checkpoint
    // Both set when the executable bit differs (for people; the answer leaves them out).
    std::optional<std::int64_t> current_mode;
    std::optional<std::int64_t> backup_mode;
};

struct PreviewSummary {
    std::uint64_t replace_count = 0;
    std::uint64_t restore_missing_count = 0;
    std::uint64_t delete_count = 0;
    std::uint64_t unchanged_count = 0;
};

// A row of the preview that the restore would refuse, and what it would say.
struct RefusedFile {
    std::string relative_path;
    std::string reason;
};

struct RestorePreview {
    std::string checkpoint_id;
    std::vector<PreviewFile> selected_files;
    PreviewSummary summary;
    // Rows below a folder that checkpoints leave out: the restore refuses them before it
    // changes anything. Written as "refused" only when there are any, so a preview without
    // them reads as it always did.
    std::vector<RefusedFile> refused;

    void write_json(base::JsonWriter& out) const;
    std::string to_json() const;
};

inline constexpr const char* kSelectedMissing = "selected file missing from checkpoint";

Result<CheckpointContext> checkpoint_context(const fs::path& root, const std::string& checkpoint_id);
// `progress` hears of the snapshot's hashing.
Result<CurrentMap> current_map(const fs::path& root, base::Progress* progress = nullptr);

Result<RestorePreview> preview_full(const fs::path& root, const std::string& checkpoint_id,
                                    base::Progress* progress = nullptr);
Result<RestorePreview> preview_selected(const fs::path& root, const std::string& checkpoint_id,
                                        const std::vector<std::string>& relative_paths,
                                        base::Progress* progress = nullptr);

// Without a selection every path of either side is visited; with one, only the selected
// paths that the checkpoint holds. Rows that `rules` leave out are listed as refused (the
// built-in rules alone when none are given, as for a project without an ignore file).
RestorePreview preview_from_maps(const std::string& checkpoint_id, const checkpoint::diff::StoredFiles& files,
                                 const CurrentMap& current, const std::set<std::string>* selection,
                                 const snapshot::Rules& rules = snapshot::Rules());

// The target of a selected path: refused with "restore path escaped project root" when it
// holds a backslash or a NUL, or when the path guard refuses it.
Result<fs::path> target_path(const fs::path& root, const std::string& relative_path);

}  // namespace tarnwick::restore::preview
