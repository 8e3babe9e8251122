/*
 * Tests the checkpoint listing: `list` returns every checkpoint newest first with its files, and
 * `list_headers` returns the same rows with no files. Each test gets its own temporary project
 * root. `seed` opens the catalogue through `db::open_catalogue` and runs raw SQL, so tests can
 * plant rows, odd values and older schemas directly. Other cases cover a wrongly typed column,
 * which fails the whole listing with a message naming the column, the file index being rebuilt
 * when a catalogue is opened, and the IPC dispatcher's `CheckpointList` request on good and broken
 * catalogues.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "ipc/handler.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint {
namespace {

using test::TempDir;
using test::write_file;

// Each test gets a fresh `TempDir` as its project root. `seed` may be called after a test has
// already created tables by hand, and it then works on that same catalogue file.
class ListTest : public ::testing::Test {
protected:
    // A catalogue holding exactly what `sql` inserts.
    void seed(const std::string& sql) {
        // The catalogue lives inside `.tarnwick`, so that directory has to exist before the open.
        fs::create_directories(dir / ".tarnwick");
        // The tables the seeded INSERTs fill come from this opening. One test runs only `SELECT 1`
        // here and still lists an empty catalogue.
        auto db = db::open_catalogue(dir.path());
        ASSERT_TRUE(db.has_value()) << db.error();
        auto done = db->exec(sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    TempDir dir;
};

// Flattens a checkpoint into one pipe-separated string so a whole listing can be compared at once.
// An absent optional prints as `<null>`, which keeps NULL apart from an empty string. Files are
// appended as `path:size,`, so checkpoint A ends in `B.txt:3,a/x.txt:0,b.txt:4,` and a checkpoint
// without files ends right after the last `|`.
std::string describe(const ListedCheckpoint& c) {
    std::string out = c.checkpoint_id + "|" + c.created_at + "|" + c.message + "|" + std::to_string(c.file_count) +
                      "|" + std::to_string(c.total_size_bytes) + "|" + (c.pinned ? "pinned" : "-") + "|" +
                      c.trigger.value_or("<null>") + "|" + c.git_commit_message.value_or("<null>") + "|";
    for (const auto& f : c.files) out += f.relative_path + ":" + std::to_string(f.size) + ",";
    return out;
}

// A root with no catalogue lists as empty rather than failing, and listing it leaves the directory
// untouched. A root that does not exist at all lists the same way.
TEST_F(ListTest, NoCatalogueIsAnEmptyListAndCreatesNothing) {
    auto listed = list(dir.path());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(list(dir / "no/such/root").has_value());
}

TEST_F(ListTest, CatalogueWithoutCheckpointsIsAnEmptyList) {
    seed("SELECT 1");
    auto listed = list(dir.path());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_TRUE(listed->empty());
}

// Ties on `created_at` go to the greater id first, so D comes before C. Any non-zero `pinned`
// value (2 or -1) reads as pinned. An empty `trigger` or `git_commit_message` stays empty while
// NULL becomes nullopt. `file_count` comes from the row and not from the files, so D shows 9 with
// one file. Files sort by bytes, so `B.txt` precedes `a/x.txt` precedes `b.txt`, and the negative
// size -5 comes back as 0.
TEST_F(ListTest, EveryCheckpointNewestFirstWithItsFilesInByteOrder) {
    // Written by a tool whose `trigger` column may hold NULL.
    fs::create_directories(dir / ".tarnwick");
    // The table is created before `seed` opens the catalogue, so it keeps this definition with a
    // nullable `trigger`. It has no `git_commit_message` or `engine_version` columns, yet the
    // INSERT below names both, so the seeding relies on the opening to add them.
    ASSERT_TRUE(db::open_catalogue_uninitialized(dir.path())
                    ->exec("CREATE TABLE checkpoints ( id INTEGER PRIMARY KEY, checkpoint_id TEXT UNIQUE NOT NULL, "
                           "message TEXT NOT NULL, created_at TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, "
                           "total_size_bytes INTEGER NOT NULL DEFAULT 0, file_count INTEGER NOT NULL DEFAULT 0, "
                           "trigger TEXT)"));
    seed(R"(
        INSERT INTO checkpoints(checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, trigger,
                                git_commit_message, engine_version)
        VALUES ('A', 'oldest', '2024-01-01T00:00:00.000000Z', 0, 10, 3, 'manual', 'fix', 'rust-v2'),
               ('C', 'tie low', '2025-01-01T00:00:00.000000Z', 2, 0, 0, NULL, '', NULL),
               ('D', 'tie high', '2025-01-01T00:00:00.000000Z', -1, 7, 9, '', NULL, 'legacy-v1'),
               ('B', 'newest', '2026-01-01T00:00:00.000000Z', 1, 5, 1, 'commit', NULL, 'rust-v2');
        INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size)
        VALUES ('A', 'b.txt', 'h', 4), ('A', 'B.txt', 'h', 3), ('A', 'a/x.txt', 'h', -5),
               ('B', 'only.txt', 'h', 5), ('D', 'd.txt', 'h', 7);
    )");
    auto listed = list(dir.path());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> got;
    for (const auto& c : *listed) got.push_back(describe(c));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "B|2026-01-01T00:00:00.000000Z|newest|1|5|pinned|commit|<null>|only.txt:5,",
                       "D|2025-01-01T00:00:00.000000Z|tie high|9|7|pinned||<null>|d.txt:7,",
                       "C|2025-01-01T00:00:00.000000Z|tie low|0|0|pinned|<null>||",
                       "A|2024-01-01T00:00:00.000000Z|oldest|3|10|-|manual|fix|B.txt:3,a/x.txt:0,b.txt:4,",
                   }));

    // The rows alone: same checkpoints, same order, no file read.
    auto headers = list_headers(dir.path());
    ASSERT_TRUE(headers.has_value()) << headers.error();
    got.clear();
    for (const auto& c : *headers) got.push_back(describe(c));
    // The headers hold the same values, but each string stops after its last `|` because `files`
    // is empty.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "B|2026-01-01T00:00:00.000000Z|newest|1|5|pinned|commit|<null>|",
                       "D|2025-01-01T00:00:00.000000Z|tie high|9|7|pinned||<null>|",
                       "C|2025-01-01T00:00:00.000000Z|tie low|0|0|pinned|<null>||",
                       "A|2024-01-01T00:00:00.000000Z|oldest|3|10|-|manual|fix|",
                   }));
}

// Each case stores one row whose `file_count`, `total_size_bytes` and `pinned` values are given in
// that order, and exactly one of them is NULL, text, real or negative. The expected message names
// the value's kind together with the column's index and name in the listing's row (3, 4 or 5). A
// negative `file_count` fails as out of range rather than being clamped.
TEST_F(ListTest, AValueOfTheWrongKindFailsTheWholeListing) {
    struct Case {
        const char* values;
        const char* message;
    };
    const Case cases[] = {
        {"NULL, 0, 0", "Invalid column type Null at index: 3, name: file_count"},
        {"'many', 0, 0", "Invalid column type Text at index: 3, name: file_count"},
        {"1, 2.5, 0", "Invalid column type Real at index: 4, name: total_size_bytes"},
        {"1, 1, NULL", "Invalid column type Null at index: 5, name: pinned"},
        {"-1, 0, 0", "Integer -1 out of range at index: 3, name: file_count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        // A fresh root per case keeps one bad row from leaking into the next case.
        TempDir root;
        fs::create_directories(root / ".tarnwick");
        {
            // A catalogue written by a tool that did not keep the NOT NULL constraints.
            auto db = db::open_catalogue_uninitialized(root.path());
            // The table is built without NOT NULL constraints so that SQLite accepts the NULLs
            // these cases need.
            ASSERT_TRUE(
                db->exec("CREATE TABLE checkpoints (id INTEGER PRIMARY KEY, checkpoint_id TEXT UNIQUE, "
                         "message TEXT, created_at TEXT, pinned INTEGER, total_size_bytes INTEGER, "
                         "file_count INTEGER)"));
            ASSERT_TRUE(db->exec(std::string("INSERT INTO checkpoints(checkpoint_id, message, created_at, "
                                             "file_count, total_size_bytes, pinned) VALUES ('X', 'm', 't', ") +
                                 c.values + ")"));
        }
        // By this point the inner block has closed, so the writing connection is already gone when
        // the listing opens the catalogue.
        auto listed = list(root.path());
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error(), c.message);
    }
}

// Drops the file index through an opened catalogue, then checks that a later `list` recreates it.
// It reads the plan SQLite reports for the per-checkpoint file query to confirm the index is used.
TEST_F(ListTest, FileQueriesUseTheCheckpointIndexAlsoOnOlderCatalogues) {
    seed("DROP INDEX idx_checkpoint_files_checkpoint_id");
    ASSERT_TRUE(list(dir.path()).has_value());  // the opening brings the index back
    auto db = db::open_catalogue_uninitialized(dir.path());
    auto plan = db->prepare(
        "EXPLAIN QUERY PLAN SELECT relative_path, size FROM checkpoint_files WHERE checkpoint_id = ? "
        "ORDER BY relative_path ASC");
    ASSERT_TRUE(plan.has_value());
    std::string details;
    while (*plan->step()) details += *plan->text(3) + ";";
    // Column 3 of an `EXPLAIN QUERY PLAN` row is its detail text, and the details of all rows are
    // joined with `;` so the message shows the whole plan.
    EXPECT_NE(details.find("USING INDEX idx_checkpoint_files_checkpoint_id"), std::string::npos) << details;
}

// Goes through `ipc::handle` rather than calling `list` directly. The result marker is "listed"
// and the checkpoints come newest first with their files.
TEST_F(ListTest, DispatcherListsCreatedCheckpoints) {
    write_file(dir / "a.txt", "a");
    // The first creation passes empty metadata. The second sets only the third field, which the
    // assertions below read back as `git_commit_message`.
    ASSERT_TRUE(checkpoint::create::create_with_metadata(dir.path(), "one", {}));
    write_file(dir / "b.txt", "bb");
    ASSERT_TRUE(
        checkpoint::create::create_with_metadata(dir.path(), "two", {std::nullopt, std::nullopt, "commit msg"}));

    auto response = ipc::handle(ipc::CheckpointList{dir.path().string()});
    auto* ok = std::get_if<ipc::OkResponse>(&response);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->result, "listed");
    ASSERT_TRUE(ok->checkpoints.has_value());
    ASSERT_EQ(ok->checkpoints->size(), 2u);
    const auto& newest = (*ok->checkpoints)[0];
    EXPECT_EQ(newest.message, "two");
    // The second checkpoint holds a.txt (1 byte) and b.txt (2 bytes), so its file count is 2 and
    // its total is 1 + 2 = 3. `trigger` reads "manual" even though none was passed.
    EXPECT_EQ(newest.file_count, 2u);
    EXPECT_EQ(newest.total_size_bytes, 3u);
    EXPECT_EQ(newest.trigger, "manual");
    EXPECT_EQ(newest.git_commit_message, "commit msg");
    ASSERT_EQ(newest.files.size(), 2u);
    EXPECT_EQ(newest.files[1].relative_path, "b.txt");
    EXPECT_EQ(newest.files[1].size, 2u);
    EXPECT_EQ((*ok->checkpoints)[1].message, "one");

    fs::create_directories(dir / "broken/.tarnwick");
    // The text is a plain file and not a SQLite database. The listing's failure comes back as an
    // `ErrorResponse` whose message is SQLite's own error text, under the code
    // `CHECKPOINT_LIST_FAILED`.
    write_file(dir / "broken/.tarnwick/tarnwick.db", "this is not a database file, just text long enough");
    auto failed = ipc::handle(ipc::CheckpointList{(dir / "broken").string()});
    auto* error = std::get_if<ipc::ErrorResponse>(&failed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "CHECKPOINT_LIST_FAILED");
    EXPECT_EQ(error->message, "file is not a database");
}

}  // namespace
}  // namespace tarnwick::checkpoint
