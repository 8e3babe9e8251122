/*
 * Picks, for one checkpoint, a short list of files worth restoring, each with a reason code.
 * suggest first opens the catalogue in a scope of its own to read the checkpoint's engine version
 * and parent, answering legacy or parentless checkpoints with a notice and no list; otherwise it
 * builds the full restore preview. rank sorts the preview's entries into four buckets by status,
 * age on disk and size gap, sorts each bucket by path, and takes from the buckets in order until
 * the limit is reached.
 */
#include "restore/suggestions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "checkpoint/diff.hpp"
#include "security/path_guard.hpp"

namespace tarnwick::restore::suggestions {
namespace {

using restore::preview::FileStatus;
using restore::preview::PreviewFile;

// A file modified within the last 1800 seconds counts as recently changed; one whose size differs
// from the checkpoint's by at least 1048576 bytes counts as changed by a lot. The limit is held
// between 3 and 10.
constexpr std::chrono::seconds kRecentWindow{1800};
constexpr std::uint64_t kHighChangeBytes = 1048576;
constexpr std::uint64_t kMinLimit = 3;
constexpr std::uint64_t kMaxLimit = 10;

// The age is taken from the followed stat's modification time; nothing when the path does not
// resolve under the root, stat fails, or the time lies ahead of now.
std::optional<std::chrono::nanoseconds> age_on_disk(const fs::path& root, const std::string& relative_path) {
    // The path comes from the catalogue: only what lies under the root is looked at.
    const auto path = security::resolve_under(root, relative_path);
    if (!path) return std::nullopt;
    const auto st = base::stat_follow(*path);
    if (!st) return std::nullopt;
    const base::UtcInstant now = base::utc_now();
    const base::UtcInstant modified{st->st_mtim.tv_sec, static_cast<std::uint32_t>(st->st_mtim.tv_nsec)};
    if (modified > now) return std::nullopt;
    // The nanosecond part may be negative and is added to the seconds: now 100.2 s and modified
    // 99.9 s give 1 s − 700 ms = 300 ms.
    return std::chrono::seconds(now.seconds - modified.seconds) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(modified.nanos));
}

std::uint64_t size_gap(const PreviewFile& entry) {
    // A file with no current size counts as 0 bytes.
    const std::uint64_t now = entry.current_size.value_or(0);
    // A negative stored size can only come from a damaged row; it counts as nothing.
    const std::uint64_t then = static_cast<std::uint64_t>(std::max<std::int64_t>(entry.backup_size.value_or(0), 0));
    // The gap is taken without unsigned underflow: 1 MiB now against 5 MiB then gives 4 MiB.
    return now > then ? now - then : then - now;
}

}  // namespace

void RestoreSuggestion::write_json(base::JsonWriter& out) const {
    out.begin_object();
    out.key("relative_path").string(relative_path);
    out.key("reason_code").string(reason_code);
    out.end_object();
}

// Each suggestion becomes an object with relative_path and reason_code; the legacy notice is not
// part of it.
std::string RestoreSuggestions::suggestions_json() const {
    base::JsonWriter out;
    out.begin_array();
    for (const auto& suggestion : suggestions) suggestion.write_json(out);
    out.end_array();
    return out.take();
}

RestoreSuggestion item(const PreviewFile& entry, const std::string& reason_code) {
    return RestoreSuggestion{entry.relative_path, reason_code};
}

RestoreSuggestions rank(
    const restore::preview::RestorePreview& preview, std::uint64_t limit,
    const std::function<std::optional<std::chrono::nanoseconds>(const std::string&)>& modified_age) {
    // A limit of 0 becomes 3 and one of 50 becomes 10; the default 5 stays as it is.
    limit = std::clamp(limit, kMinLimit, kMaxLimit);
    // Each reason's index is its bucket's index, which is also its rank.
    static const std::array<std::string, 4> kReasons{"missing_now", "recently_changed", "high_change",
                                                     "changed_on_date"};
    std::array<std::vector<const PreviewFile*>, 4> buckets;
    // Only missing and to-be-replaced entries are candidates; every other status is skipped. A
    // missing file ranks first whatever its age.
    for (const auto& entry : preview.selected_files) {
        if (entry.status == FileStatus::will_restore_missing) {
            buckets[0].push_back(&entry);
        } else if (entry.status == FileStatus::will_replace) {
            // Recency is checked before size: a file modified 10 minutes ago that grew by 5 MiB is
            // "recently_changed".
            const auto age = modified_age(entry.relative_path);
            if (age && *age <= kRecentWindow) {
                buckets[1].push_back(&entry);
            } else if (size_gap(entry) >= kHighChangeBytes) {
                buckets[2].push_back(&entry);
            } else {
                buckets[3].push_back(&entry);
            }
        }
    }
    RestoreSuggestions out;
    for (std::size_t reason = 0; reason < buckets.size(); ++reason) {
        auto& bucket = buckets[reason];
        // Paths are compared as strings; the stable sort keeps equal paths in preview order.
        std::stable_sort(bucket.begin(), bucket.end(), [](const PreviewFile* a, const PreviewFile* b) {
            return a->relative_path < b->relative_path;
        });
        for (const PreviewFile* entry : bucket) {
            // Taking stops at the limit, so later buckets get room only when earlier ones are
            // short: with limit 3 and four missing files, the three first by path are taken and
            // nothing else.
            if (out.suggestions.size() >= limit) return out;
            out.suggestions.push_back(item(*entry, kReasons[reason]));
        }
    }
    return out;
}

Result<RestoreSuggestions> suggest(const fs::path& root, const std::string& checkpoint_id, std::uint64_t limit) {
    {
        auto db = checkpoint::diff::open_db(root);
        if (!db) return fail(db.error());
        auto version = checkpoint::diff::checkpoint_engine_version(*db, checkpoint_id);
        if (!version) return fail(version.error());
        auto parent = checkpoint::diff::checkpoint_parent_id(*db, checkpoint_id);
        if (!parent) return fail(parent.error());
        // A checkpoint that is not in the object store, or has no parent, gets an empty list and
        // the notice.
        if (!checkpoint::diff::is_object_store(*version) || !parent->has_value()) {
            return RestoreSuggestions{{}, std::string(kLegacyNotice)};
        }
    }
    auto preview = restore::preview::preview_full(root, checkpoint_id);
    if (!preview) return fail(preview.error());
    return rank(*preview, limit, [&](const std::string& relative_path) { return age_on_disk(root, relative_path); });
}

}  // namespace tarnwick::restore::suggestions
