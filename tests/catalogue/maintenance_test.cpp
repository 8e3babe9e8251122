/*
 * Tests backup DB maintenance. It measures the catalogue (journal mode, page and freelist counts,
 * quick_check), plans a checkpoint and/or vacuum, and in apply mode first copies the database, WAL
 * and shm into a new timestamped directory under `.tarnwick/db_maintenance_backups`. The pure
 * helpers estimated_free_bytes, vacuum_recommended, planned_action, backup_dir_name and
 * copy_if_exists are checked directly; everything else goes through respond_json with an
 * ipc::BackupDbMaintenance. Dry runs must leave `.tarnwick/` metadata as it was. Applies keep only
 * the three newest backup directories and refuse symlinked paths.
 */
#include "catalogue/maintenance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/maintenance_backups.hpp"
#include "support/catalogue_fixture.hpp"

namespace tarnwick::catalogue::maintenance {
namespace {

using nlohmann::json;
using test::current_catalogue;
using test::run_sql;
using test::TempDir;

// The warning expected when the journal mode is not WAL: the WAL truncate step is skipped while a
// vacuum can still run.
const std::string kWalSkipped = "journal_mode이 WAL이 아니어서 WAL truncate를 건너뜁니다.";

json maintain(const TempDir& dir, bool apply) {
    return test::respond_json(ipc::BackupDbMaintenance{dir.path().string(), apply});
}

std::filesystem::path backups(const TempDir& dir) { return dir / ".tarnwick/db_maintenance_backups"; }

// Counts only real directories, so the plain file and the symlink planted in the retention test
// are not listed. The names are fixed-width timestamps, so sorted order is oldest first.
std::vector<std::string> backup_names(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(backups(dir))) {
        if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reports a link's own mode rather than its target's. The mask keeps the permission and
    // special bits so they can be compared with 0700 or 0600.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Rows with long messages, then deleted again: about 60 % of the file becomes free pages.
void leave_free_pages(base::sqlite::Connection& db) {
    // Inserts 400 rows whose messages are 1000 hex characters (500 random bytes, hex-encoded),
    // then deletes every id not divisible by 5, 320 rows in all, so their pages go onto the
    // freelist.
    run_sql(db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
            "INSERT INTO checkpoints (checkpoint_id, message, created_at) "
            "SELECT 'c' || i, hex(randomblob(500)), 't' FROM n;"
            "DELETE FROM checkpoints WHERE id % 5 != 0;");
}

// Worked numbers, with free bytes = page_size * freelist_count. 100 of 1000 pages is a ratio of
// exactly 0.1, so true; 99 gives 405504 bytes and 0.099, so false. 4096 * 4096 = 16777216 is true
// at a ratio of only 0.04, and 65536 * 256 reaches the same byte count. Zero pages gives false.
TEST(DbMaintenance, VacuumIsRecommendedFromSixteenMebibytesOrATenthFree) {
    const struct {
        std::int64_t page_size, page_count, freelist_count;
        bool expected;
    } cases[] = {
        {4096, 1000, 100, true},     // ratio exactly 0.1
        {4096, 1000, 99, false},     // 405504 bytes, ratio 0.099
        {4096, 100000, 4096, true},  // exactly 16777216 bytes
        {4096, 100000, 4095, false}, {4096, 0, 0, false}, {65536, 1000000, 256, true},
    };
    for (const auto& c : cases) {
        const auto free_bytes = estimated_free_bytes(c.page_size, c.freelist_count);
        EXPECT_EQ(vacuum_recommended(free_bytes, c.page_count, c.freelist_count), c.expected)
            << c.page_size << " " << c.page_count << " " << c.freelist_count;
    }
    // The product saturates instead of overflowing: INT64_MAX times 2 stays INT64_MAX, and times
    // -2 clamps to INT64_MIN.
    EXPECT_EQ(estimated_free_bytes(INT64_MAX, 2), INT64_MAX);
    EXPECT_EQ(estimated_free_bytes(INT64_MAX, -2), INT64_MIN);
}

TEST(DbMaintenance, PlannedActionFollowsTheRecommendations) {
    // A recommended vacuum always comes with a checkpoint in the plan; a checkpoint alone gives
    // checkpoint_only.
    EXPECT_EQ(planned_action(false, false), "noop");
    EXPECT_EQ(planned_action(true, false), "checkpoint_only");
    EXPECT_EQ(planned_action(false, true), "checkpoint_and_vacuum");
    EXPECT_EQ(planned_action(true, true), "checkpoint_and_vacuum");
}

TEST(DbMaintenance, BackupDirectoryNamesAreTheTimeWithoutSeparators) {
    // 2025-01-02T03:04:05.123456Z
    EXPECT_EQ(backup_dir_name(base::UtcInstant{1735787045, 123456789}), "20250102T030405123456Z");
}

TEST(DbMaintenance, NoCatalogueIsABlockerInBothModes) {
    TempDir dir;
    const std::string db = (dir / ".tarnwick/tarnwick.db").string();
    // With no catalogue the dry run reports zero sizes, quick_check not_run, and a blocker instead
    // of an error.
    EXPECT_EQ(test::respond(ipc::BackupDbMaintenance{dir.path().string(), false}),
              R"({"status":"ok","result":"backup_db_maintenance","result":"backup_db_maintenance","mode":"dry_run",)"
              R"("db_exists":false,"db_path":)" +
                  test::json_quote(db) +
                  R"(,"journal_mode":null,"page_size":0,"page_count":0,"freelist_count":0,"estimated_free_bytes":0,)"
                  R"("quick_check":"not_run","planned_action":"noop","vacuum_recommended":false,)"
                  R"("checkpoint_recommended":false,"backup_path":null,)"
                  R"("before":{"database_bytes":0,"wal_bytes":0,"shm_bytes":0,"total_bytes":0},)"
                  R"("after":{"database_bytes":0,"wal_bytes":0,"shm_bytes":0,"total_bytes":0},)"
                  R"("reclaimed_bytes":0,"blockers":["backup DB does not exist"],"warnings":[]})");
    const auto applied = maintain(dir, true);
    EXPECT_EQ(applied["mode"], "apply");
    EXPECT_EQ(applied["quick_check"], "not_run");
    EXPECT_EQ(applied["blockers"], json{"backup DB does not exist"});
    // Apply stops at the same blocker before making the backups directory, so not even `.tarnwick`
    // is created.
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarnwick"));
}

TEST(DbMaintenance, DryRunMeasuresAndPlansButChangesNothing) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        leave_free_pages(db);
    }
    const auto before = test::metadata_state(dir.path());
    const auto out = maintain(dir, false);
    EXPECT_EQ(out["mode"], "dry_run");
    EXPECT_EQ(out["db_exists"], true);
    EXPECT_EQ(out["journal_mode"], "wal");
    EXPECT_EQ(out["page_size"], 4096);
    EXPECT_GT(out["freelist_count"], 0);
    // The reported free bytes match estimated_free_bytes' product for the measured page size and
    // freelist count.
    EXPECT_EQ(out["estimated_free_bytes"],
              out["page_size"].get<std::int64_t>() * out["freelist_count"].get<std::int64_t>());
    EXPECT_EQ(out["quick_check"], "ok");
    EXPECT_EQ(out["vacuum_recommended"], true);
    EXPECT_EQ(out["checkpoint_recommended"], false);
    EXPECT_EQ(out["planned_action"], "checkpoint_and_vacuum");
    EXPECT_EQ(out["backup_path"], nullptr);
    EXPECT_EQ(out["after"], out["before"]);
    EXPECT_EQ(out["reclaimed_bytes"], 0);
    EXPECT_EQ(out["blockers"], json::array());
    EXPECT_EQ(test::metadata_state(dir.path()), before);
}

TEST(DbMaintenance, ApplyOnAQuietCatalogueBacksUpAndLeavesItAsItWas) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    const auto original = test::read_file(test::catalogue_file(dir.path()));
    // A fresh catalogue plans noop, yet apply still makes one backup and reclaims nothing.
    const auto out = maintain(dir, true);
    EXPECT_EQ(out["mode"], "apply");
    EXPECT_EQ(out["planned_action"], "noop");
    EXPECT_EQ(out["warnings"], json::array());
    EXPECT_EQ(out["reclaimed_bytes"], 0);
    EXPECT_EQ(out["after"], out["before"]);

