/*
 * Decides which checkpoints a retention policy removes and then removes them. The policy row and
 * all checkpoint rows are read newest first. A keep set is built from the latest count, pins,
 * `safe_restore` triggers and the daily, weekly and monthly representatives inside windows
 * measured back from the newest checkpoint. The remaining candidates are ordered with
 * `post_commit` first and oldest first. From them, those past the age cutoff, or needed to bring
 * the stored size under the limit, are selected. `apply_plan` hands that selection to
 * `removal::remove_checkpoints` with pins spared and missing rows failing, then sweeps objects and
 * legacy directories. A sweep failure is only a partial failure, because the removal has already
 * committed.
 */
#include "checkpoint/retention.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "checkpoint/removal.hpp"
#include "db/clean_state.hpp"
#include "db/reclaim.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"

namespace tarnwick::checkpoint::retention {
namespace {

using base::sqlite::Transaction;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 7 * kDay;
// Set as the SQLite busy timeout on each run's connection. A run waits up to 15 s for another
// writer's lock before the step fails as busy.
constexpr int kRetentionBusyTimeoutMs = 15000;

// The old defaults that every opening of the catalogue rewrites (db::migrate_retention_defaults).
constexpr std::uint32_t kOldDefaultMinKeep = db::retention_defaults::kFirstMinKeep;
constexpr std::uint32_t kNewDefaultMinKeep = db::retention_defaults::kMinKeep;
constexpr std::uint64_t kOldDefaultMaxTotalSize = db::retention_defaults::kFirstMaxTotalSizeBytes;
constexpr std::uint64_t kNewDefaultMaxTotalSize = db::retention_defaults::kMaxTotalSizeBytes;

// No checkpoint time lies before 0000-01-01T00:00:00 at the largest offset east of UTC,
// the earliest text a creation time can hold; the clock never reads earlier either.
constexpr std::int64_t kEarliestCheckpointSecond = -62167219200LL - kDay;

// Negative catalogue values read as 0, for example -5 becomes 0. Non-negative values are kept
// unchanged.
std::uint64_t clamp_unsigned(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Negatives are clamped first and the result is then truncated to its low 32 bits. For example,
// 2^32 + 3 becomes 3.
std::uint32_t low_32(std::int64_t value) { return static_cast<std::uint32_t>(clamp_unsigned(value)); }

// On overflow the result sticks at `UINT64_MAX`, so a sum of sizes can never wrap around to a
// small total that would pass the size limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The defaulted `<=>` compares year first and then month, which lets `Month` key the ordered map
// of months in `keep_set`.
struct Month {
    std::int64_t year = 0;
    unsigned month = 0;
    auto operator<=>(const Month&) const = default;
};

// Creates the metadata directory before opening. `propose` and `apply_planned` call this only
// after checking that the catalogue file exists.
Result<Connection> open_for_run(const fs::path& root) {
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    if (auto s = db->exec("PRAGMA busy_timeout = " + std::to_string(kRetentionBusyTimeoutMs)); !s) {
        return fail(s.error());
    }
    return db;
}

// The plan is made without the write lock. `remove_checkpoints` re-reads every planned row once it
// holds the lock.
Result<Proposal> propose_from(Connection& db) {
    auto policy = read_policy(db);
    if (!policy) return fail(policy.error());
    // One reading of the clock stands for every time that does not parse and for the
    // reference of an empty history.
    const UtcInstant now = base::utc_now();
    auto checkpoints = read_checkpoints(db, now);
    if (!checkpoints) return fail(checkpoints.error());
    auto decided = plan(*policy, *checkpoints, now);
    return Proposal{*policy, std::move(*checkpoints), std::move(decided)};
}

}  // namespace

// ---- planning -------------------------------------------------------------------------

bool inside(const Cutoff& cutoff, UtcInstant instant) { return !cutoff || instant >= *cutoff; }

// Returns no cutoff, which `inside` treats as containing every instant, when `count *
// unit_seconds` overflows or the start would fall before the earliest possible checkpoint second.
// For example, a reference of 1,000,000 s with count 3 and unit 86400 gives a start of 1,000,000 -
// 259,200 = 740,800 s, keeping the reference's nanos.
Cutoff window_start(UtcInstant reference, std::uint64_t count, std::int64_t unit_seconds) {
    std::int64_t span = 0;
    if (count > static_cast<std::uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<std::int64_t>(count), unit_seconds, &span)) {
        return std::nullopt;
    }
    std::int64_t start = 0;
    if (__builtin_sub_overflow(reference.seconds, span, &start) || start < kEarliestCheckpointSecond) {
        return std::nullopt;
    }
    return UtcInstant{start, reference.nanos};
}

// The recent window is the daily window capped at 7 days, and the monthly window is the age window
// capped at 365 days. For example, `keep_daily_days` = 30 gives a 7-day recent window and a 30-day
// daily window. A count of 0 puts the start at the reference itself.
Cutoffs cutoffs(const Policy& policy, UtcInstant reference) {
    return Cutoffs{
        .recent = window_start(reference, std::min<std::uint32_t>(policy.keep_daily_days, 7), kDay),
        .daily = window_start(reference, policy.keep_daily_days, kDay),
        .weekly = window_start(reference, policy.keep_weekly_weeks, kWeek),
        .monthly = window_start(reference, std::min<std::uint32_t>(policy.max_age_days, 365), kDay),
        .age = window_start(reference, policy.max_age_days, kDay),
    };
}

// The windows are measured back from the newest checkpoint's creation time, not from the clock.
// The clock reading is used only when the history is empty.
UtcInstant reference_time(const std::vector<RetentionCheckpoint>& newest_first, UtcInstant now) {
    return newest_first.empty() ? now : newest_first.front().created;
}

std::set<std::string> keep_set(const Policy& policy, const std::vector<RetentionCheckpoint>& newest_first,
                               const Cutoffs& cut) {
    std::set<std::string> keep;
    // For example, `keep_latest` 5 and `min_keep` 10 keep the newest 10 checkpoints.
    const std::size_t newest = std::max(policy.keep_latest, policy.min_keep);
    for (std::size_t i = 0; i < newest_first.size() && i < newest; ++i) keep.insert(newest_first[i].checkpoint_id);
    for (const auto& c : newest_first) {
        if (c.pinned || c.trigger == "safe_restore") keep.insert(c.checkpoint_id);
    }

    // Walking newest first, the first checkpoint met in a day, week or month represents
    // it, even when it survives for another reason anyway.
    std::map<std::int64_t, const std::string*> days;
    std::map<base::IsoWeek, const std::string*> weeks;
    std::map<Month, const std::string*> months;
    for (const auto& c : newest_first) {
        // Every checkpoint inside the recent window is kept, not just one representative per day.
        if (inside(cut.recent, c.created)) keep.insert(c.checkpoint_id);
        const std::int64_t day = base::day_number(c.created);
        const base::CivilDate date = base::civil_from_days(day);
        // `try_emplace` leaves an existing key alone, so each day, ISO week and month keeps the
        // first checkpoint met, which is its newest one.
        if (inside(cut.daily, c.created)) days.try_emplace(day, &c.checkpoint_id);
        if (inside(cut.weekly, c.created)) weeks.try_emplace(base::iso_week(date), &c.checkpoint_id);
        if (inside(cut.monthly, c.created)) months.try_emplace(Month{date.year, date.month}, &c.checkpoint_id);
    }
    for (const auto& [_, id] : days) keep.insert(*id);
    for (const auto& [_, id] : weeks) keep.insert(*id);
    for (const auto& [_, id] : months) keep.insert(*id);
    return keep;
}

// Lists the checkpoints that are not kept. The stable sort puts `post_commit` triggers first, then
// older parsed times, then smaller `created_at` text. Complete ties stay in newest-first order.
std::vector<const RetentionCheckpoint*> candidates(const std::vector<RetentionCheckpoint>& newest_first,
                                                   const std::set<std::string>& keep) {
    std::vector<const RetentionCheckpoint*> out;
    for (const auto& c : newest_first) {
        if (!keep.contains(c.checkpoint_id)) out.push_back(&c);
    }
    std::stable_sort(out.begin(), out.end(), [](const RetentionCheckpoint* a, const RetentionCheckpoint* b) {
        const bool a_commit = a->trigger == "post_commit";
        const bool b_commit = b->trigger == "post_commit";
        if (a_commit != b_commit) return a_commit;
        if (a->created != b->created) return a->created < b->created;
        return a->created_at < b->created_at;
    });
    return out;
}

// `remaining` starts as the stored size of every checkpoint, kept ones included. A candidate is
// selected when it is older than the age cutoff, or while `remaining` exceeds a non-zero limit.
// For example, with a limit of 100, a total of 150 and young candidates A(40), B(30), C(20): A is
// selected with 150 > 100 and leaves 110, B is selected with 110 > 100 and leaves 80, and C is
// skipped. A limit of 0 means there is no size rule.
CleanupPlan select(const Policy& policy, const std::vector<RetentionCheckpoint>& newest_first,
                   const std::vector<const RetentionCheckpoint*>& ordered_candidates, const Cutoff& age) {
    std::uint64_t remaining = 0;
    for (const auto& c : newest_first) remaining = saturating_add(remaining, c.stored_size_bytes);

    CleanupPlan plan;
    for (const RetentionCheckpoint* c : ordered_candidates) {
        const bool over_limit = policy.max_total_size_bytes != 0 && remaining > policy.max_total_size_bytes;
        const bool young = inside(age, c->created);
        if (!over_limit && young) continue;
        plan.checkpoint_ids.push_back(c->checkpoint_id);
        plan.rules.push_back(young ? Rule::size_limit : Rule::max_age);
        // `planned_bytes` adds up the total sizes, while `remaining` falls by the stored sizes.
        plan.planned_bytes = saturating_add(plan.planned_bytes, c->total_size_bytes);
        remaining = remaining > c->stored_size_bytes ? remaining - c->stored_size_bytes : 0;
    }
    return plan;
}

CleanupPlan plan(const Policy& policy, const std::vector<RetentionCheckpoint>& newest_first, UtcInstant now) {
    const Cutoffs cut = cutoffs(policy, reference_time(newest_first, now));
    const auto keep = keep_set(policy, newest_first, cut);
    return select(policy, newest_first, candidates(newest_first, keep), cut.age);
}

// ---- catalogue ------------------------------------------------------------------------

Result<Policy> read_policy(Connection& db) {
    // The policy is the single row with id 1. If that row is missing, the read fails rather than
    // falling back to defaults.
    auto stmt = db.prepare(
        "SELECT keep_latest, keep_daily_days, keep_weekly_weeks, max_total_size_bytes, max_age_days, min_keep "
        "FROM retention_policy WHERE id = 1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(base::sqlite::kQueryReturnedNoRows));
    // Each of the six columns is read as a 64-bit integer and clamped below when the `Policy` is
    // built.
    std::int64_t values[6];
    for (int i = 0; i < 6; ++i) {
        auto v = stmt->integer(i);
        if (!v) return fail(v.error());
        values[i] = *v;
    }
    return Policy{
        .keep_latest = low_32(values[0]),
        .keep_daily_days = low_32(values[1]),
        .keep_weekly_weeks = low_32(values[2]),
        .max_total_size_bytes = clamp_unsigned(values[3]),
        .max_age_days = low_32(values[4]),
        .min_keep = low_32(values[5]),
    };
}

Result<std::vector<RetentionCheckpoint>> read_checkpoints(Connection& db, UtcInstant now) {
    auto stmt = db.prepare(
        "SELECT checkpoint_id, created_at, total_size_bytes, stored_size_bytes, pinned, trigger "
        "FROM checkpoints ORDER BY created_at DESC, checkpoint_id DESC");
    if (!stmt) return fail(stmt.error());
    std::vector<RetentionCheckpoint> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        RetentionCheckpoint c;
        std::int64_t total = 0, stored = 0, pinned = 0;
        // Read errors are checked once, after all six columns have been read.
        base::sqlite::RowReader read(*stmt);
        read.text(0, c.checkpoint_id);
        read.text(1, c.created_at);
        read.integer(2, total);
        read.integer(3, stored);
        read.integer(4, pinned);
        read.text(5, c.trigger);
        if (read.error()) return fail(*read.error());
        // A `created_at` that does not parse takes the run's single clock reading.
        c.created = base::parse_rfc3339(c.created_at).value_or(now);
        c.total_size_bytes = clamp_unsigned(total);
        c.stored_size_bytes = clamp_unsigned(stored);
        c.pinned = pinned != 0;
        out.push_back(std::move(c));
    }
    return out;
}

Result<Outcome> apply_plan(const fs::path& root, Connection& db, const CleanupPlan& plan) {
    Outcome outcome;
    if (plan.checkpoint_ids.empty()) return outcome;
    // The set removes duplicate ids. It also means `planned` is passed in id order rather than
    // plan order.
    const std::set<std::string> ids(plan.checkpoint_ids.begin(), plan.checkpoint_ids.end());
    outcome.planned_count = ids.size();
    outcome.planned_bytes = plan.planned_bytes;

    // Every catalogue change of a run in one transaction. A pin set after the plan was made
    // still protects its checkpoint; a planned checkpoint gone since (another run removed it)
    // means the plan no longer describes the catalogue, and nothing is removed.
    const std::vector<std::string> planned(ids.begin(), ids.end());
    auto removed = removal::remove_checkpoints(
        root, db, planned, {.pins = removal::Pins::spared, .missing_row = removal::MissingRow::fails});
    if (!removed) return fail(removed.error());
    // This can be less than `planned_count` when a pin set after the plan spared a checkpoint.
    outcome.pruned_count = removed->ids.size();

    // Files go only now that no catalogue row names them; a run killed from here on leaves
    // at worst unreferenced objects and directories, never a checkpoint without its data.
    if (auto swept = store::prune_unreferenced_detailed(root, db, db::clean_commits())) {
        outcome.reclaimed_bytes = swept->second;
    } else {
        outcome.partial_failure = true;
    }
    for (const auto& dir : removed->legacy_dirs) {
        // Directories that no longer exist are skipped.
        if (!base::stat_follow(dir)) continue;
        if (!store::remove_legacy_checkpoint_dir(root, dir)) outcome.partial_failure = true;
    }
    // Housekeeping, as the space reclaim below: the removals stand whatever they manage.
    (void)store::remove_leftovers(root, db);
    (void)db::reclaim_space(db);
    return outcome;
}

// Rejects sizes too large for the catalogue's signed 64-bit integers. It also rejects the two old
// default values, which opening the catalogue would silently rewrite.
Status storable(const Policy& policy) {
    if (policy.max_total_size_bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail("max_total_size_bytes " + std::to_string(policy.max_total_size_bytes) +
                    " is more than the catalogue can hold (" + std::to_string(INT64_MAX) + ")");
    }
    if (policy.min_keep == kOldDefaultMinKeep) {
        return fail("min_keep " + std::to_string(kOldDefaultMinKeep) +
                    " cannot be stored: the catalogue takes it for an old "
                    "default and turns it into " +
                    std::to_string(kNewDefaultMinKeep) + " when it is next opened");
    }
    if (policy.max_total_size_bytes == kOldDefaultMaxTotalSize) {
        return fail("max_total_size_bytes " + std::to_string(kOldDefaultMaxTotalSize) +
                    " cannot be stored: the catalogue takes it for an old default and turns it into " +
                    std::to_string(kNewDefaultMaxTotalSize) + " when it is next opened");
    }
    return {};
}

Status store_policy(const fs::path& root, const Policy& policy) {
    // Validation runs before the metadata directory or the catalogue is created, so a rejected
    // policy leaves the disk untouched.
    if (auto s = storable(policy); !s) return s;
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    auto tx = Transaction::begin(*db, "BEGIN IMMEDIATE");
    if (!tx) return fail(tx.error());
    // The values are checked above against the defaults the initialization rewrites, so
    // the catalogue stays as clean as it was.
    db::CleanCommit clean(*db);
    auto update = db->prepare(
        "UPDATE retention_policy SET keep_latest = ?, keep_daily_days = ?, keep_weekly_weeks = ?, "
        "max_total_size_bytes = ?, max_age_days = ?, min_keep = ?, updated_at = datetime('now') WHERE id = 1");
    if (!update) return fail(update.error());
    const std::int64_t values[] = {policy.keep_latest,       policy.keep_daily_days,
                                   policy.keep_weekly_weeks, static_cast<std::int64_t>(policy.max_total_size_bytes),
                                   policy.max_age_days,      policy.min_keep};
    for (int i = 0; i < 6; ++i) {
        if (auto b = update->bind_int(i + 1, values[i]); !b) return b;
    }
    if (auto s = update->run(); !s) return s;
    // The initialization always seeds the row; one gone since would leave the policy unset.
    if (db->changes() != 1) return fail(std::string(base::sqlite::kQueryReturnedNoRows));
    clean.before_commit();
    if (auto s = tx->commit(); !s) return s;
    clean.committed();
    return {};
}

// Returns an empty optional when there is no catalogue file, without creating one.
Result<std::optional<Policy>> stored_policy(const fs::path& root) {
    if (!base::stat_follow(db::catalogue_path(root))) return std::optional<Policy>();
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    auto policy = read_policy(*db);
    if (!policy) return fail(policy.error());
    return std::optional<Policy>(*policy);
}

Result<std::optional<Proposal>> propose(const fs::path& root) {
    if (!base::stat_follow(db::catalogue_path(root))) return std::optional<Proposal>();
    auto db = open_for_run(root);
    if (!db) return fail(db.error());
    auto proposal = propose_from(*db);
    if (!proposal) return fail(proposal.error());
    return std::optional<Proposal>(std::move(*proposal));
}

// An empty plan returns before anything on disk is touched. A non-empty plan with no catalogue
// fails the same way as a planned row that has gone missing.
Result<Outcome> apply_planned(const fs::path& root, const CleanupPlan& plan) {
    if (plan.checkpoint_ids.empty()) return Outcome{};
    if (!base::stat_follow(db::catalogue_path(root))) return fail(std::string(base::sqlite::kQueryReturnedNoRows));
    auto db = open_for_run(root);
    if (!db) return fail(db.error());
    return apply_plan(root, *db, plan);
}

// Without a catalogue there is nothing to remove. Otherwise the proposal and the removal share one
// connection.
Result<Outcome> apply(const fs::path& root) {
    if (!base::stat_follow(db::catalogue_path(root))) return Outcome{};
    auto db = open_for_run(root);
    if (!db) return fail(db.error());
    auto proposal = propose_from(*db);
    if (!proposal) return fail(proposal.error());
    return apply_plan(root, *db, proposal->plan);
}

}  // namespace tarnwick::checkpoint::retention
