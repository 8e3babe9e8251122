// Keeping the history and the catalogue in shape through `tarnwick`: prune, retention,
// and the catalogue's information, check, vacuum and size graph.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include "support/catalogue_fixture.hpp"
#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

// Runs each command with the temporary directory as its working root, so every test gets its own
// fresh project and catalogue.
EngineRun cli(const std::vector<std::string>& args, const TempDir& dir) { return run_cli(args, dir.path()); }

// Gives src/main.rs three different contents in turn and checkpoints after each one, using the
// content as the message. A failed ASSERT here only returns from this helper, not from the calling
// test.
void three_checkpoints(const TempDir& dir) {
    for (const char* content : {"one", "two", "three"}) {
        write_file(dir / "src/main.rs", content);
        ASSERT_EQ(cli({"checkpoint", "-m", content}, dir).exit_code, 0);
    }
}

TEST(CliUpkeep, PruneKeepsTheNewestAndRetentionKeepsWhatItsPolicySays) {
    TempDir dir;
    three_checkpoints(dir);
    const auto newest = listed_checkpoints(dir.path())[0]["checkpoint_id"];

    const auto retention = cli({"retention", "apply", "--yes"}, dir);
    EXPECT_EQ(retention.exit_code, 0) << retention.err;
    EXPECT_EQ(retention.out, "The retention policy keeps every checkpoint.\n");

    const auto pruned = cli({"prune", "--keep", "1", "--yes"}, dir);
    EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
    // With three checkpoints and --keep 1, two are removed. Only the prefix is matched because the
    // freed size follows it.
    EXPECT_NE(pruned.out.find("\nRemoved 2 checkpoints, freed "), std::string::npos) << pruned.out;
    const auto left = listed_checkpoints(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["checkpoint_id"], newest);

    EXPECT_EQ(cli({"prune", "--keep", "1", "--yes"}, dir).out,
              "Nothing to prune: there are no more than 1 checkpoint.\n");
    // A bare prune exits with 2. This is a different code from the 1 that other failures return in
    // this file.
    EXPECT_EQ(cli({"prune"}, dir).exit_code, 2);
}

TEST(CliUpkeep, DbInfoCheckVacuumAndGraphDescribeTheCatalogue) {
    TempDir dir;
    three_checkpoints(dir);

    const auto info = cli({"db", "info"}, dir);
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Checkpoints  3 (3 current, 0 legacy)\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Retention    keep the newest 30 (at least 20)"), std::string::npos) << info.out;

    const auto check = cli({"db", "check"}, dir);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_NE(check.out.find("Integrity    ok\n"), std::string::npos) << check.out;
    // The three distinct contents give three objects in the store.
    EXPECT_NE(check.out.find("Objects      all 3 in place\n"), std::string::npos) << check.out;

    const auto vacuum = cli({"db", "vacuum"}, dir);
    EXPECT_EQ(vacuum.exit_code, 0) << vacuum.err;
    EXPECT_NE(vacuum.out.find("Saved a raw copy of the catalogue in "), std::string::npos) << vacuum.out;
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".tarnwick/db_maintenance_backups"));

    const auto graph = cli({"db", "graph"}, dir);
    EXPECT_EQ(graph.exit_code, 0) << graph.err;
    // The 11 B is the sum of the stored contents: "one" (3) + "two" (3) + "three" (5). main.rs is
    // the only file, so both rows show 100%.
    EXPECT_NE(graph.out.find("`-- src  11 B  100.0%\n    `-- main.rs  11 B  100.0%\n"), std::string::npos) << graph.out;
    // At depth 1 only the src row is printed, so main.rs must not appear.
    EXPECT_EQ(cli({"db", "graph", "--depth", "1"}, dir).out.find("main.rs"), std::string::npos);
}

