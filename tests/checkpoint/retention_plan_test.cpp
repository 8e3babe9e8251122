// The retention decision on plain records: which checkpoints the policy keeps, which it
// removes, and in what order.
#include "checkpoint/retention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

namespace tarnwick::checkpoint::retention {
namespace {

const UtcInstant kNow = *base::parse_rfc3339("2026-06-15T12:00:00Z");

// Policy whose every rule is switched off: only checkpoints at the reference instant survive
// (they are inside a zero-length recent window), everything older is past the age cutoff.
Policy bare() { return Policy{0, 0, 0, 0, 0, 0}; }

struct Row {
    std::string created_at;
    std::uint64_t stored = 0;
    std::string trigger = "manual";
    bool pinned = false;
    std::string id = {};
};

// Records as the catalogue read would give them: newest first by created_at text, then id.
std::vector<RetentionCheckpoint> history(const std::vector<Row>& rows) {
    std::vector<RetentionCheckpoint> out;
    for (const auto& s : rows) {
        RetentionCheckpoint c;
        c.checkpoint_id = s.id.empty() ? s.created_at : s.id;
        c.created_at = s.created_at;
        c.created = base::parse_rfc3339(s.created_at).value_or(kNow);
        c.stored_size_bytes = s.stored;
        c.total_size_bytes = s.stored * 10;
        c.trigger = s.trigger;
        c.pinned = s.pinned;
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.checkpoint_id > b.checkpoint_id;
    });
    return out;
}

std::set<std::string> survivors(const Policy& policy, const std::vector<RetentionCheckpoint>& list) {
    std::set<std::string> out;
    for (const auto& c : list) out.insert(c.checkpoint_id);
    for (const auto& id : plan(policy, list, kNow).checkpoint_ids) out.erase(id);
    return out;
}

TEST(RetentionPlan, NewestCountPinnedAndSafeRestoreSurviveAnyAgeAndSize) {
    Policy policy = bare();
    policy.keep_latest = 2;
    policy.min_keep = 3;
    policy.max_total_size_bytes = 1;  // over the limit throughout: every candidate goes
    const auto list = history({
        {"2024-05-05T00:00:00Z", 100},
        {"2024-05-04T00:00:00Z", 100},
        {"2024-05-03T00:00:00Z", 100},
        {"2024-05-02T00:00:00Z", 100},
        {"2001-01-01T00:00:00Z", 100, "manual", true},
        {"2001-01-02T00:00:00Z", 100, "safe_restore"},
        {"2001-01-03T00:00:00Z", 100, "Safe_Restore"},
        {"2001-01-04T00:00:00Z", 100, "post_commit"},
    });
    EXPECT_EQ(survivors(policy, list),
              (std::set<std::string>{"2024-05-05T00:00:00Z", "2024-05-04T00:00:00Z", "2024-05-03T00:00:00Z",
                                     "2001-01-01T00:00:00Z", "2001-01-02T00:00:00Z"}));

    policy.keep_latest = 5;  // the larger of the two counts wins
    EXPECT_TRUE(survivors(policy, list).contains("2024-05-02T00:00:00Z"));
}

TEST(RetentionPlan, DefaultPolicyKeepsThirtyNewestHoweverOldAndLarge) {
    // One checkpoint every 31 days, each a whole GiB: far over the limit and mostly too old.
    const UtcInstant newest = *base::parse_rfc3339("2019-01-01T00:00:00Z");
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(
            {base::rfc3339_micros(UtcInstant{newest.seconds - i * 31 * 86400, 0}), 1ULL << 30, "post_commit"});
    }
    const auto list = history(rows);
    const auto kept = survivors(Policy{}, list);
    EXPECT_EQ(kept.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(kept.contains(list[i].checkpoint_id)) << i;
    EXPECT_TRUE(
        plan(Policy{}, history(std::vector<Row>(rows.begin(), rows.begin() + 30)), kNow).checkpoint_ids.empty());
}

TEST(RetentionPlan, DailyRuleKeepsTheFirstOfEachUtcDayOutsideTheRecentWindow) {
    Policy policy = bare();
    policy.keep_daily_days = 14;  // recent window capped at 7 days
    const auto list = history({
        {"2024-03-20T12:00:00Z", 0, "manual", false, "reference"},
        {"2024-03-15T09:00:00Z", 0, "manual", false, "recent-a"},
        {"2024-03-15T08:00:00Z", 0, "manual", false, "recent-b"},
        // Outside the recent window. By UTC day: X and Y fall on March 11, Z on March 10.
        {"2024-03-11T05:00:00Z", 0, "manual", false, "X"},
        {"2024-03-10T23:30:00-02:00", 0, "manual", false, "Y"},
        {"2024-03-11T00:30:00+02:00", 0, "manual", false, "Z"},
        // March 6 12:00 is the daily cutoff.
        {"2024-03-06T12:00:00Z", 0, "manual", false, "at-cutoff"},
        {"2024-03-06T11:59:59.999999Z", 0, "manual", false, "before-cutoff"},
    });
    EXPECT_EQ(survivors(policy, list),
              (std::set<std::string>{"reference", "recent-a", "recent-b", "X", "Z", "at-cutoff"}));
}

TEST(RetentionPlan, RecentWindowFollowsShortDailyWindows) {
    Policy policy = bare();
    policy.keep_daily_days = 3;
    const auto list = history({
        {"2024-03-20T12:00:00Z"},
        {"2024-03-18T10:00:00Z"},
        {"2024-03-18T09:00:00Z"},
        {"2024-03-17T12:00:00Z"},
        {"2024-03-17T11:00:00Z"},
    });
    EXPECT_EQ(survivors(policy, list), (std::set<std::string>{"2024-03-20T12:00:00Z", "2024-03-18T10:00:00Z",
                                                              "2024-03-18T09:00:00Z", "2024-03-17T12:00:00Z"}));
}

TEST(RetentionPlan, WeeklyRuleUsesIsoYearAndWeekAcrossNewYear) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        // 2021-01-03 (Sunday) and 2020-12-28 (Monday) are both 2020-W53; 2021-01-04 starts
        // 2021-W01; 2020-12-27 (Sunday) closes 2020-W52.
        {"2020-W53 spans the new year",
         {{"2021-01-10T12:00:00Z"},
          {"2021-01-04T09:00:00Z"},
          {"2021-01-03T10:00:00Z"},
          {"2020-12-28T10:00:00Z"},
          {"2020-12-27T10:00:00Z"}},
         {"2021-01-10T12:00:00Z", "2021-01-03T10:00:00Z", "2020-12-27T10:00:00Z"}},
        // 2025-12-29 (Monday) already belongs to 2026-W01, like 2026-01-02.
        {"2026-W01 starts in December",
         {{"2026-01-09T12:00:00Z"}, {"2026-01-02T10:00:00Z"}, {"2025-12-29T10:00:00Z"}, {"2025-12-28T23:59:59Z"}},
         {"2026-01-09T12:00:00Z", "2026-01-02T10:00:00Z", "2025-12-28T23:59:59Z"}},
        // Sunday 23:30 at -01:00 is Monday 00:30 UTC: the next ISO week.
        {"offset moves a checkpoint into the next week",
         {{"2024-01-22T12:00:00Z"}, {"2024-01-15T10:00:00Z"}, {"2024-01-14T23:30:00-01:00"}, {"2024-01-14T09:00:00Z"}},
         {"2024-01-22T12:00:00Z", "2024-01-15T10:00:00Z", "2024-01-14T09:00:00Z"}},
    };
    Policy policy = bare();
    policy.keep_weekly_weeks = 4;
    for (const auto& c : cases) EXPECT_EQ(survivors(policy, history(c.rows)), c.expected) << c.name;
}

