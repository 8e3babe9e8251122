// The retention run against a real catalogue: reading the policy and the checkpoints,
// and removing a plan in one transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/retention.hpp"
#include "db/schema.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/lock_wait.hpp"
#include "support/test_support.hpp"
#include "support/undeletable.hpp"

namespace tarnwick::checkpoint::retention {
namespace {

using test::CheckpointRow;
using test::TempDir;

// A fixed instant stands in for the clock in read_checkpoints, so creation times that cannot be
// parsed can be compared against a known value.
const UtcInstant kNow = *base::parse_rfc3339("2026-06-15T12:00:00Z");

// Joins the ids, sorted by id, with commas between them, for example "legacy,new,old", so the
// whole set of checkpoints can be compared as one string.
std::string checkpoint_ids(Connection& db) {
    std::string out;
    for (const auto& id : test::column(db, "SELECT checkpoint_id FROM checkpoints ORDER BY checkpoint_id")) {
        out += (out.empty() ? "" : ",") + id;
    }
    return out;
}

// Without a catalogue, apply succeeds and reports nothing planned, pruned or reclaimed, and it
// does not create the catalogue directory.
TEST(RetentionApply, NoCatalogueGivesZerosAndCreatesNothing) {
    TempDir dir;
    const auto outcome = apply(dir.path());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // These unsigned counts sum to zero only when each of them is zero.
    EXPECT_EQ(outcome->pruned_count + outcome->planned_count + outcome->planned_bytes + outcome->reclaimed_bytes, 0u);
    EXPECT_FALSE(outcome->partial_failure);
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));
}

