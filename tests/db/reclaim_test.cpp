/*
 * Exercises the catalogue's space reclamation at two levels. worth_rebuilding is checked against a
 * table of page counts. reclaim_space runs on a real catalogue that fill() loads with 40
 * checkpoints, after most or only some of them are deleted. A large removal must be rebuilt,
 * leaving no free pages, a far smaller file, an empty write-ahead log, and every kept row and
 * db_meta entry unchanged; a small one is left as it is. A write lock held by a second connection
 * must make reclaim_space fail with a "locked" message, leaving the rows and the connection's busy
 * timeout as they were.
 */
#include "db/reclaim.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Both thresholds are inclusive. 4096 × 256 = 1,048,576 bytes is exactly 1 MiB, and 256 of 512
// pages is exactly half, so that case rebuilds. With 513 pages, 256 is under half. 255 free pages
// make 1,044,480 bytes, just under the floor. With 65536-byte pages, 16 pages already reach 1 MiB.
TEST(Reclaim, RebuildOnlyWhenFreePagesAreHalfTheFileAndAtLeastOneMiB) {
    struct Case {
        std::int64_t page_size, page_count, freelist_count;
        bool rebuild;
    };
    const Case cases[] = {
        {4096, 512, 256, true},   // exactly 1 MiB free, exactly half
        {4096, 513, 256, false},  // just under half
        {4096, 510, 255, false},  // half, but under 1 MiB
        {65536, 32, 16, true},    // larger pages reach the floor sooner
        {4096, 100000, 99000, true},
        {4096, 100000, 40000, false},  // much space, but a refill away from being used again
        {4096, 0, 0, false},
        {0, 10, 10, false},
    };
    // SCOPED_TRACE tags any failing expectation with the case's three inputs, since the cases
    // carry no names.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page_size) + " " + std::to_string(c.page_count) + " " +
                     std::to_string(c.freelist_count));
        EXPECT_EQ(worth_rebuilding(c.page_size, c.page_count, c.freelist_count), c.rebuild);
    }
}

// A catalogue of `checkpoints` checkpoints of 400 files with long paths (about 0.15 MiB
// each), written in one transaction.
void fill(Connection& db, int checkpoints) {
    test::exec(db, "BEGIN");
    for (int c = 0; c < checkpoints; ++c) {
        const std::string id = "cp" + std::to_string(1000 + c);
        test::insert_checkpoint(db, {.id = id, .created_at = "2025-01-01T00:00:00.000000Z"});
        for (int f = 0; f < 400; ++f) {
            // Each path is "src/", 200 'p' characters and the file number, so every row holds over
            // 200 bytes of path; 40 checkpoints give 16,000 such rows.
            test::insert_file(db, id, "src/" + std::string(200, 'p') + std::to_string(f), std::nullopt, "legacy");
        }
    }
    test::exec(db, "COMMIT");
}

// A missing file counts as 0 bytes, so a write-ahead log that was removed passes the same check as
// one truncated to zero length.
std::int64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

TEST(Reclaim, LargeRemovalIsGivenBackAndEveryRowKept) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    // By the estimate above, 40 checkpoints come to about 6 MiB, far over the 1 MiB floor.
    fill(db, 40);
    const auto full = measure_space(db);
    ASSERT_TRUE(full.has_value()) << full.error();
    // Only cp1039, the last of the 40, survives, so about 39/40 of the filled pages become free,
    // well over half, and a rebuild is due.
    test::exec(db, "DELETE FROM checkpoint_files WHERE checkpoint_id != 'cp1039'");
    test::exec(db, "DELETE FROM checkpoints WHERE checkpoint_id != 'cp1039'");
    // Taken before reclaiming, so the comparisons below show that the rebuild kept every remaining
    // file row and metadata entry, in the same order.
    const auto rows_before = test::column(db, "SELECT id || relative_path FROM checkpoint_files ORDER BY id");
    const auto meta_before = test::column(db, "SELECT key || '=' || value FROM db_meta ORDER BY key");

    const auto reclaimed = reclaim_space(db);
    ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
    EXPECT_TRUE(reclaimed->vacuumed);
    EXPECT_TRUE(reclaimed->wal_truncated);
    // before is measured after the deletes, so its free bytes already exceed half of the full
    // file.
    EXPECT_GT(reclaimed->before.free_bytes, full->database_bytes / 2);
    EXPECT_EQ(reclaimed->after.free_bytes, 0);
    EXPECT_LT(reclaimed->after.database_bytes, full->database_bytes / 10);
    // The reported size must equal the size of the file on disk.
    EXPECT_EQ(reclaimed->after.database_bytes, file_size_or_zero(catalogue_path(dir.path())));
    EXPECT_EQ(file_size_or_zero(catalogue_path(dir.path()).string() + "-wal"), 0);
    EXPECT_EQ(test::column(db, "SELECT id || relative_path FROM checkpoint_files ORDER BY id"), rows_before);
    EXPECT_EQ(test::column(db, "SELECT key || '=' || value FROM db_meta ORDER BY key"), meta_before);
    // Both settings must hold on the connection after the reclaim, whatever it changed while
    // working.
    EXPECT_EQ(test::scalar(db, "PRAGMA busy_timeout"), std::to_string(kBusyTimeoutMs));
    EXPECT_EQ(test::scalar(db, "PRAGMA journal_mode"), "wal");
}

TEST(Reclaim, SmallRemovalLeavesTheFreePagesForTheNextCheckpoints) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    fill(db, 40);
    // A truncating checkpoint moves the filled pages into the database file and empties the log
    // before the deletes.
    test::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    // Removes cp1000 to cp1009, 10 of the 40 checkpoints. That is about a quarter of the file,
    // roughly 1.5 MiB by the estimate above: over the 1 MiB floor but under half, so no rebuild is
    // due.
    test::exec(db, "DELETE FROM checkpoint_files WHERE checkpoint_id < 'cp1010'");
    test::exec(db, "DELETE FROM checkpoints WHERE checkpoint_id < 'cp1010'");
    const auto reclaimed = reclaim_space(db);
    ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error();
    EXPECT_FALSE(reclaimed->vacuumed);
    EXPECT_GT(reclaimed->after.free_bytes, 1 << 20);
    // Without a vacuum the file keeps its size, and the freed pages stay for the next inserts to
    // reuse.
    EXPECT_EQ(reclaimed->after.database_bytes, reclaimed->before.database_bytes);
}

TEST(Reclaim, AnotherWriterHoldingTheCatalogueLeavesItAsItWas) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    fill(db, 40);
    // Only file rows are deleted here; cp1039's 400 rows remain, which the count below checks.
    test::exec(db, "DELETE FROM checkpoint_files WHERE checkpoint_id != 'cp1039'");
    auto other = test::open_test_catalogue(dir.path());
    // BEGIN IMMEDIATE takes the write lock at once, so reclaim_space on the first connection
    // cannot write.
    test::exec(other, "BEGIN IMMEDIATE");
    const auto reclaimed = reclaim_space(db);
    ASSERT_FALSE(reclaimed.has_value());
    EXPECT_NE(reclaimed.error().find("locked"), std::string::npos) << reclaimed.error();
    test::exec(other, "ROLLBACK");
    // With the other writer gone, the count and the timeout show that the failed reclaim left the
    // rows and the connection's setting as they were.
    EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM checkpoint_files"), "400");
    EXPECT_EQ(test::scalar(db, "PRAGMA busy_timeout"), std::to_string(kBusyTimeoutMs));
}

}  // namespace
}  // namespace tarnwick::db