// Files in the store that no checkpoint names (here, what a creation killed before its
// commit left an hour ago) are counted by `db info` and removed by the upkeep commands.
TEST(CliUpkeep, LeftoversAreShownAndRemovedByUpkeep) {
    TempDir dir;
    three_checkpoints(dir);
    // The name is 64 characters, sharded into ab/cd by its first four characters like a real
    // object path. No catalogue row names it.
    const fs::path stray = dir / ".tarnwick/rust_objects/blake3/ab/cd" / ("abcd" + std::string(60, '0'));
    // 2048 bytes shows as "2.0 KiB" in db info.
    write_file(stray, std::string(2048, 'x'));
    const std::time_t then = std::time(nullptr) - 7200;
    struct timespec times[2] = {{then, 0}, {then, 0}};
    // Sets the access and modification times to 7200 seconds ago, and the test then expects vacuum
    // to remove the file.
    ASSERT_EQ(::utimensat(AT_FDCWD, stray.c_str(), times, 0), 0);

    const auto info = cli({"db", "info"}, dir);
    EXPECT_NE(info.out.find("Leftovers    1 files, 2.0 KiB, that no checkpoint names"), std::string::npos) << info.out;
    const auto vacuum = cli({"db", "vacuum"}, dir);
    EXPECT_EQ(vacuum.exit_code, 0) << vacuum.err;
    EXPECT_FALSE(fs::exists(stray));
    // After the stray is removed, the Leftovers line is left out entirely rather than printed with
    // zero.
    EXPECT_EQ(cli({"db", "info"}, dir).out.find("Leftovers"), std::string::npos);
    EXPECT_EQ(listed_checkpoints(dir.path()).size(), 3u);
}

// An object file gone from under the catalogue is a finding when a checkpoint uses it, and
// a note when none does; the next checkpoint of that content writes it again.
TEST(CliUpkeep, DbCheckFindsObjectsMissingFromTheStore) {
    TempDir dir;
    three_checkpoints(dir);
    const auto rows = listed_checkpoints(dir.path());
    fs::path newest_object;
    // Keeps whichever regular file the walk visits last. All three checkpoints still exist, so any
    // object removed is one that a checkpoint uses.
    for (const auto& entry : fs::recursive_directory_iterator(dir / ".tarnwick/rust_objects/blake3")) {
        if (entry.is_regular_file()) newest_object = entry.path();
    }
    ASSERT_FALSE(newest_object.empty());
    fs::remove(newest_object);
    const auto check = cli({"db", "check"}, dir);
    // A missing object that a checkpoint uses makes check exit with 1.
    EXPECT_EQ(check.exit_code, 1) << check.out;
    EXPECT_NE(check.out.find("Objects      1 of 3 missing: 1 used by checkpoints, 0 by none"), std::string::npos)
        << check.out;
    EXPECT_NE(check.err.find("some checkpoints cannot be restored whole"), std::string::npos) << check.err;
}

TEST(CliUpkeep, WithoutACatalogueOrWithADamagedOneTheToolsSaySo) {
    TempDir none;
    // With no catalogue, check succeeds. Vacuum fails and must not create .tarnwick.
    EXPECT_EQ(cli({"db", "check"}, none).exit_code, 0);
    const auto vacuum = cli({"db", "vacuum"}, none);
    EXPECT_EQ(vacuum.exit_code, 1);
    EXPECT_EQ(vacuum.err, "error: the catalogue was left as it is: backup DB does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(none / ".tarnwick"));

    TempDir damaged;
    {
        auto db = current_catalogue(damaged.path());
        // Adds 300 checkpoints and 300 file rows so the checkpoint_files table has real content
        // for the damage to hit.
        run_sql(db,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO checkpoints (checkpoint_id, message, created_at) SELECT 'c' || i, 'm', 't' FROM n;"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO checkpoint_files (checkpoint_id, relative_path, hash, size) "
                "SELECT 'c' || i, 'src/file' || i || '.rs', 'h', i FROM n;");
    }
    std::int64_t page = 0;
    {
        // Opened read-only just to look up the table's root page number.
        auto db = base::sqlite::Connection::open(catalogue_file(damaged.path()), SQLITE_OPEN_READONLY, 0);
        ASSERT_TRUE(db.has_value());
        auto stmt = db->prepare("SELECT rootpage FROM sqlite_master WHERE name = 'checkpoint_files'");
        ASSERT_TRUE(stmt.has_value() && *stmt->step());
        page = *stmt->integer(0);
    }
    // Pages are numbered from 1, so with 4096-byte pages page p starts at byte (p−1)·4096; for
    // example, root page 5 starts at 16384. The 12 bytes at that offset are the ones targeted.
    scribble(catalogue_file(damaged.path()), static_cast<std::uintmax_t>(page - 1) * 4096, 12);
    const auto check = cli({"db", "check"}, damaged);
    EXPECT_EQ(check.exit_code, 1) << check.out;
    // rfind with position 0 returns 0 only when err starts with the prefix.
    EXPECT_EQ(check.err.rfind("error: the catalogue failed its integrity check: ", 0), 0u) << check.err;
    // The JSON output mode reports the same failure through its exit code.
    EXPECT_EQ(cli({"--json", "db", "check"}, damaged).exit_code, 1);
    EXPECT_EQ(cli({"db", "vacuum"}, damaged).exit_code, 1);
}

}  // namespace
}  // namespace tarnwick::test
