/*
 * Tests the backup graph summary, which groups checkpoint_files rows by normalized path into a
 * tree whose nodes add up sizes over all checkpoints. Requests go through test::respond or
 * respond_json with an ipc::BackupGraphSummary. Each fixture builds its catalogue under a TempDir
 * and closes its connection in an inner scope before the call. Further cases cover lexical path
 * normalization, rows left out, a missing table or file, symlinked catalogues, a value of the
 * wrong type, and that reading leaves `.tarnwick/` metadata unchanged.
 */
#include "catalogue/graph_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/catalogue_fixture.hpp"

namespace tarnwick::catalogue::graph_summary {
namespace {

using nlohmann::json;
using test::current_catalogue;
using test::run_sql;
using test::TempDir;

// The warning expected when no catalogue file exists. It is also the answer when the catalogue is
// a link whose target is missing.
const std::string kNoCatalogue = "Rust backup DB가 아직 없어요. 백업을 먼저 만들어 주세요.";

// Sends the request and parses the reply as JSON, for tests that check single fields rather than
// the whole text.
json summarize_json(const TempDir& dir) { return test::respond_json(ipc::BackupGraphSummary{dir.path().string()}); }

// One checkpoint row per (path, size) pair; rows of one checkpoint share its id.
void add_files(base::sqlite::Connection& db, const std::string& checkpoint,
               const std::vector<std::pair<std::string, std::int64_t>>& files) {
    // OR IGNORE lets a repeated checkpoint id skip this insert instead of failing. The id is
    // spliced into the SQL text, so ids passed here must not contain quotes.
    run_sql(db, "INSERT OR IGNORE INTO checkpoints (checkpoint_id, message, created_at) VALUES ('" + checkpoint +
                    "', 'm', 't')");
    auto stmt =
        db.prepare("INSERT INTO checkpoint_files (checkpoint_id, relative_path, hash, size) VALUES (?, ?, 'h', ?)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error();
    for (const auto& [path, size] : files) {
        // Resetting before each set of binds lets one prepared statement insert every row.
        stmt->reset();
        ASSERT_TRUE(stmt->bind_text(1, checkpoint));
        ASSERT_TRUE(stmt->bind_text(2, path));
        // Size is bound as an integer, which is the column type the summary reads; a REAL value
        // makes the call fail, as RowOfTheWrongKindEndsTheCall shows.
        ASSERT_TRUE(stmt->bind_int(3, size));
        ASSERT_TRUE(stmt->run().has_value());
    }
}

TEST(GraphSummary, NoCatalogueGivesTheEmptyRootAndAWarning) {
    TempDir dir;
    // Even with no catalogue the call succeeds: db_exists is false, there are zero rows, the fixed
    // root node has no children, and there is exactly one warning.
    EXPECT_EQ(test::respond(ipc::BackupGraphSummary{dir.path().string()}),
              R"({"status":"ok","result":"backup_graph_summary","db_exists":false,"file_row_count":0,)"
              R"("root":{"id":"root","name":"백업","path":"","size_bytes":0,"children":[]},"warnings":[)" +
                  test::json_quote(kNoCatalogue) + "]}");
}

TEST(GraphSummary, SizesAddUpOverCheckpointsAndChildrenSortBySizeThenName) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        add_files(db, "c1", {{"src/a.rs", 10}, {"src/b.rs", 30}, {"x", 5}, {"y", 5}});
        add_files(db, "c2", {{"src/a.rs", 10}});
    }
    // Worked numbers: src/a.rs is 10 in both c1 and c2, so 20, and src/b.rs is 30, so src is 50. x
    // and y are 5 each, the root is 60 and there are 5 rows. b.rs comes before a.rs because larger
    // sizes come first, and x comes before y at equal size by name.
    EXPECT_EQ(test::respond(ipc::BackupGraphSummary{dir.path().string()}),
              R"({"status":"ok","result":"backup_graph_summary","db_exists":true,"file_row_count":5,)"
              R"("root":{"id":"root","name":"백업","path":"","size_bytes":60,"children":[)"
              R"({"id":"src","name":"src","path":"src","size_bytes":50,"children":[)"
              R"({"id":"src/b.rs","name":"b.rs","path":"src/b.rs","size_bytes":30,"children":[]},)"
              R"({"id":"src/a.rs","name":"a.rs","path":"src/a.rs","size_bytes":20,"children":[]}]},)"
              R"({"id":"x","name":"x","path":"x","size_bytes":5,"children":[]},)"
              R"({"id":"y","name":"y","path":"y","size_bytes":5,"children":[]}]},"warnings":[]})");
}

TEST(GraphSummary, PathsAreNormalizedLexically) {
    using List = std::vector<std::string_view>;
    const struct {
        const char* path;
        List expected;
    } cases[] = {
        {"./x/../y.txt", List{"x", "y.txt"}},
        {"x\\y.txt", List{"x", "y.txt"}},
        {"//a///b/", List{"a", "b"}},
        {"/./../", List{}},
        {"", List{}},
        {"...", List{"..."}},
        {"a/.b/c", List{"a", ".b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized_components(c.path), c.expected) << c.path;
}

TEST(GraphSummary, OnlyPositiveSizesAndNonEmptyPathsContribute) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        // Worked numbers: zero and neg are excluded by size, and "/./.." normalizes to no
        // components. The first two rows both land on x/y.txt for 3 + 4 = 7. The row x adds 1, so
        // node x is 8, the root is 8, and 3 rows count.
        add_files(db, "c1", {{"./x/../y.txt", 3}, {"x\\y.txt", 4}, {"zero", 0}, {"neg", -9}, {"/./..", 8}, {"x", 1}});
    }
    const auto out = summarize_json(dir);
    EXPECT_EQ(out["file_row_count"], 3);
    EXPECT_EQ(out["root"]["size_bytes"], 8);
    const auto& x = out["root"]["children"][0];
    ASSERT_EQ(out["root"]["children"].size(), 1u);
    // `x` is a file row and a folder at once: one node with both sizes.
    EXPECT_EQ(x["path"], "x");
    EXPECT_EQ(x["size_bytes"], 8);
    ASSERT_EQ(x["children"].size(), 1u);
    EXPECT_EQ(x["children"][0]["id"], "x/y.txt");
    EXPECT_EQ(x["children"][0]["size_bytes"], 7);
}

TEST(GraphSummary, MissingFilesTableIsAWarningNotAFailure) {
    TempDir dir;
    // The catalogue holds a checkpoints table but no checkpoint_files. The summary reports that
    // the database exists, with an empty tree and a warning, and writes nothing.
    test::raw_catalogue(dir.path(), "CREATE TABLE checkpoints (id INTEGER PRIMARY KEY)");
    const auto before = test::metadata_state(dir.path());
    const auto out = summarize_json(dir);
    EXPECT_EQ(out["db_exists"], true);
    EXPECT_EQ(out["file_row_count"], 0);
    EXPECT_EQ(out["root"]["children"], json::array());
    EXPECT_EQ(out["warnings"], json{"checkpoint_files table이 없어 백업 범위 그래프를 표시하지 않습니다."});
    EXPECT_EQ(test::metadata_state(dir.path()), before);
}

TEST(GraphSummary, CatalogueThatIsALinkIsRefusedUnlessItsTargetIsMissing) {
    TempDir dir;
    TempDir elsewhere;
    { auto db = current_catalogue(elsewhere.path()); }
    std::filesystem::create_directories(dir / ".tarnwick");
    // A link to a real catalogue is refused outright. After it is replaced by a dangling link, the
    // same path counts as no catalogue, with the usual warning instead of an error.
    std::filesystem::create_symlink(test::catalogue_file(elsewhere.path()), test::catalogue_file(dir.path()));
    auto out = summarize_json(dir);
    EXPECT_EQ(out["code"], "BACKUP_GRAPH_SUMMARY_FAILED");
    EXPECT_EQ(out["message"], "backup graph summary refuses to follow symlinks");

    std::filesystem::remove(test::catalogue_file(dir.path()));
    std::filesystem::create_symlink(dir / "nowhere.db", test::catalogue_file(dir.path()));
    out = summarize_json(dir);
    EXPECT_EQ(out["db_exists"], false);
    EXPECT_EQ(out["warnings"], json{kNoCatalogue});
}

TEST(GraphSummary, RowOfTheWrongKindEndsTheCall) {
    TempDir dir;
    // Row 'b' stores 2.5, which SQLite keeps as REAL. The reader asks for an integer, so the whole
    // call fails with the row reader's message behind the summary's prefix.
    test::raw_catalogue(dir.path(),
                        "CREATE TABLE checkpoint_files (relative_path, size);"
                        "INSERT INTO checkpoint_files VALUES ('a', 1), ('b', 2.5);");
    const auto out = summarize_json(dir);
    EXPECT_EQ(out["code"], "BACKUP_GRAPH_SUMMARY_FAILED");
    EXPECT_EQ(out["message"],
              "failed to parse backup graph summary row: Invalid column type Real at index: 1, name: size");
}

TEST(GraphSummary, WalCatalogueIsReadWithoutCreatingSideFiles) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        add_files(db, "c1", {{"a/b", 2}});
    }
    // current_catalogue leaves the file in WAL mode, as the maintenance dry run reports. An
    // unchanged snapshot shows the read created no -wal or -shm file beside it.
    const auto before = test::metadata_state(dir.path());
    EXPECT_EQ(summarize_json(dir)["root"]["size_bytes"], 2);
    EXPECT_EQ(test::metadata_state(dir.path()), before);
}

}  // namespace
}  // namespace tarnwick::catalogue::graph_summary
