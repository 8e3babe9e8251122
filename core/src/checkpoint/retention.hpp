// The retention policy: decides from the policy row of the catalogue which checkpoints are
// no longer needed and removes them. The planning (keep set, calendar representatives,
// cutoffs, candidates, selection) is pure and works on plain records; `apply_plan` does the
// removal: every catalogue change of a run in one transaction, then the object sweep and
// the removal of legacy directories, which follow the commit and never undo it. A run
// killed at any instant leaves every remaining checkpoint whole: references are lowered
// and rows deleted atomically, and files go only after the catalogue no longer names them.
// Pinned checkpoints are never touched, even when a plan names one. A plan can also be
// made without carrying it out (`propose`), to be shown before `apply_planned` removes it. After a removal the
// catalogue gives back the space the removed rows held when that is a large share of it
// (`db::reclaim_space`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint::retention {

namespace fs = std::filesystem;
using base::UtcInstant;
using base::sqlite::Connection;

// A new catalogue's policy by default (db/schema.hpp).
struct Policy {
    std::uint32_t keep_latest = db::retention_defaults::kKeepLatest;
    std::uint32_t keep_daily_days = db::retention_defaults::kKeepDailyDays;
    std::uint32_t keep_weekly_weeks = db::retention_defaults::kKeepWeeklyWeeks;
    std::uint64_t max_total_size_bytes = db::retention_defaults::kMaxTotalSizeBytes;  // 0: no limit
    std::uint32_t max_age_days = db::retention_defaults::kMaxAgeDays;
    std::uint32_t min_keep = db::retention_defaults::kMinKeep;
};

struct RetentionCheckpoint {
    std::string checkpoint_id;
    std::string created_at;
    UtcInstant created;  // created_at in UTC, or the time of the run when it does not parse
    std::uint64_t total_size_bytes = 0;
    std::uint64_t stored_size_bytes = 0;
    bool pinned = false;
    std::string trigger;
};

// Why a checkpoint is in a plan. Only checkpoints that no keeping rule holds are ever
// selected; of those, one older than the age cutoff goes for its age (whatever the size),
// a younger one only because the history is over the size limit.
enum class Rule { max_age, size_limit };

struct CleanupPlan {
    std::vector<std::string> checkpoint_ids;  // in the order selected
    std::uint64_t planned_bytes = 0;          // sum of their total_size_bytes
    std::vector<Rule> rules;                  // the rule that selected each id, in the same order
};

struct Outcome {
    std::uint64_t pruned_count = 0;
    std::uint64_t planned_count = 0;
    std::uint64_t planned_bytes = 0;
    std::uint64_t reclaimed_bytes = 0;
    bool partial_failure = false;
};

// ---- planning (pure) ------------------------------------------------------------------

// The earliest instant still inside a window. Nothing means the window reaches back past
// every time a checkpoint can carry, so every checkpoint is inside it.
using Cutoff = std::optional<UtcInstant>;

struct Cutoffs {
    Cutoff recent;   // min(keep_daily_days, 7) days: every checkpoint kept
    Cutoff daily;    // keep_daily_days days: one per UTC calendar day
    Cutoff weekly;   // keep_weekly_weeks weeks: one per ISO week
    Cutoff monthly;  // min(max_age_days, 365) days: one per calendar month
    Cutoff age;      // max_age_days days: older candidates are removed
};

bool inside(const Cutoff& cutoff, UtcInstant instant);

// `reference` minus count * unit_seconds, or nothing when that leaves the range of
// instants a checkpoint time can express.
Cutoff window_start(UtcInstant reference, std::uint64_t count, std::int64_t unit_seconds);

Cutoffs cutoffs(const Policy& policy, UtcInstant reference);

// The newest checkpoint's time (the list is newest first), or `now` for an empty list.
UtcInstant reference_time(const std::vector<RetentionCheckpoint>& newest_first, UtcInstant now);

// Ids that must survive: the newest max(keep_latest, min_keep), pinned ones, those taken
// to protect a restore, everything in the recent window and the first checkpoint (in list
// order) of every day, ISO week and month inside its window.
std::set<std::string> keep_set(const Policy& policy, const std::vector<RetentionCheckpoint>& newest_first,
                               const Cutoffs& cut);

// Everything outside the keep set: "post_commit" first, then oldest first.
std::vector<const RetentionCheckpoint*> candidates(const std::vector<RetentionCheckpoint>& newest_first,
                                                   const std::set<std::string>& keep);

// One pass over the candidates: over the size limit anything goes, otherwise only what
// is older than the age cutoff.
CleanupPlan select(const Policy& policy, const std::vector<RetentionCheckpoint>& newest_first,
                   const std::vector<const RetentionCheckpoint*>& ordered_candidates, const Cutoff& age);

// The whole decision for a list ordered newest first by created_at text.
CleanupPlan plan(const Policy& policy, const std::vector<RetentionCheckpoint>& newest_first, UtcInstant now);

// ---- catalogue ------------------------------------------------------------------------

Result<Policy> read_policy(Connection& db);

// Whether `policy` can be stored so that every later reading gives it back. The row is read
// as signed 64-bit integers, so the size limit must not exceed INT64_MAX; and every opening
// of the catalogue rewrites two old defaults (min_keep 10 to 20, a size limit of exactly
// 2 GiB to 1 GiB), so those two values would not stay. The failure names the value.
Status storable(const Policy& policy);

// Replaces the stored policy (the row id 1) after checking it with `storable`; creates the
// catalogue when there is none.
Status store_policy(const fs::path& root, const Policy& policy);

// The stored policy, or nothing when the project has no catalogue (nothing is created).
Result<std::optional<Policy>> stored_policy(const fs::path& root);

// Newest first by created_at text, then checkpoint_id; `now` stands in for times that do
// not parse.
Result<std::vector<RetentionCheckpoint>> read_checkpoints(Connection& db, UtcInstant now);

// Removes the planned checkpoints (pinned ones excepted) in one transaction, then sweeps
// the object store and removes their legacy directories; failures after the commit only
// set partial_failure.
Result<Outcome> apply_plan(const fs::path& root, Connection& db, const CleanupPlan& plan);

// What a run would decide now: the policy and the checkpoints as read, and the plan made
// from them, by the same reading and planning as `apply`. Removes nothing. No catalogue:
// nothing (and nothing is created).
struct Proposal {
    Policy policy;
    std::vector<RetentionCheckpoint> checkpoints;  // newest first
    CleanupPlan plan;
};
Result<std::optional<Proposal>> propose(const fs::path& root);

// Opens the catalogue as `apply` does and removes what `plan` names (a plan shown to
// someone earlier is carried out as shown: pinned ones still excepted, nothing added).
Result<Outcome> apply_planned(const fs::path& root, const CleanupPlan& plan);

// Reads the policy and the checkpoints, plans and applies. No catalogue: all zeros.
Result<Outcome> apply(const fs::path& root);

}  // namespace tarnwick::checkpoint::retention
