// After a large prune or retention run the catalogue gives back the pages the removed
// checkpoints held, and leaves no large WAL behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/retention.hpp"
#include "db/schema.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint {
namespace {

using test::TempDir;

std::int64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// 40 checkpoints a day apart, each of 400 rows with long paths (about 6 MiB in all).
void fill(const fs::path& root) {
    auto db = test::open_test_catalogue(root);
    test::exec(db, "BEGIN");
    const std::int64_t newest = base::parse_rfc3339("2025-06-01T00:00:00Z")->seconds;
    for (int c = 0; c < 40; ++c) {
        const std::string id = "cp" + std::to_string(1000 + c);
        test::insert_checkpoint(db, {.id = id,
                                     .created_at = base::rfc3339_micros(base::UtcInstant{newest - (39 - c) * 86400, 0}),
                                     .engine_version = std::nullopt});
        for (int f = 0; f < 400; ++f) {
            test::insert_file(db, id, "src/" + std::string(200, 'p') + std::to_string(f), std::nullopt, "legacy");
        }
    }
    test::exec(db, "COMMIT");
    // Everything the policy allows may go, but the newest checkpoint.
    test::exec(db,
               "UPDATE retention_policy SET keep_latest = 1, min_keep = 1, keep_daily_days = 0, "
               "keep_weekly_weeks = 0, max_age_days = 0, max_total_size_bytes = 0");
}

TEST(RemovalReclaim, LargeRemovalsShrinkTheCatalogue) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> remove;
    };
    const Case cases[] = {
        {"prune", [](const fs::path& root) { return prune(root, 1).has_value(); }},
        {"retention", [](const fs::path& root) { return retention::apply(root).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fill(dir.path());
        const fs::path catalogue = db::catalogue_path(dir.path());
        const std::int64_t full = file_size_or_zero(catalogue);
        ASSERT_GT(full, 4 << 20);
        // A reader between requests, as a front end may keep: the WAL then outlives the
        // removal's own connection and must be truncated by it.
        auto reader = test::open_test_catalogue(dir.path());
        ASSERT_TRUE(c.remove(dir.path()));
        EXPECT_EQ(test::scalar(reader, "SELECT group_concat(checkpoint_id) FROM checkpoints"), "cp1039");
        EXPECT_EQ(test::scalar(reader, "SELECT count(*) FROM checkpoint_files"), "400");
        EXPECT_EQ(test::scalar(reader, "PRAGMA freelist_count"), "0");
        EXPECT_LT(file_size_or_zero(catalogue), full / 10);
        EXPECT_EQ(file_size_or_zero(catalogue.string() + "-wal"), 0);
    }
}

}  // namespace
}  // namespace tarnwick::checkpoint