    const auto names = backup_names(dir);
    ASSERT_EQ(names.size(), 1u);
    const auto backup = backups(dir) / names[0];
    EXPECT_EQ(out["backup_path"], backup.string());
    // The name has the 22-character length of backup_dir_name's form. The directories get 0700 and
    // the copied database 0600, so only the owner can read the backup.
    EXPECT_EQ(names[0].size(), 22u);
    EXPECT_EQ(mode_of(backups(dir)), 0700u);
    EXPECT_EQ(mode_of(backup), 0700u);
    EXPECT_EQ(mode_of(backup / "tarnwick.db"), 0600u);
    EXPECT_EQ(test::read_file(backup / "tarnwick.db"), original);
    // The only WAL there was is the empty one this call's own connection opened.
    EXPECT_TRUE(!std::filesystem::exists(backup / "tarnwick.db-wal") ||
                std::filesystem::file_size(backup / "tarnwick.db-wal") == 0);
    EXPECT_EQ(test::read_file(test::catalogue_file(dir.path())), original);
    // The call leaves no -wal file next to the catalogue afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarnwick/tarnwick.db-wal"));
}

TEST(DbMaintenance, ApplyCopiesTheWalAsItWasThenTruncatesIt) {
    TempDir dir;
    auto writer = current_catalogue(dir.path());
    // With automatic checkpoints off and the writer kept open, the insert lives only in the WAL,
    // so the file read next is non-empty when maintenance starts.
    run_sql(writer, "PRAGMA wal_autocheckpoint = 0");
    run_sql(writer, "INSERT INTO checkpoints (checkpoint_id, message, created_at) VALUES ('a', 'm', 't')");
    const auto wal = test::read_file(dir / ".tarnwick/tarnwick.db-wal");
    ASSERT_GT(wal.size(), 0u);

    const auto out = maintain(dir, true);
    EXPECT_EQ(out["checkpoint_recommended"], true);
    EXPECT_EQ(out["planned_action"], "checkpoint_only");
    // before.wal_bytes matches the copied WAL's size, and after.wal_bytes of 0 shows the truncate.
    // reclaimed_bytes is exactly the drop in total size.
    EXPECT_EQ(out["before"]["wal_bytes"], wal.size());
    EXPECT_EQ(out["after"]["wal_bytes"], 0);
    EXPECT_EQ(out["reclaimed_bytes"],
              out["before"]["total_bytes"].get<std::int64_t>() - out["after"]["total_bytes"].get<std::int64_t>());
    const auto names = backup_names(dir);
    ASSERT_EQ(names.size(), 1u);
    const auto backup = backups(dir) / names[0];
    // The backup holds the WAL byte for byte as it was before the call, so it was copied before
    // the checkpoint ran.
    EXPECT_EQ(test::read_file(backup / "tarnwick.db-wal"), wal);
    EXPECT_EQ(mode_of(backup / "tarnwick.db-wal"), 0600u);
    EXPECT_EQ(mode_of(backup / "tarnwick.db-shm"), 0600u);

    // The folded-in row is still there.
    auto stmt = writer.prepare("SELECT COUNT(*) FROM checkpoints");
    // The still-open writer counts its row after the WAL was truncated, so the checkpoint moved
    // the row into the database file.
    ASSERT_TRUE(stmt.has_value() && *stmt->step());
    EXPECT_EQ(*stmt->integer(0), 1);
}