// Each case edits the single policy row and then reads it through read_policy; the last step
// deletes the row to show that reading it with none present fails.
TEST(RetentionApply, PolicyValuesAreClampedAndTruncatedAndNullFails) {
    struct Case {
        const char* update;
        std::string error;  // empty: success with `expected`
        Policy expected;
    };
    // The Policy fields are in this order: keep_latest, keep_daily_days, keep_weekly_weeks,
    // max_total_size_bytes, max_age_days, min_keep. The first case shows the defaults. Negative
    // values read as 0. 4294967301 is 2^32 + 5, so it reads as 5. The low 32 bits of INT64_MAX are
    // all ones, which gives UINT32_MAX. A value that is not an integer fails, and the index in the
    // message is the column's place in that order.
    const Case cases[] = {
        {"", "", Policy{30, 14, 8, 1073741824, 180, 20}},
        {"keep_latest = -5, max_total_size_bytes = -1, min_keep = 0", "", Policy{0, 14, 8, 0, 180, 0}},
        // Only the low 32 bits of the 32-bit fields remain.
        {"keep_daily_days = 4294967301, keep_weekly_weeks = 4294967295, max_age_days = 9223372036854775807", "",
         Policy{30, 5, UINT32_MAX, 1073741824, UINT32_MAX, 20}},
        {"max_total_size_bytes = 9223372036854775807", "", Policy{30, 14, 8, 9223372036854775807ULL, 180, 20}},
        {"keep_latest = NULL", "Invalid column type Null at index: 0, name: keep_latest", {}},
        {"min_keep = 'many'", "Invalid column type Text at index: 5, name: min_keep", {}},
        {"max_age_days = 1.5", "Invalid column type Real at index: 4, name: max_age_days", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = test::open_test_catalogue(dir.path());
        // The update targets the row with id 1, the only policy row a fresh catalogue holds.
        if (*c.update) test::exec(db, std::string("UPDATE retention_policy SET ") + c.update + " WHERE id = 1");
        const auto policy = read_policy(db);
        if (!c.error.empty()) {
            ASSERT_FALSE(policy.has_value()) << c.update;
            EXPECT_EQ(policy.error(), c.error);
            continue;
        }
        ASSERT_TRUE(policy.has_value()) << c.update << ": " << policy.error();
        EXPECT_EQ(policy->keep_latest, c.expected.keep_latest) << c.update;
        EXPECT_EQ(policy->keep_daily_days, c.expected.keep_daily_days) << c.update;
        EXPECT_EQ(policy->keep_weekly_weeks, c.expected.keep_weekly_weeks) << c.update;
        EXPECT_EQ(policy->max_total_size_bytes, c.expected.max_total_size_bytes) << c.update;
        EXPECT_EQ(policy->max_age_days, c.expected.max_age_days) << c.update;
        EXPECT_EQ(policy->min_keep, c.expected.min_keep) << c.update;
    }

    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    test::exec(db, "DELETE FROM retention_policy");
    // Once the row is gone, the read fails instead of falling back to defaults.
    EXPECT_EQ(read_policy(db).error(), "Query returned no rows");
}

// Offsets are turned into UTC and fractions of a second are kept. A creation time that cannot be
// read becomes the run's own time and does not fail the read.
TEST(RetentionApply, CreationTimesAreReadInUtcAndUnparsableOnesAsNow) {
    struct Case {
        const char* created_at;
        const char* utc;  // nullptr: the time of the run
    };
    // A "-02:00" offset puts UTC two hours later, so 23:30 on the 10th becomes 01:30 on the 11th.
    // A "+05:30" offset takes 5 h 30 off. A lowercase t and z are accepted, and so is a space in
    // place of the T. A leap day in a year without one, a time with no zone, a date alone, a word
    // and empty text each read as kNow.
    const Case cases[] = {
        {"2024-03-10T23:30:00.250000Z", "2024-03-10T23:30:00.250000Z"},
        {"2024-03-10T23:30:00-02:00", "2024-03-11T01:30:00.000000Z"},
        {"2024-03-11T00:30:00+05:30", "2024-03-10T19:00:00.000000Z"},
        {"2024-12-31t23:59:59z", "2024-12-31T23:59:59.000000Z"},
        {"2024-02-29 12:00:00+00:00", "2024-02-29T12:00:00.000000Z"},
        {"2023-02-29T12:00:00Z", nullptr},
        {"2024-03-10T23:30:00", nullptr},
        {"2024-03-10", nullptr},
        {"yesterday", nullptr},
        {"", nullptr},
    };
    // Every row goes into one catalogue so that the order of the read can be checked across all of
    // them.
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    int n = 0;
    for (const auto& c : cases) {
        test::insert_checkpoint(db, CheckpointRow{.id = "c" + std::to_string(n++), .created_at = c.created_at});
    }
    const auto read = read_checkpoints(db, kNow);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), std::size(cases));
    for (const auto& c : cases) {
        // Rows are matched by their stored text: created_at keeps that text as it was written,
        // while created holds the parsed instant.
        const auto found = std::find_if(read->begin(), read->end(),
                                        [&](const RetentionCheckpoint& r) { return r.created_at == c.created_at; });
        ASSERT_NE(found, read->end());
        EXPECT_EQ(found->created, c.utc ? *base::parse_rfc3339(c.utc) : kNow) << c.created_at;
    }
    // Newest first by text, whatever the instants say.
    EXPECT_EQ(read->front().created_at, "yesterday");
    // A 'y' sorts after every digit and empty text sorts before everything, so the descending
    // order by text puts these two rows at the ends.
    EXPECT_EQ(read->back().created_at, "");
}

