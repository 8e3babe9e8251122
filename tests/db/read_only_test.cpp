/*
 * Tests how a catalogue file is opened for reading only. A WAL-mode catalogue whose writers have
 * all closed is opened as a snapshot and must leave the metadata folder unchanged. One whose log
 * still holds frames is read under SQLite's normal locking instead. still_valid reports whether a
 * writer has since folded a log into the file, and read_consistently repeats a read over a plain
 * connection when the snapshot went stale.
 */
#include "db/read_only.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/catalogue_fixture.hpp"

namespace tarnwick::db {
namespace {

using test::current_catalogue;
using test::run_sql;
using test::TempDir;

// COUNT(*) always yields exactly one row, so one step lands on the answer.
std::int64_t count_checkpoints(ReadOnlyCatalogue& catalogue) {
    auto stmt = catalogue.connection().prepare("SELECT COUNT(*) FROM checkpoints");
    EXPECT_TRUE(stmt.has_value()) << stmt.error();
    EXPECT_TRUE(*stmt->step());
    return *stmt->integer(0);
}

// Only the three columns the tests need are filled; message and created_at are fixed placeholders.
void add_checkpoint(base::sqlite::Connection& db, const std::string& id) {
    run_sql(db, "INSERT INTO checkpoints (checkpoint_id, message, created_at) VALUES ('" + id + "', 'm', 't')");
}

// Only the WAL-mode catalogue counts. A rollback-journal database, 200 bytes of text, a file
// holding only the SQLite magic string and an absent file all give false.
TEST(ReadOnlyCatalogue, RecognisesOnlyTheWalHeader) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    test::raw_catalogue(dir / "rollback", "CREATE TABLE t (x)");
    test::write_file(dir / "text.db", std::string(200, 'x'));
    test::write_file(dir / "short.db", "SQLite format 3");
    EXPECT_TRUE(has_wal_header(test::catalogue_file(dir.path())));
    EXPECT_FALSE(has_wal_header(test::catalogue_file(dir / "rollback")));
    EXPECT_FALSE(has_wal_header(dir / "text.db"));
    EXPECT_FALSE(has_wal_header(dir / "short.db"));
    EXPECT_FALSE(has_wal_header(dir / "missing.db"));
}

TEST(ReadOnlyCatalogue, ClosedWalCatalogueIsReadAsSnapshotLeavingNoFiles) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        add_checkpoint(db, "a");
    }
    // Taken after every writer closed; opening and reading as a snapshot must leave the folder
    // identical, with no log or shared-memory file created or left behind.
    const auto before = test::metadata_state(dir.path());
    {
        auto catalogue = ReadOnlyCatalogue::open(test::catalogue_file(dir.path()), SnapshotUse::allowed);
        ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
        EXPECT_TRUE(catalogue->is_snapshot());
        EXPECT_EQ(count_checkpoints(*catalogue), 1);
        // Nothing wrote to the file since it was opened, so the snapshot still holds.
        EXPECT_TRUE(catalogue->still_valid());
    }
    EXPECT_EQ(test::metadata_state(dir.path()), before);
}

TEST(ReadOnlyCatalogue, PlainReadOnlyConnectionCannotWrite) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    // Both modes must give a connection on which writes fail with SQLite's own read-only error
    // text.
    for (const auto use : {SnapshotUse::allowed, SnapshotUse::never}) {
        auto catalogue = ReadOnlyCatalogue::open(test::catalogue_file(dir.path()), use);
        ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
        const auto written = catalogue->connection().exec("DELETE FROM db_meta");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "attempt to write a readonly database");
    }
}

TEST(ReadOnlyCatalogue, WalWithFramesIsReadUnderSqliteLocking) {
    TempDir dir;
    auto writer = current_catalogue(dir.path());
    // With automatic checkpoints off, the row stays in log frames while writer is open, so the
    // opener must not take the snapshot path.
    run_sql(writer, "PRAGMA wal_autocheckpoint = 0");
    add_checkpoint(writer, "a");
    auto catalogue = ReadOnlyCatalogue::open(test::catalogue_file(dir.path()), SnapshotUse::allowed);
    ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
    EXPECT_FALSE(catalogue->is_snapshot());
    EXPECT_EQ(count_checkpoints(*catalogue), 1);
}

TEST(ReadOnlyCatalogue, SnapshotGoesStaleWhenAWriterCheckpointsIntoTheFile) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    auto catalogue = ReadOnlyCatalogue::open(test::catalogue_file(dir.path()), SnapshotUse::allowed);
    ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
    ASSERT_TRUE(catalogue->is_snapshot());
    {
        auto writer = db::open_catalogue(dir.path());
        ASSERT_TRUE(writer.has_value()) << writer.error();
        add_checkpoint(*writer, "a");
    }  // the last connection folds the WAL into the file as it closes
    EXPECT_FALSE(catalogue->still_valid());
}

TEST(ReadOnlyCatalogue, StaleSnapshotReadIsRepeatedOverAPlainConnection) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    std::vector<bool> snapshots;
    auto result = read_consistently(test::catalogue_file(dir.path()),
                                    "open: ", [&](ReadOnlyCatalogue& catalogue) -> Result<std::int64_t> {
                                        snapshots.push_back(catalogue.is_snapshot());
                                        const auto seen = count_checkpoints(catalogue);
                                        // Only the first call, on a snapshot, starts a writer. Its
                                        // fold makes the snapshot stale, so read_consistently
                                        // calls again over a plain connection, and the returned
                                        // count is the second read's, which sees the added
                                        // checkpoint.
                                        if (snapshots.size() == 1) {
                                            // A writer commits and folds its WAL in mid-read.
                                            auto writer = db::open_catalogue(dir.path());
                                            EXPECT_TRUE(writer.has_value());
                                            add_checkpoint(*writer, "a");
                                        }
                                        return seen;
                                    });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(snapshots, (std::vector<bool>{true, false}));
    EXPECT_EQ(*result, 1);
}

TEST(ReadOnlyCatalogue, FolderNamesThatMeanSomethingInAUriStayPartOfThePath) {
    TempDir dir;
    // Read as a URI, this name would have its escape decoded and its query and fragment cut off,
    // pointing the open at another file.
    const auto root = dir / "a%20b?mode=rwc#x";
    {
        auto db = current_catalogue(root);
        add_checkpoint(db, "a");
    }
    auto catalogue = ReadOnlyCatalogue::open(test::catalogue_file(root), SnapshotUse::allowed);
    ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
    EXPECT_TRUE(catalogue->is_snapshot());
    EXPECT_EQ(count_checkpoints(*catalogue), 1);
}

TEST(ReadOnlyCatalogue, OpenFailureCarriesThePrefixAndSqliteText) {
    TempDir dir;
    auto result =
        read_consistently(dir / "missing.db", "failed to open: ", [](ReadOnlyCatalogue&) -> Result<int> { return 1; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to open: unable to open database file");
}

}  // namespace
}  // namespace tarnwick::db
