// The catalogue tools against catalogue files that are not SQLite, cut short, or damaged in
// a page: each answers with its own error code and SQLite's text (maintenance reports a
// damaged page as its quick_check blocker), and no file under `.tarnwick/` changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/catalogue_fixture.hpp"

namespace tarnwick::catalogue {
namespace {

using nlohmann::json;
using test::run_sql;
using test::TempDir;

// The page size the catalogue is written with (the maintenance tests also see 4096). It turns a
// one-based root page number p into the byte offset (p - 1) * 4096; for example, root page 3
// starts at byte 8192.
constexpr std::uintmax_t kPageSize = 4096;

// A current catalogue with enough rows that its tables span several pages.
void healthy_catalogue(const TempDir& dir) {
    auto db = test::current_catalogue(dir.path());
    // Inserts 300 rows into each table, with ids 'c1' to 'c300' shared between them, so each table
    // grows past its root page and the damage below hits a real multi-page b-tree.
    run_sql(db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO checkpoints (checkpoint_id, message, created_at) SELECT 'c' || i, 'message ' || i, 't' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
            "INSERT INTO checkpoint_files (checkpoint_id, relative_path, hash, size) "
            "SELECT 'c' || i, 'src/file' || i || '.rs', 'h', i FROM n;");
}

// Reads a table's one-based root page number from sqlite_master through a read-only connection, so
// the lookup itself writes nothing to the file it is about to damage.
std::int64_t root_page(const TempDir& dir, const std::string& table) {
    auto db = base::sqlite::Connection::open(test::catalogue_file(dir.path()), SQLITE_OPEN_READONLY, 0);
    EXPECT_TRUE(db.has_value());
    auto stmt = db->prepare("SELECT rootpage FROM sqlite_master WHERE name = ?");
    EXPECT_TRUE(stmt->bind_text(1, table).has_value());
    EXPECT_TRUE(*stmt->step());
    return *stmt->integer(0);
}

// Writes 8192 bytes of 'x' where the catalogue belongs. The header check then fails with "file is
// not a database" before any table is read.
void not_sqlite(const TempDir& dir) {
    std::filesystem::create_directories(dir / ".tarnwick");
    test::write_file(test::catalogue_file(dir.path()), std::string(8192, 'x'));
}

void cut_short(const TempDir& dir) {
    healthy_catalogue(dir);
    // Keeps only the first two pages. Table pages beyond them are gone, so reading those pages
    // reports a malformed image rather than a bad header.
    std::filesystem::resize_file(test::catalogue_file(dir.path()), 2 * kPageSize);
}

// The b-tree header of both tables' root pages overwritten: every read of them fails.
void damaged_pages(const TempDir& dir) {
    healthy_catalogue(dir);
    for (const char* table : {"checkpoints", "checkpoint_files"}) {
        const auto page = root_page(dir, table);
        // For each table, overwrites 12 bytes starting at its root page's offset; for example,
        // root page 4 is scribbled from byte 12288.
        test::scribble(test::catalogue_file(dir.path()), (static_cast<std::uintmax_t>(page) - 1) * kPageSize, 12);
    }
}

struct Expected {
    std::string viewer, graph, maintenance;  // error messages; empty maintenance: a blocker
};

TEST(DamagedCatalogue, EveryToolAnswersWithSqliteTextAndChangesNothing) {
    const std::string notadb = "file is not a database";
    const std::string corrupt = "database disk image is malformed";
    // The viewer reports SQLite's text bare, while the graph summary prefixes it with the stage
    // that failed. A bad header or a short file fails while the tables are inspected, but a
    // damaged page is only noticed when rows are parsed.
    const struct {
        const char* name;
        std::function<void(const TempDir&)> make;
        Expected expected;
    } cases[] = {
        {"not SQLite at all", not_sqlite, {notadb, "failed to inspect backup DB tables: " + notadb, notadb}},
        {"cut short", cut_short, {corrupt, "failed to inspect backup DB tables: " + corrupt, corrupt}},
        {"damaged in a page", damaged_pages, {corrupt, "failed to parse backup graph summary row: " + corrupt, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh directory. The metadata snapshot is taken before any tool runs
        // and compared after every call, so a tool that leaves any file behind or alters one fails
        // the case.
        TempDir dir;
        c.make(dir);
        const auto before = test::metadata_state(dir.path());
        const std::string root = dir.path().string();

        const auto viewer = test::respond_json(ipc::BackupDbViewerInspect{root});
        EXPECT_EQ(viewer["code"], "BACKUP_DB_VIEWER_INSPECT_FAILED");
        EXPECT_EQ(viewer["message"], c.expected.viewer);
        EXPECT_EQ(test::metadata_state(dir.path()), before);

        const auto graph = test::respond_json(ipc::BackupGraphSummary{root});
        EXPECT_EQ(graph["code"], "BACKUP_GRAPH_SUMMARY_FAILED");
        EXPECT_EQ(graph["message"], c.expected.graph);
        EXPECT_EQ(test::metadata_state(dir.path()), before);

        // Maintenance runs both as a dry run and as an apply. With a damaged page it answers ok
        // with the quick_check blocker instead of an error, so even apply must stop there.
        for (const bool apply : {false, true}) {
            SCOPED_TRACE(apply ? "apply" : "dry run");
            const auto maintenance = test::respond_json(ipc::BackupDbMaintenance{root, apply});
            if (c.expected.maintenance.empty()) {
                EXPECT_EQ(maintenance["status"], "ok");
                ASSERT_EQ(maintenance["blockers"].size(), 1u);
                const std::string blocker = maintenance["blockers"][0];
                // The blocker is the quick_check text verbatim after a fixed prefix; the rfind at
                // position 0 checks that the prefix starts the string.
                EXPECT_EQ(blocker, "quick_check failed: " + maintenance["quick_check"].get<std::string>());
                EXPECT_EQ(blocker.rfind("quick_check failed: *** in database main ***\n", 0), 0u) << blocker;
                EXPECT_NE(blocker.find("btreeInitPage() returns error code 11"), std::string::npos) << blocker;
                // A null backup path and equal before and after sizes show that apply took no
                // action once blocked.
                EXPECT_EQ(maintenance["backup_path"], nullptr);
                EXPECT_EQ(maintenance["after"], maintenance["before"]);
            } else {
                EXPECT_EQ(maintenance["code"], "BACKUP_DB_MAINTENANCE_FAILED");
                EXPECT_EQ(maintenance["message"], c.expected.maintenance);
            }
            EXPECT_EQ(test::metadata_state(dir.path()), before);
        }
    }
}

}  // namespace
}  // namespace tarnwick::catalogue