// Pinned is true for any nonzero value, including -1. A negative size reads as 0. Other columns
// come back as they were stored.
TEST(RetentionApply, CheckpointColumnsAreReadAsStored) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    test::insert_checkpoint(db, CheckpointRow{.id = "b",
                                              .created_at = "2024-01-01T00:00:00Z",
                                              .pinned = -1,
                                              .trigger = "post_commit",
                                              .total_size_bytes = -4,
                                              .stored_size_bytes = 7});
    test::insert_checkpoint(db, CheckpointRow{.id = "a",
                                              .created_at = "2024-01-01T00:00:00Z",
                                              .pinned = 0,
                                              .total_size_bytes = 12,
                                              .stored_size_bytes = -1});
    auto read = read_checkpoints(db, kNow);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), 2u);
    // When created_at is equal, "b" is read before "a".
    EXPECT_EQ((*read)[0].checkpoint_id, "b");
    EXPECT_TRUE((*read)[0].pinned);
    EXPECT_EQ((*read)[0].trigger, "post_commit");
    EXPECT_EQ((*read)[0].total_size_bytes, 0u);
    EXPECT_EQ((*read)[0].stored_size_bytes, 7u);
    EXPECT_FALSE((*read)[1].pinned);
    EXPECT_EQ((*read)[1].stored_size_bytes, 0u);
}

// A NULL trigger is an error rather than an empty string, and it stops the whole retention run as
// well as the read.
TEST(RetentionApply, NullTriggerOfAnOlderCatalogueFailsTheRead) {
    // Catalogues whose trigger column was added without NOT NULL can hold a NULL.
    TempDir dir;
    fs::create_directories(dir / ".tarnwick");
    {
        // The raw connection is closed at the end of this scope, before the catalogue is opened
        // the usual way with this nullable trigger column already in place.
        auto raw = db::open_catalogue_uninitialized(dir.path());
        ASSERT_TRUE(raw.has_value());
        test::exec(*raw,
                   "CREATE TABLE checkpoints ( id INTEGER PRIMARY KEY, checkpoint_id TEXT UNIQUE NOT NULL, message "
                   "TEXT NOT NULL, created_at TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, total_size_bytes "
                   "INTEGER NOT NULL DEFAULT 0, file_count INTEGER NOT NULL DEFAULT 0, trigger TEXT )");
    }
    auto db = test::open_test_catalogue(dir.path());
    test::insert_checkpoint(db, CheckpointRow{.id = "a", .created_at = "2024-01-01T00:00:00Z"});
    test::exec(db, "UPDATE checkpoints SET trigger = NULL");
    const auto read = read_checkpoints(db, kNow);
    ASSERT_FALSE(read.has_value());
    // The trigger column is at index 5 in the read.
    EXPECT_EQ(read.error(), "Invalid column type Null at index: 5, name: trigger");
    // apply reports exactly the error that the read gave.
    const auto run = apply(dir.path());
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), read.error());
}

// Two object-store checkpoints sharing one object, plus one legacy checkpoint.
struct History {
    TempDir dir;
    Connection db = test::open_test_catalogue(dir.path());
    std::string shared = test::fake_hash(1), only_old = test::fake_hash(2), only_new = test::fake_hash(3);

    History() {
        test::insert_checkpoint(
            db, CheckpointRow{.id = "new", .created_at = "2024-01-03T00:00:00Z", .total_size_bytes = 30});
        test::insert_checkpoint(
            db, CheckpointRow{.id = "old", .created_at = "2024-01-02T00:00:00Z", .total_size_bytes = 20});
        test::insert_checkpoint(
            db,
            CheckpointRow{
                .id = "legacy", .created_at = "2024-01-01T00:00:00Z", .engine_version = "v1", .total_size_bytes = 10});
        test::insert_object(db, shared, 3);
        test::insert_object(db, only_old, 1);
        test::insert_object(db, only_new, 1);
        test::insert_file(db, "new", "a", shared);
        test::insert_file(db, "new", "b", only_new);
        test::insert_file(db, "old", "a", shared);
        test::insert_file(db, "old", "a-copy", shared);
        test::insert_file(db, "old", "c", only_old);
        test::insert_file(db, "legacy", "a", std::nullopt, ".tarnwick/rust_checkpoints/legacy/files/a");
        test::write_file(dir / ".tarnwick/rust_checkpoints/legacy/files/a", "legacy copy");
    }

