// checkpoint_prune and retention_apply through the engine executable: their success
// shapes and their error codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// The response line as written, without its line feed.
std::string line(const std::string& request) {
    const auto run = run_engine(request);
    EXPECT_EQ(run.exit_code, 0);
    return run.out.substr(0, run.out.find('\n'));
}

nlohmann::json ask(const std::string& request) { return nlohmann::json::parse(line(request)); }

TEST(PruneRetentionCommands, AnswerWithCountsOnAProjectWithoutCatalogue) {
    TempDir dir;
    const auto root = json_quote(dir.path().string());
    const auto pruned = ask(R"({"command":"checkpoint_prune","root":)" + root + R"(,"keep_latest":0})");
    EXPECT_EQ(pruned["status"], "ok");
    EXPECT_EQ(pruned["result"], "pruned");
    EXPECT_EQ(pruned["pruned_count"], 0);
    EXPECT_EQ(pruned["pruned_bytes"], 0);
    EXPECT_TRUE(pruned["checkpoints"].is_null());

    EXPECT_EQ(line(R"({"command":"retention_apply","root":)" + root + "}"),
              R"({"status":"ok","result":"retention_applied","pruned_count":0,"planned_count":0,)"
              R"("planned_bytes":0,"reclaimed_bytes":0,"partial_failure":false})");
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));
}

TEST(PruneRetentionCommands, RemoveCheckpointsAndReportFailuresUnderTheirCodes) {
    TempDir dir;
    const auto root = json_quote(dir.path().string());
    {
        auto db = open_test_catalogue(dir.path());
        for (int i = 0; i < 3; ++i) {
            insert_checkpoint(db, CheckpointRow{.id = "c" + std::to_string(i),
                                                .created_at = "2020-01-0" + std::to_string(i + 1) + "T00:00:00Z",
                                                .engine_version = std::nullopt,
                                                .total_size_bytes = 10 + i});
        }
        insert_checkpoint(
            db, CheckpointRow{.id = "..", .created_at = "2019-01-01T00:00:00Z", .engine_version = std::nullopt});
        exec(db,
             "UPDATE retention_policy SET keep_latest = 2, min_keep = 0, keep_daily_days = 0, "
             "keep_weekly_weeks = 0, max_age_days = 0, max_total_size_bytes = 0");
    }
    EXPECT_EQ(line(R"({"command":"checkpoint_prune","root":)" + root + R"(,"keep_latest":3})"),
              R"({"status":"error","code":"CHECKPOINT_PRUNE_FAILED",)"
              R"("message":"checkpoint id is not a safe storage directory name"})");
    EXPECT_EQ(line(R"({"command":"retention_apply","root":)" + root + "}"),
              R"({"status":"error","code":"RETENTION_APPLY_FAILED",)"
              R"("message":"checkpoint id is not a safe storage directory name"})");
    {
        auto db = open_test_catalogue(dir.path());
        exec(db, "DELETE FROM checkpoints WHERE checkpoint_id = '..'");
    }
    const auto applied = ask(R"({"command":"retention_apply","root":)" + root + "}");
    EXPECT_EQ(applied["result"], "retention_applied");
    EXPECT_EQ(applied["pruned_count"], 1);
    EXPECT_EQ(applied["planned_count"], 1);
    EXPECT_EQ(applied["planned_bytes"], 10);
    const auto pruned = ask(R"({"command":"checkpoint_prune","root":)" + root + R"(,"keep_latest":1})");
    EXPECT_EQ(pruned["result"], "pruned");
    EXPECT_EQ(pruned["pruned_count"], 1);
    EXPECT_EQ(pruned["pruned_bytes"], 11);
    auto db = open_test_catalogue(dir.path());
    EXPECT_EQ(column(db, "SELECT checkpoint_id FROM checkpoints"), (std::vector<std::string>{"c2"}));
}

}  // namespace
}  // namespace tarnwick::test
