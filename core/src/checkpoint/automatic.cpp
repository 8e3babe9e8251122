/*
 * Takes one automatic checkpoint. It measures which paths differ between a fresh snapshot and the
 * newest checkpoint's files, and stops early when nothing differs. Otherwise it creates a
 * checkpoint with trigger "auto" and a message naming those paths, records the last match, and
 * then applies retention. Only the measuring runs on the catalogue connection opened here; it is
 * closed before creation opens its own.
 */
#include "checkpoint/automatic.hpp"

#include <algorithm>
#include <utility>

#include "checkpoint/file_mode.hpp"
#include "checkpoint/last_match.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint::automatic {

std::string message_for(const std::vector<std::string>& changed) {
    std::string out =
        "auto: " + std::to_string(changed.size()) + (changed.size() == 1 ? " file" : " files") + " changed: ";
    // The loop stops at whichever bound comes first. With five changed paths a, b, c, d, e the
    // result is "auto: 5 files changed: a, b, c, ...".
    for (std::size_t i = 0; i < changed.size() && i < kNamedInMessage; ++i) {
        if (i > 0) out += ", ";
        out += changed[i];
    }
    if (changed.size() > kNamedInMessage) out += ", ...";
    return out;
}

std::vector<std::string> changed_paths(const snapshot::Snapshot& snapshot,
                                       const std::optional<create::LatestSnapshot>& base) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // Still being written: named once it settles, when the watcher hears it again.
        if (snapshot.entry(i).unsettled != snapshot::Unsettled::no) continue;
        const std::string path(snapshot.relative_path(i));
        // With no base checkpoint, every settled path counts as changed.
        if (!base) {
            out.push_back(path);
            continue;
        }
        const auto found = base->files.find(path);
        // A negative stored size counts as a change rather than being cast to a huge unsigned
        // value.
        if (found == base->files.end() || found->second.size < 0 ||
            static_cast<std::uint64_t>(found->second.size) != snapshot.file_size(i) ||
            found->second.hash != snapshot.hash_hex(i) ||
            file_mode::changed(found->second.file_mode, file_mode::of_st_mode(snapshot.mode(i)))) {
            out.push_back(path);
        }
    }
    if (base) {
        // The snapshot is sorted by relative path, so a removed file is one it cannot find.
        auto held = [&snapshot](const std::string& path) {
            std::size_t lo = 0, hi = snapshot.size();
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (snapshot.relative_path(mid) < path) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            return lo < snapshot.size() && snapshot.relative_path(lo) == path;
        };
        // Base paths the snapshot no longer holds are appended out of order, so the sort below
        // restores ascending order and unique drops any repeated path.
        for (const auto& [path, file] : base->files) {
            if (!held(path)) out.push_back(path);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<AutoOutcome> take(const std::filesystem::path& root) {
    AutoOutcome outcome;
    {
        auto db = db::open_catalogue(root);
        if (!db) return fail(db.error());
        auto base = create::latest_snapshot(*db);
        if (!base) return fail(base.error());
        // Through the live tree when the root is watched: the creation's own snapshot
        // right after it then costs only what changed in between.
        auto now = snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .settle = true});
        if (!now) return fail(now.error());
        outcome.changed = changed_paths(*now, *base);
        if (outcome.changed.empty()) return outcome;
    }
    outcome.message = message_for(outcome.changed);
    create::CheckpointCreateMetadata metadata;
    metadata.trigger = std::string(kTrigger);
    auto created = create::create_with_metadata(root, outcome.message, metadata);
    if (!created) return fail(created.error());
    outcome.warnings = std::move(created->warnings);
    // The tree may match the base again by the time of creation. Then only the base's match is
    // recorded, and `created` stays empty even though `changed` and `message` are filled.
    if (created->unchanged()) {
        if (created->base_id) (void)last_match::record(root, *created->base_id, last_match::Event::unchanged);
        return outcome;
    }
    outcome.created = std::move(*created->created);
    (void)last_match::record(root, outcome.created->checkpoint_id, last_match::Event::created);
    // A retention failure lands in `retention_error`; the checkpoint just written stays.
    auto kept = retention::apply(root);
    if (kept) {
        outcome.retention = *kept;
    } else {
        outcome.retention_error = kept.error();
    }
    return outcome;
}

}  // namespace tarnwick::checkpoint::automatic