    // The reference counts in hash order, each followed by a space.
    std::string refs() {
        std::string out;
        for (const auto& r : test::column(db, "SELECT ref_count FROM cas_objects ORDER BY hash")) out += r + " ";
        return out;
    }
};

// The second field of CleanupPlan is the planned byte count that the outcome reports back. With a
// missing id or an unsafe name anywhere in the plan, nothing is removed: no rows, no counts, no
// legacy file, and no transaction is left open.
TEST(RetentionApply, PlanFailsWholeBeforeAnyChange) {
    struct Case {
        std::vector<std::string> ids;
        const char* error;
    };
    const Case cases[] = {
        {{"old", "legacy", "zzz"}, "Query returned no rows"},
        {{"old", "legacy", "z/.."}, "checkpoint id is not a safe storage directory name"},
    };
    for (const auto& c : cases) {
        History h;
        // The "z/.." row is real, so the second case fails on its name and not on a missing row.
        test::insert_checkpoint(
            h.db, CheckpointRow{.id = "z/..", .created_at = "2023-01-01T00:00:00Z", .engine_version = std::nullopt});
        const auto before = h.refs();
        const auto outcome = apply_plan(h.dir.path(), h.db, CleanupPlan{c.ids, 99});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error);
        // The six rows are 2 for "new", 3 for "old" and 1 for "legacy".
        EXPECT_EQ(checkpoint_ids(h.db), "legacy,new,old,z/..");
        EXPECT_EQ(test::scalar(h.db, "SELECT count(*) FROM checkpoint_files"), "6");
        EXPECT_EQ(h.refs(), before);
        EXPECT_FALSE(h.db.in_transaction());
        EXPECT_TRUE(fs::exists(h.dir / ".tarnwick/rust_checkpoints/legacy/files/a"));
    }
}

TEST(RetentionApply, PlanLowersEachReferenceOnceAndRemovesRowsAndLegacyDirectory) {
    History h;
    // Duplicates collapse; the shared object is named twice by "old".
    const auto outcome = apply_plan(h.dir.path(), h.db, CleanupPlan{{"old", "legacy", "old"}, 50});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // The repeated "old" counts once in both the planned and the pruned counts.
    EXPECT_EQ(outcome->pruned_count, 2u);
    EXPECT_EQ(outcome->planned_count, 2u);
    EXPECT_EQ(outcome->planned_bytes, 50u);
    EXPECT_EQ(checkpoint_ids(h.db), "new");
    EXPECT_EQ(test::column(h.db, "SELECT relative_path FROM checkpoint_files ORDER BY relative_path"),
              (std::vector<std::string>{"a", "b"}));
    // The object only "old" used is swept; the others keep their counts.
    EXPECT_EQ(test::column(h.db, "SELECT hash || ':' || ref_count FROM cas_objects ORDER BY hash"),
              (std::vector<std::string>{h.shared + ":1", h.only_new + ":1"}));
    // The legacy checkpoint's storage directory is deleted from disk along with its rows.
    EXPECT_FALSE(fs::exists(h.dir / ".tarnwick/rust_checkpoints/legacy"));
    EXPECT_FALSE(outcome->partial_failure);
}

TEST(RetentionApply, PinnedCheckpointInAPlanIsLeftWhole) {
    History h;
    // Pinned after the plan was made (or named by any caller): nothing of it may go, or
    // its row would stay behind without files and its objects would be swept.
    test::exec(h.db, "UPDATE checkpoints SET pinned = 1 WHERE checkpoint_id = 'old'");
    const auto outcome = apply_plan(h.dir.path(), h.db, CleanupPlan{{"old", "new"}, 50});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // planned_count counts both ids that were named, while pruned_count counts only the checkpoint
    // that was actually removed.
    EXPECT_EQ(outcome->planned_count, 2u);
    EXPECT_EQ(outcome->pruned_count, 1u);
    EXPECT_EQ(checkpoint_ids(h.db), "legacy,old");
    EXPECT_EQ(test::scalar(h.db, "SELECT count(*) FROM checkpoint_files WHERE checkpoint_id = 'old'"), "3");
    // Removing "new" lowers shared from 3 to 2 and drops only_new to 0, which sweeps it away.
    // Every count that "old" holds stays as it was.
    EXPECT_EQ(test::column(h.db, "SELECT hash || ':' || ref_count FROM cas_objects ORDER BY hash"),
              (std::vector<std::string>{h.shared + ":2", h.only_old + ":1"}));
}