TEST(RetentionPlan, MonthlyRuleKeepsTheFirstOfEachMonthWithinAtMostAYear) {
    Policy policy = bare();
    policy.max_age_days = 40;
    policy.max_total_size_bytes = 1;  // every checkpoint outside the keep set goes
    const auto list = history({
        {"2024-03-20T12:00:00Z", 10},
        {"2024-03-05T00:00:00Z", 10},
        {"2024-02-29T23:00:00Z", 10},
        {"2024-02-25T00:00:00Z", 10},
        {"2024-02-01T00:00:00Z", 10},  // before the window starts on February 9
    });
    EXPECT_EQ(survivors(policy, list), (std::set<std::string>{"2024-03-20T12:00:00Z", "2024-02-29T23:00:00Z"}));

    // However large max_age_days is, months further back than 365 days have no
    // representative.
    policy.max_age_days = 1000;
    const auto year = history({
        {"2024-03-20T12:00:00Z", 10},
        {"2023-05-01T00:00:00Z", 10},
        {"2023-03-01T00:00:00Z", 10},
    });
    EXPECT_EQ(survivors(policy, year), (std::set<std::string>{"2024-03-20T12:00:00Z", "2023-05-01T00:00:00Z"}));
}

TEST(RetentionPlan, CutoffsAreExactInstantsFromTheNewestCheckpoint) {
    Policy policy = bare();
    policy.max_age_days = 10;
    const auto list = history({
        {"2024-03-20T12:00:00.500000Z"},
        {"2024-03-10T12:00:00.500000Z"},  // exactly at the age cutoff: kept
        {"2024-03-10T12:00:00.499999Z"},  // a microsecond older: removed
    });
    // Within one month only the newest is the month's representative; the second one
    // survives because it is not older than the cutoff.
    EXPECT_EQ(plan(policy, list, kNow).checkpoint_ids, (std::vector<std::string>{"2024-03-10T12:00:00.499999Z"}));
}