TEST(DbMaintenance, ApplyVacuumsWhenRecommended) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        leave_free_pages(db);
    }
    const auto out = maintain(dir, true);
    EXPECT_EQ(out["planned_action"], "checkpoint_and_vacuum");
    EXPECT_LT(out["after"]["database_bytes"], out["before"]["database_bytes"]);
    EXPECT_GT(out["reclaimed_bytes"], 0);
    // A dry run afterwards shows an empty freelist, confirming the vacuum ran.
    EXPECT_EQ(maintain(dir, false)["freelist_count"], 0);
}

TEST(DbMaintenance, RollbackJournalSkipsTheWalTruncateYetVacuums) {
    TempDir dir;
    // raw_catalogue leaves the file in rollback journal mode ("delete"). 300 blobs of 1000 bytes,
    // inserted and then deleted, leave enough free pages for a vacuum while the WAL step is
    // skipped with kWalSkipped.
    test::raw_catalogue(dir.path(), "CREATE TABLE t (x);");
    {
        auto db = base::sqlite::Connection::open(test::catalogue_file(dir.path()), SQLITE_OPEN_READWRITE, 0);
        ASSERT_TRUE(db.has_value());
        run_sql(*db,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO t SELECT randomblob(1000) FROM n; DELETE FROM t;");
    }
    const auto out = maintain(dir, true);
    EXPECT_EQ(out["journal_mode"], "delete");
    EXPECT_EQ(out["vacuum_recommended"], true);
    EXPECT_EQ(out["warnings"], json{kWalSkipped});
    EXPECT_LT(out["after"]["database_bytes"], out["before"]["database_bytes"]);
}

TEST(DbMaintenance, OnlyTheThreeNewestBackupDirectoriesStay) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    // Sets up three older directories with contents, a plain file and a link to a directory
    // outside. After one apply the oldest directory is gone with its contents, the file and the
    // link are untouched, and the link's target still exists.
    for (const char* old : {"20000101T000000000001Z", "20000101T000000000002Z", "20000101T000000000003Z"}) {
        std::filesystem::create_directories(backups(dir) / old / "inner");
    }
    test::write_file(backups(dir) / "zz-note.txt", "kept");
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_symlink(dir / "outside", backups(dir) / "zz-link");

    const auto out = maintain(dir, true);
    ASSERT_EQ(out["status"], "ok") << out.dump();
    auto names = backup_names(dir);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "20000101T000000000002Z");
    EXPECT_EQ(names[1], "20000101T000000000003Z");
    EXPECT_EQ((backups(dir) / names[2]).string(), out["backup_path"]);
    EXPECT_EQ(test::read_file(backups(dir) / "zz-note.txt"), "kept");
    EXPECT_TRUE(std::filesystem::is_symlink(backups(dir) / "zz-link"));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside"));

    // Further applies keep the count at three, always the newest.
    ASSERT_EQ(maintain(dir, true)["status"], "ok");
    const auto fourth = maintain(dir, true);
    names = backup_names(dir);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ((backups(dir) / names[2]).string(), fourth["backup_path"]);
    EXPECT_NE(names[0].rfind("2000", 0), 0u);
}