// Objects whose count differs from the number of file rows that name them.
std::string miscounted(Connection& db) {
    return test::scalar(db,
                        "SELECT count(*) FROM cas_objects o WHERE ref_count != "
                        "(SELECT count(*) FROM checkpoint_files f WHERE f.object_hash = o.hash)");
}

// Two connections remove the same checkpoint. The one that waits for the write lock must notice
// that the other got there first, and must not lower the counts again.
TEST(RetentionApply, RacingRunsRemovingOneCheckpointLowerItsReferencesOnce) {
    History h;
    ASSERT_EQ(miscounted(h.db), "0");
    auto racer = db::open_catalogue(h.dir.path());
    ASSERT_TRUE(racer.has_value());
    // The waiter lets the test hold off until the racer is actually blocked on the lock, so the
    // other run's changes land while it waits.
    test::SqliteLockWait racer_waits(*racer);

    // The other run holds the write lock while this one starts on the same plan; it then
    // removes "old" and commits.
    test::exec(h.db, "BEGIN IMMEDIATE");
    // outcome starts as a success, so any failure seen after the join comes from the thread.
    Result<Outcome> outcome = Outcome{};
    std::thread run([&] { outcome = apply_plan(h.dir.path(), *racer, CleanupPlan{{"old"}, 20}); });
    EXPECT_TRUE(racer_waits.wait_until_waiting());
    // This does by hand what removing "old" does: shared goes down by its two rows, only_old by
    // its one row, and then both of its tables lose its rows.
    test::exec(h.db, "UPDATE cas_objects SET ref_count = ref_count - 2 WHERE hash = '" + h.shared + "'");
    test::exec(h.db, "UPDATE cas_objects SET ref_count = ref_count - 1 WHERE hash = '" + h.only_old + "'");
    test::exec(h.db, "DELETE FROM checkpoint_files WHERE checkpoint_id = 'old'");
    test::exec(h.db, "DELETE FROM checkpoints WHERE checkpoint_id = 'old'");
    test::exec(h.db, "COMMIT");
    // The thread is joined before its outcome is read.
    run.join();

    EXPECT_EQ(miscounted(h.db), "0");
    // The count is 3 − 2 = 1. A second lowering by the racer would have left it at −1 and made
    // miscounted report one object.
    EXPECT_EQ(test::scalar(h.db, "SELECT ref_count FROM cas_objects WHERE hash = '" + h.shared + "'"), "1");
    // This run finds its checkpoint gone once it holds the lock.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Query returned no rows");
}