TEST(RetentionPlan, ReferenceIsTheNewestCheckpointNotTheClock) {
    Policy policy = bare();
    policy.keep_daily_days = 14;
    policy.max_age_days = 30;
    // Untouched for years: the recent days of the project still count as recent.
    const auto list = history({{"2019-06-30T12:00:00Z"}, {"2019-06-29T12:00:00Z"}, {"2019-04-01T12:00:00Z"}});
    EXPECT_EQ(plan(policy, list, kNow).checkpoint_ids, (std::vector<std::string>{"2019-04-01T12:00:00Z"}));
    EXPECT_EQ(reference_time(list, kNow), *base::parse_rfc3339("2019-06-30T12:00:00Z"));
    EXPECT_EQ(reference_time({}, kNow), kNow);
    EXPECT_TRUE(plan(Policy{}, {}, kNow).checkpoint_ids.empty());
}

TEST(RetentionPlan, UnparsableTimeCountsAsNowAndIsNeverTooOld) {
    Policy policy = bare();
    policy.max_age_days = 30;
    // "1999-99-99" sorts as the oldest text but stands for the time of the run, so neither
    // the age rule nor an older reference removes it.
    const auto list = history({
        {"2024-03-20T12:00:00Z", 0, "manual", false, "newest"},
        {"1999-99-99 not a time", 0, "manual", false, "unparsable"},
        {"2024-01-01T00:00:00", 0, "manual", false, "no-offset"},
        {"2023-01-01T00:00:00Z", 0, "manual", false, "old"},
    });
    EXPECT_EQ(plan(policy, list, kNow).checkpoint_ids, (std::vector<std::string>{"old"}));
}

TEST(RetentionPlan, HugeWindowsReachPastEveryCheckpointTime) {
    EXPECT_EQ(window_start(kNow, 1, 86400), (UtcInstant{kNow.seconds - 86400, 0}));
    EXPECT_EQ(window_start(kNow, 0, 604800), kNow);
    EXPECT_FALSE(window_start(kNow, 400000000, 86400).has_value());
    EXPECT_FALSE(window_start(kNow, UINT32_MAX, 604800).has_value());
    EXPECT_FALSE(window_start(kNow, UINT64_MAX, 86400).has_value());
    EXPECT_FALSE(window_start(UtcInstant{INT64_MIN + 5, 0}, 1, 86400).has_value());

    const auto list = history({
        {"2024-03-20T12:00:00Z"},
        {"2024-03-01T12:00:00Z"},
        {"2024-03-01T11:00:00Z"},
        {"1200-06-01T00:00:00Z"},
        {"0000-01-01T00:00:00+23:59"},
    });
    const Policy huge{0, 400000000, UINT32_MAX, 0, UINT32_MAX, 0};
    const Cutoffs cut = cutoffs(huge, list.front().created);
    EXPECT_FALSE(cut.daily.has_value());
    EXPECT_FALSE(cut.weekly.has_value());
    EXPECT_FALSE(cut.age.has_value());
    ASSERT_TRUE(cut.recent.has_value());   // at most 7 days
    ASSERT_TRUE(cut.monthly.has_value());  // at most 365 days
    // Every day is inside the daily window, so each keeps its first checkpoint; the age
    // rule reaches nothing, so nothing is removed.
    EXPECT_EQ(keep_set(huge, list, cut), (std::set<std::string>{"2024-03-20T12:00:00Z", "2024-03-01T12:00:00Z",
                                                                "1200-06-01T00:00:00Z", "0000-01-01T00:00:00+23:59"}));
    EXPECT_TRUE(plan(huge, list, kNow).checkpoint_ids.empty());
}

