// The sweep of unreferenced objects against a creation that takes an object up again
// while the sweep is under way.
#include <gtest/gtest.h>

#include <thread>

#include "db/schema.hpp"
#include "store/store.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/lock_wait.hpp"
#include "support/test_support.hpp"

namespace tarnwick::store {
namespace {

TEST(CasSweepRace, ObjectReferencedAgainDuringTheSweepIsKept) {
    test::TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    const std::string taken = test::fake_hash(1), dropped = test::fake_hash(2);
    for (const auto& hash : {taken, dropped}) {
        test::insert_object(db, hash, 0, 7);
        test::write_file(*object_path(dir.path(), hash), "content");
    }
    auto sweeper = db::open_catalogue(dir.path());
    ASSERT_TRUE(sweeper.has_value());
    test::SqliteLockWait sweeper_waits(*sweeper);

    // A creation holds the write lock and takes `taken` up again while the sweep starts
    // from a list that still shows its count as 0.
    test::exec(db, "BEGIN IMMEDIATE");
    test::insert_checkpoint(db, test::CheckpointRow{.id = "new", .created_at = "2024-01-01T00:00:00Z"});
    test::insert_file(db, "new", "a.txt", taken);
    test::exec(db, "UPDATE cas_objects SET ref_count = 1 WHERE hash = '" + taken + "'");
    Result<std::pair<std::uint64_t, std::uint64_t>> swept = std::pair<std::uint64_t, std::uint64_t>{};
    std::thread sweep([&] { swept = prune_unreferenced_detailed(dir.path(), *sweeper); });
    // The commit comes once the sweep waits for the lock, past its listing.
    EXPECT_TRUE(sweeper_waits.wait_until_waiting());
    test::exec(db, "COMMIT");
    sweep.join();

    EXPECT_TRUE(fs::exists(*object_path(dir.path(), taken)));
    EXPECT_EQ(test::column(db, "SELECT hash || ':' || ref_count FROM cas_objects"),
              (std::vector<std::string>{taken + ":1"}));
    EXPECT_FALSE(fs::exists(*object_path(dir.path(), dropped)));
    ASSERT_TRUE(swept.has_value()) << swept.error();
    EXPECT_EQ(swept->first, 1u);
    EXPECT_EQ(swept->second, 7u);
}

}  // namespace
}  // namespace tarnwick::store