TEST(RetentionApply, DefaultPolicyKeepsTheNewestThirtyOfALargeOldHistory) {
    TempDir dir;
    {
        auto db = test::open_test_catalogue(dir.path());
        const UtcInstant newest = *base::parse_rfc3339("2019-01-01T00:00:00Z");
        // i = 0 is the newest, c100, and each later id is 31 days older.
        for (int i = 0; i < 40; ++i) {
            // A month apart and a GiB each: far over the size limit, mostly past max_age.
            test::insert_checkpoint(
                db, CheckpointRow{.id = "c" + std::to_string(100 + i),
                                  .created_at = base::rfc3339_micros(UtcInstant{newest.seconds - i * 31 * 86400, 0}),
                                  .engine_version = std::nullopt,
                                  .total_size_bytes = 10,
                                  .stored_size_bytes = 1LL << 30});
        }
    }
    const auto outcome = apply(dir.path());
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // 40 − 30 = 10 checkpoints are removed. planned_bytes is 10 × total_size_bytes of 10, not the
    // stored sizes. Nothing is reclaimed because the rows name no objects.
    EXPECT_EQ(outcome->pruned_count, 10u);
    EXPECT_EQ(outcome->planned_count, 10u);
    EXPECT_EQ(outcome->planned_bytes, 100u);
    EXPECT_EQ(outcome->reclaimed_bytes, 0u);
    EXPECT_FALSE(outcome->partial_failure);
    auto db = test::open_test_catalogue(dir.path());
    // Ids grow older as they grow larger, so c100..c129 are the thirty newest.
    EXPECT_EQ(test::scalar(db, "SELECT min(checkpoint_id) || '..' || max(checkpoint_id) FROM checkpoints"),
              "c100..c129");

    // Thirty or fewer: nothing goes.
    const auto again = apply(dir.path());
    ASSERT_TRUE(again.has_value()) << again.error();
    // Once thirty remain, a second run plans nothing.
    EXPECT_EQ(again->planned_count, 0u);
}

TEST(RetentionApply, LegacyDirectoryThatCannotBeRemovedOnlySetsPartialFailure) {
    History h;
    test::insert_checkpoint(h.db, CheckpointRow{.id = "legacy2",
                                                .created_at = "2023-01-01T00:00:00Z",
                                                .engine_version = std::nullopt,
                                                .total_size_bytes = 5});
    test::write_file(h.dir / ".tarnwick/rust_checkpoints/legacy2/files/a", "second copy");
    // Undeletable keeps the file in place while it is in scope; active() reports whether that
    // could be arranged on this system.
    const test::Undeletable stuck(h.dir / ".tarnwick/rust_checkpoints/legacy/files/a");
    if (!stuck.active()) GTEST_SKIP() << "cannot make a file undeletable here";

    // Both rows are removed even though one directory survives. The failure only sets
    // partial_failure and undoes nothing in the catalogue.
    const auto outcome = apply_plan(h.dir.path(), h.db, CleanupPlan{{"legacy", "legacy2"}, 15});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->partial_failure);
    EXPECT_EQ(outcome->pruned_count, 2u);
    EXPECT_EQ(checkpoint_ids(h.db), "new,old");
    // The failure on one directory does not stop the other from being deleted.
    EXPECT_FALSE(fs::exists(h.dir / ".tarnwick/rust_checkpoints/legacy2"));
    EXPECT_TRUE(fs::exists(h.dir / ".tarnwick/rust_checkpoints/legacy/files/a"));
}

// A default CleanupPlan names no ids, so it removes nothing and succeeds.
TEST(RetentionApply, EmptyPlanChangesNothing) {
    History h;
    const auto outcome = apply_plan(h.dir.path(), h.db, CleanupPlan{});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->planned_count, 0u);
    EXPECT_EQ(checkpoint_ids(h.db), "legacy,new,old");
}

}  // namespace
}  // namespace tarnwick::checkpoint::retention