TEST(RetentionSelect, SizeLimitTakesPostCommitFirstThenOldestAndStopsWhenMet) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::uint32_t max_age_days;
        std::vector<std::string> expected;
    };
    // Total stored size 100. Reference 2024-03-20T12:00Z.
    const auto list = history({
        {"2024-03-20T12:00:00Z", 10, "manual", false, "m-new"},
        {"2024-03-19T00:00:00Z", 20, "post_commit", false, "p-new"},
        {"2024-03-01T00:00:00Z", 30, "manual", false, "m-mid"},
        {"2024-02-01T00:00:00Z", 15, "post_commit", false, "p-old"},
        {"2024-01-01T00:00:00Z", 25, "manual", false, "m-old"},
    });
    const Case cases[] = {
        {"no limit, nothing old", 0, 1000, {}},
        {"no limit: age alone, post_commit first", 0, 25, {"p-old", "m-old"}},
        {"over by one: oldest post_commit goes", 99, 1000, {"p-old"}},
        {"exactly at the limit after two", 65, 1000, {"p-old", "p-new"}},
        {"keeps going into manual checkpoints", 40, 1000, {"p-old", "p-new", "m-old"}},
        {"limit met, then the age rule", 85, 25, {"p-old", "m-old"}},
        {"limit unreachable: every candidate", 1, 1000, {"p-old", "p-new", "m-old", "m-mid", "m-new"}},
    };
    for (const auto& c : cases) {
        Policy policy = bare();
        policy.max_total_size_bytes = c.limit;
        policy.max_age_days = c.max_age_days;
        const auto cut = cutoffs(policy, list.front().created);
        const auto chosen = select(policy, list, candidates(list, {}), cut.age);
        EXPECT_EQ(chosen.checkpoint_ids, c.expected) << c.name;
        std::uint64_t bytes = 0;
        for (const auto& id : c.expected) {
            bytes += std::find_if(list.begin(), list.end(), [&](const auto& r) {
                         return r.checkpoint_id == id;
                     })->total_size_bytes;
        }
        EXPECT_EQ(chosen.planned_bytes, bytes) << c.name;
    }
}

// A preview names the rule that lets each checkpoint go: age for one past the age cutoff
// (it would go under any size limit), the size limit for a younger one.
TEST(RetentionSelect, EachSelectionNamesTheRuleThatTookIt) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::uint32_t max_age_days;
        std::vector<std::pair<std::string, Rule>> expected;
    };
    // Total stored size 100. Reference 2024-03-20T12:00Z; max age 25 days reaches p-old and m-old.
    const auto list = history({
        {"2024-03-20T12:00:00Z", 10, "manual", false, "m-new"},
        {"2024-03-19T00:00:00Z", 20, "post_commit", false, "p-new"},
        {"2024-03-01T00:00:00Z", 30, "manual", false, "m-mid"},
        {"2024-02-01T00:00:00Z", 15, "post_commit", false, "p-old"},
        {"2024-01-01T00:00:00Z", 25, "manual", false, "m-old"},
    });
    const Case cases[] = {
        {"age alone", 0, 25, {{"p-old", Rule::max_age}, {"m-old", Rule::max_age}}},
        {"size alone", 65, 1000, {{"p-old", Rule::size_limit}, {"p-new", Rule::size_limit}}},
        {"old ones go for their age even while over the limit, young ones for the size",
         40,
         25,
         {{"p-old", Rule::max_age}, {"p-new", Rule::size_limit}, {"m-old", Rule::max_age}}},
    };
    for (const auto& c : cases) {
        Policy policy = bare();
        policy.max_total_size_bytes = c.limit;
        policy.max_age_days = c.max_age_days;
        const auto chosen = select(policy, list, candidates(list, {}), cutoffs(policy, list.front().created).age);
        ASSERT_EQ(chosen.rules.size(), chosen.checkpoint_ids.size()) << c.name;
        std::vector<std::pair<std::string, Rule>> got;
        for (std::size_t i = 0; i < chosen.checkpoint_ids.size(); ++i)
            got.emplace_back(chosen.checkpoint_ids[i], chosen.rules[i]);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(RetentionSelect, CandidatesTieOnTimeByCreatedAtText) {
    // Same instant written two ways: the text decides, ascending.
    const auto list = history({
        {"2024-03-01T02:00:00+02:00", 0, "manual", false, "b"},
        {"2024-03-01T00:00:00Z", 0, "manual", false, "a"},
        {"2024-02-01T00:00:00Z", 0, "post_commit", false, "p"},
    });
    const auto ordered = candidates(list, {});
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0]->checkpoint_id, "p");
    EXPECT_EQ(ordered[1]->checkpoint_id, "a");
    EXPECT_EQ(ordered[2]->checkpoint_id, "b");
}

}  // namespace
}  // namespace tarnwick::checkpoint::retention
