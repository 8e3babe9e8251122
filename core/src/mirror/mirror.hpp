// Subsystem mirror/: a second copy of every checkpoint outside the project, so that
// `git clean -fdx`, `rm -rf` of the project or a dead disk does not take the history with
// it. Owns the mirror setting (`.tarnwick/mirror.conf`: the target, and for a remote one
// the key and host-key files, never a secret), the push state (`.tarnwick/mirror_state`:
// which checkpoints the mirror was last seen to hold, the last failure), the mirror's
// layout (objects, per-checkpoint manifests; docs/formats.md) and the recovery of a lost
// `.tarnwick/` from it. May call: checkpoint (nothing but the catalogue rows it reads
// directly), store, db and base. Threads: every call runs on the caller's thread with its
// own catalogue connection and target, except that a push with many objects to send hands
// them to a few threads of its own, each with its own connection from `Target::another`,
// and joins them before it returns (progress is reported under a lock, from any of them);
// pushes of one project in several processes are serialized by `.tarnwick/mirror.lock`.
//
// A push sends the objects a checkpoint has and its mirrored parent lacks (after asking the
// mirror whether it holds them already; many of them over several connections side by
// side, each sending a batch at a time), then, once all of them have landed, the
// checkpoint's manifest: each file through a temporary name and one rename, objects first
// and the manifest last, so a push cut off anywhere leaves a mirror whose every manifest
// names objects it holds, with at worst objects no manifest names yet. A mirror is never
// pruned here: a checkpoint removed from the project stays on the mirror.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "mirror/target.hpp"

namespace tarnwick::mirror {

namespace fs = std::filesystem;

// ---- setting and state ----------------------------------------------------------------

// `$XDG_DATA_HOME/tarnwick/mirrors/<project folder name>-<8 hex of its path's hash>`
// (`~/.local/share` when XDG_DATA_HOME is unset or not absolute).
Result<fs::path> default_target(const fs::path& root);

Result<std::optional<TargetSpec>> read_setting(const fs::path& root);
Status write_setting(const fs::path& root, const TargetSpec& given);
// Removes the setting and the push state; the mirror's content stays where it is.
Status remove_setting(const fs::path& root);

struct PushState {
    std::string target;                  // the target this state is about
    std::vector<std::string> on_mirror;  // checkpoint ids the mirror held at the last push
    std::optional<std::string> failed_at;
    std::optional<std::string> error;  // the last push's failure, until one succeeds
};
Result<std::optional<PushState>> read_state(const fs::path& root);
Status write_state(const fs::path& root, const PushState& state);

// Checkpoints of the project the mirror does not hold, oldest first, as far as the last
// push saw; all of them when no push of this target has run yet.
struct Backlog {
    std::vector<std::string> waiting;
    std::optional<std::string> error;
    std::optional<std::string> failed_at;
};
Result<Backlog> backlog(const fs::path& root, const TargetSpec& given);

// ---- push -----------------------------------------------------------------------------

struct PushResult {
    std::vector<std::string> pushed;  // checkpoint ids, oldest first
    std::uint64_t objects_sent = 0;
    std::uint64_t bytes_sent = 0;
};

// Sends every checkpoint the target lacks. A failure leaves the mirror consistent; the
// state records what is on it and the failure's text.
Result<PushResult> push(const fs::path& root, Target& target, base::Progress* progress = nullptr);

// What the command line, `watch`, the post-commit hook and the daemon call after each
// checkpoint they take: nothing when no mirror is set, else a push of the backlog. Never
// fails: a mirror that cannot be reached leaves its backlog for the next push.
struct AfterCheckpoint {
    bool mirror_set = false;
    std::string target;
    std::optional<PushResult> pushed;
    std::optional<std::string> failure;
    std::size_t waiting = 0;  // checkpoints still not on the mirror after a failure
};
AfterCheckpoint push_after_checkpoint(const fs::path& root, base::Progress* progress = nullptr) noexcept;

// ---- recovery -------------------------------------------------------------------------

struct RecoverReport {
    std::vector<std::string> checkpoints;                            // recovered, oldest first
    std::vector<std::pair<std::string, std::string>> bad_manifests;  // mirror file, why
    std::vector<std::pair<std::string, std::string>> bad_objects;    // object hash, why
    // Checkpoints recovered without the content of some of their files: id, those paths.
    std::vector<std::pair<std::string, std::vector<std::string>>> incomplete;
    std::optional<fs::path> damaged_kept_at;  // where the damaged `.tarnwick/` was put aside
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
};

// Whether `.tarnwick/` holds a catalogue that opens, passes SQLite's quick check and lists
// at least one checkpoint: recovery refuses to replace such a one.
Result<bool> metadata_healthy(const fs::path& root);

// Rebuilds `.tarnwick/` from the mirror in a folder of its own beside it and puts it in
// place in the end, so a recovery cut off leaves no half-built catalogue behind. Every
// object is checked against its hash; one that fails is reported and left out, and the
// checkpoints that use it say which files lack their content. A damaged `.tarnwick/` is
// kept inside the new one as `recovery/damaged-<time>/`. The target becomes the project's mirror.
Result<RecoverReport> recover(const fs::path& root, Target& target, const TargetSpec& given,
                              base::Progress* progress = nullptr);

// Names inside a mirror.
inline constexpr std::string_view kMarkerName = "tarnwick-mirror";
inline constexpr std::string_view kMarkerText = "tarnwick mirror 1\n";
std::string object_name(std::string_view hash);
std::string manifest_name(std::string_view checkpoint_id);

}  // namespace tarnwick::mirror