TEST(DbMaintenance, LinkedBackupsDirectoryIsRefusedBeforeAnyCopy) {
    TempDir dir;
    { auto db = current_catalogue(dir.path()); }
    std::filesystem::create_directories(dir / "elsewhere");
    // The backups directory is a link to `elsewhere`. Apply fails before copying anything, so the
    // target stays empty and the metadata is unchanged.
    std::filesystem::create_symlink(dir / "elsewhere", backups(dir));
    const auto before = test::metadata_state(dir.path());
    const auto out = maintain(dir, true);
    EXPECT_EQ(out["code"], "BACKUP_DB_MAINTENANCE_FAILED");
    EXPECT_EQ(out["message"], "backup DB maintenance refuses to follow symlinks");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    EXPECT_EQ(test::metadata_state(dir.path()), before);
}

TEST(DbMaintenance, LinkedCatalogueIsInspectedButNotCopiedThrough) {
    TempDir dir;
    TempDir elsewhere;
    {
        auto db = current_catalogue(elsewhere.path());
        leave_free_pages(db);
    }
    std::filesystem::create_directories(dir / ".tarnwick");
    std::filesystem::create_symlink(test::catalogue_file(elsewhere.path()), test::catalogue_file(dir.path()));
    const auto target = test::metadata_state(elsewhere.path());

    // A dry run reads through the linked catalogue and measures it normally; only apply is
    // refused.
    const auto dry = maintain(dir, false);
    EXPECT_EQ(dry["db_exists"], true);
    EXPECT_EQ(dry["quick_check"], "ok");
    EXPECT_EQ(dry["vacuum_recommended"], true);

    const auto applied = maintain(dir, true);
    EXPECT_EQ(applied["code"], "BACKUP_DB_MAINTENANCE_FAILED");
    EXPECT_EQ(applied["message"], "backup DB maintenance refuses to follow symlinks");
    const auto names = backup_names(dir);
    ASSERT_EQ(names.size(), 1u);
    // The refusal comes at copy time, after the timestamped directory was made, which is why one
    // empty backup directory remains while the linked target stays unchanged.
    EXPECT_TRUE(std::filesystem::is_empty(backups(dir) / names[0]));
    EXPECT_EQ(test::metadata_state(elsewhere.path()), target);
}

TEST(DbMaintenance, CopyIfExistsSkipsMissingSourcesAndRefusesLinks) {
    TempDir dir;
    // copy_if_exists yields a bool on success: false, without an error, when the source is
    // missing. A source that is a symlink is an error instead. Neither case creates the target.
    auto copied = copy_if_exists(dir / "missing", dir / "target");
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(*copied);
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));

    test::write_file(dir / "real", "data");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    copied = copy_if_exists(dir / "link", dir / "target");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), "backup DB maintenance refuses to follow symlinks");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace
}  // namespace tarnwick::catalogue::maintenance