namespace tarnwick::checkpoint::retention {
namespace {

// Every checkpoint id in id order, as a list, so that removals can be subtracted from it.
std::vector<std::string> all_ids(Connection& db) {
    return test::column(db, "SELECT checkpoint_id FROM checkpoints ORDER BY checkpoint_id");
}

// What a preview shows is what a run removes: the proposal comes from the run's own
// reading and planning, and carrying it out (or running the engine's `apply` on the same
// catalogue) removes exactly its checkpoints.
TEST(RetentionApply, ProposalIsExactlyWhatARunRemoves) {
    struct Case {
        const char* name;
        const char* policy;  // SET clause of the policy row
        const char* extra;   // further SQL on the history, or ""
        // Pairs of id and rule, in the order the plan lists them.
        std::vector<std::pair<std::string, Rule>> expected;
    };
    // With max_age_days = 0, everything outside keep_latest is too old, and a pin shields "old".
    // In the size case, max_age_days is set high so that only the size rule applies: stored sizes
    // of 15 + 10 + 5 = 30 exceed 25 until "legacy" goes.
    const Case cases[] = {
        {"defaults keep a short history", "keep_latest = 30", "", {}},
        {"every rule off but the newest",
         "keep_latest = 1, min_keep = 0, keep_daily_days = 0, keep_weekly_weeks = 0, "
         "max_age_days = 0, max_total_size_bytes = 0",
         "",
         {{"legacy", Rule::max_age}, {"old", Rule::max_age}}},
        {"pins are spared",
         "keep_latest = 1, min_keep = 0, keep_daily_days = 0, keep_weekly_weeks = 0, "
         "max_age_days = 0, max_total_size_bytes = 0",
         "UPDATE checkpoints SET pinned = 1 WHERE checkpoint_id = 'old'",
         {{"legacy", Rule::max_age}}},
        {"the size limit takes the oldest until it is met",
         "keep_latest = 0, min_keep = 0, keep_daily_days = 0, "
         "keep_weekly_weeks = 0, max_age_days = 100000, "
         "max_total_size_bytes = 25",
         // Stored sizes 15, 10 and 5: over the limit by 5 until "legacy" goes.
         "UPDATE checkpoints SET stored_size_bytes = total_size_bytes / 2",
         {{"legacy", Rule::size_limit}}},
    };
    for (const auto& c : cases) {
        // Two identical histories: one is previewed and then has its plan carried out, the other
        // is run with apply. Both therefore start from the same rows and policy.
        History shown, engine;
        for (History* h : {&shown, &engine}) {
            test::exec(h->db, std::string("UPDATE retention_policy SET ") + c.policy + " WHERE id = 1");
            if (*c.extra) test::exec(h->db, c.extra);
        }
        const auto before = all_ids(shown.db);
        // The result holds an optional that is empty only when there is no catalogue.
        const auto proposal = propose(shown.dir.path());
        ASSERT_TRUE(proposal.has_value()) << c.name << ": " << proposal.error();
        ASSERT_TRUE(proposal->has_value()) << c.name;
        const auto& plan = (*proposal)->plan;
        // The rules run parallel to checkpoint_ids, one rule for each planned id.
        ASSERT_EQ(plan.rules.size(), plan.checkpoint_ids.size()) << c.name;
        std::vector<std::pair<std::string, Rule>> got;
        for (std::size_t i = 0; i < plan.checkpoint_ids.size(); ++i)
            got.emplace_back(plan.checkpoint_ids[i], plan.rules[i]);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(all_ids(shown.db), before) << c.name << ": a proposal removes nothing";
        // The proposal carries every checkpoint that was read, not only the planned ones.
        EXPECT_EQ((*proposal)->checkpoints.size(), before.size()) << c.name;

        std::vector<std::string> left = before;
        // Each expected id is taken out of the list of ids from before, leaving the others in id
        // order.
        for (const auto& [id, _] : c.expected) left.erase(std::find(left.begin(), left.end(), id));
        const auto carried = apply_planned(shown.dir.path(), plan);
        ASSERT_TRUE(carried.has_value()) << c.name << ": " << carried.error();
        EXPECT_EQ(carried->pruned_count, c.expected.size()) << c.name;
        EXPECT_EQ(all_ids(shown.db), left) << c.name;
        // apply plans again on its own and must reach the same removals as the preview.
        const auto applied = apply(engine.dir.path());
        ASSERT_TRUE(applied.has_value()) << c.name << ": " << applied.error();
        EXPECT_EQ(applied->pruned_count, c.expected.size()) << c.name;
        EXPECT_EQ(all_ids(engine.db), left) << c.name;
    }
}

TEST(RetentionApply, ProposalWithoutACatalogueIsNothingAndCreatesNothing) {
    TempDir dir;
    const auto proposal = propose(dir.path());
    ASSERT_TRUE(proposal.has_value()) << proposal.error();
    EXPECT_FALSE(proposal->has_value());
    // stored_policy also gives an empty optional when there is no catalogue, rather than the
    // defaults.
    const auto policy = stored_policy(dir.path());
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_FALSE(policy->has_value());
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));
}

// Compares the six policy fields one by one.
bool same(const Policy& a, const Policy& b) {
    return a.keep_latest == b.keep_latest && a.keep_daily_days == b.keep_daily_days &&
           a.keep_weekly_weeks == b.keep_weekly_weeks && a.max_total_size_bytes == b.max_total_size_bytes &&
           a.max_age_days == b.max_age_days && a.min_keep == b.min_keep;
}

// A stored policy reads back as it was stored, after any number of openings; values the
// catalogue would not give back are refused and leave the stored policy alone.
TEST(RetentionPolicyStore, RoundTripsAndRefusesWhatWouldNotStay) {
    struct Case {
        Policy policy;
        const char* error;  // "" when it is stored
    };
    // The first four cases store and read back, including the largest values each field can hold.
    // min_keep 10 and max_total_size_bytes 2147483648 are refused because opening the catalogue
    // would rewrite them. INT64_MAX + 1 does not fit the column at all.
    const Case cases[] = {
        {Policy{0, 0, 0, 0, 0, 0}, ""},
        {Policy{50, 30, 12, 5368709120ULL, 365, 11}, ""},
        {Policy{UINT32_MAX, UINT32_MAX, UINT32_MAX, static_cast<std::uint64_t>(INT64_MAX), UINT32_MAX, UINT32_MAX}, ""},
        {Policy{30, 14, 8, 2147483647ULL, 180, 9}, ""},
        {Policy{30, 14, 8, 1073741824, 180, 10},
         "min_keep 10 cannot be stored: the catalogue takes it for an old default and turns it into 20 when it is "
         "next opened"},
        {Policy{30, 14, 8, 2147483648ULL, 180, 20},
         "max_total_size_bytes 2147483648 cannot be stored: the catalogue takes it for an old default and turns it "
         "into 1073741824 when it is next opened"},
        {Policy{30, 14, 8, static_cast<std::uint64_t>(INT64_MAX) + 1, 180, 20},
         "max_total_size_bytes 9223372036854775808 is more than the catalogue can hold (9223372036854775807)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto stored = store_policy(dir.path(), c.policy);
        if (*c.error) {
            ASSERT_FALSE(stored.has_value());
            EXPECT_EQ(stored.error(), c.error);
            // A refused policy does not create a catalogue.
            EXPECT_FALSE(fs::exists(dir / ".tarnwick")) << c.error;
            continue;
        }
        ASSERT_TRUE(stored.has_value()) << stored.error();
        // The read is repeated so that a value the catalogue changes when it is opened would show
        // up on a later reading.
        for (int opening = 0; opening < 2; ++opening) {
            const auto read = stored_policy(dir.path());
            ASSERT_TRUE(read.has_value() && read->has_value());
            EXPECT_TRUE(same(**read, c.policy)) << c.policy.min_keep << " " << c.policy.max_total_size_bytes;
        }
        // The engine's run reads the same row.
        auto db = test::open_test_catalogue(dir.path());
        // The engine's read_policy, on its own connection, must see the same six values that
        // stored_policy returned.
        const auto engine = read_policy(db);
        ASSERT_TRUE(engine.has_value()) << engine.error();
        EXPECT_TRUE(same(*engine, c.policy));
    }
}

}  // namespace
}  // namespace tarnwick::checkpoint::retention
