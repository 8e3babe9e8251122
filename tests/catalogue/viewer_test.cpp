/*
 * Runs the backup-DB viewer inspection end to end on catalogues built in temporary directories and
 * checks the JSON reply. Fixture helpers build either a current catalogue, which fill then
 * populates, or a raw one from given SQL; inspect_json sends the inspect request and parses the
 * answer. Tests cover a missing database, every figure of a full catalogue, member and row order,
 * older or foreign table shapes turned into zeros and warnings, schema-version warnings, and type
 * errors returned as failures. They also cover WAL handling, where the files on disk must stay
 * byte-for-byte unchanged.
 */
#include "catalogue/viewer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/catalogue_fixture.hpp"

namespace tarnwick::catalogue::viewer {
namespace {

using nlohmann::json;
using test::current_catalogue;
using test::raw_catalogue;
using test::run_sql;
using test::TempDir;

// Expected warning texts, compared verbatim. kNoCatalogue is the only warning when the database
// file is absent; each of the others is added for one missing or outdated table.
const std::string kNoCatalogue = "Rust backup DB가 아직 없어요. 백업을 먼저 만들어 주세요.";
const std::string kNoCheckpoints = "checkpoints table이 없어 백업 row 요약을 0으로 표시합니다.";
const std::string kNoCas = "cas_objects table이 없어 object store 요약을 0으로 표시합니다.";
const std::string kNoRetention = "retention_policy table이 없어 정리 정책을 표시하지 않습니다.";
const std::string kOldRetention = "retention_policy schema가 오래되어 정리 정책을 표시하지 않습니다.";
const std::string kOldCheckpoints = "checkpoints schema가 오래되어 백업 row를 표시하지 않습니다.";

// Sends one inspect request for the directory as project root and parses the reply, so checks can
// address members by name.
json inspect_json(const TempDir& dir) { return test::respond_json(ipc::BackupDbViewerInspect{dir.path().string()}); }

// Three checkpoints of different kinds and three objects in a current catalogue.
void fill(base::sqlite::Connection& db) {
    // The tests derive these figures from the rows below. Two rows are rust-v2 and one has a NULL
    // engine, giving rust_v2_count 2 and legacy_count 1. Checkpoint sizes give original
    // 100+300+0=400 and stored 60+40+0=100. Objects give refs 2+1+3=6, stored 40+50+5=95 and
    // original 100+50+10=160. The 'yes' spelling turns auto_backup_on_commit on.
    run_sql(db,
            "INSERT INTO checkpoints (checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, "
            "engine_version, parent_checkpoint_id, original_size_bytes, stored_size_bytes, reused_file_count, "
            "changed_file_count, trigger, git_commit_sha, git_commit_message) VALUES "
            "('20250101000000000000Z', 'tarnwick: checkpoint - first', '2025-01-01T00:00:00.000000Z', 0, 100, 2, "
            "'rust-v2', NULL, 100, 60, 0, 2, 'manual', NULL, NULL),"
            "('20250102000000000000Z', 'ignored', '2025-01-02T00:00:00.000000Z', 1, 300, 3, 'rust-v2', "
            "'20250101000000000000Z', 300, 40, 2, 1, 'post_commit', 'abc123', '  fix login  '),"
            "('20241231000000000000Z', '', '2024-12-31T00:00:00.000000Z', 0, 7, 1, NULL, NULL, 0, 0, 0, 0, "
            "'safe_restore', NULL, NULL);"
            "INSERT INTO cas_objects (hash, storage_path, ref_count, size, compression, stored_size) VALUES "
            "('a', 'x', 2, 100, 'zstd', 40), ('b', 'y', 1, 50, 'none', 50), ('c', 'z', 3, 10, 'zstd', 5);"
            "UPDATE db_meta SET value = 'yes' WHERE key = 'auto_backup_on_commit';");
}

// Without tarnwick.db the reply is still complete. The side files are sized (10 + 3 = 13 total,
// database 0), every count is zero or null, and the absent object-store path is still reported.
// Only the no-catalogue warning appears, and the full string comparison also pins member order and
// how nulls are written.
TEST(DbViewer, NoCatalogueStillReportsStrayFilesAndTheObjectStorePath) {
    TempDir dir;
    test::write_file(dir / ".tarnwick/tarnwick.db-wal", std::string(10, 'w'));
    test::write_file(dir / ".tarnwick/tarnwick.db-shm", std::string(3, 's'));
    const std::string db = (dir / ".tarnwick/tarnwick.db").string();
    const std::string objects = (dir / ".tarnwick/rust_objects/blake3").string();
    EXPECT_EQ(test::respond(ipc::BackupDbViewerInspect{dir.path().string()}),
              R"({"status":"ok","result":"backup_db_viewer_inspect","db_exists":false,"db_path":)" +
                  test::json_quote(db) +
                  R"(,"db_file":{"database_bytes":0,"wal_bytes":10,"shm_bytes":3,"total_bytes":13},)"
                  R"("schema_version":null,"checkpoint_count":0,"rust_v2_count":0,"legacy_count":0,)"
                  R"("cas_object_count":0,"cas_ref_count":0,"total_original_size_bytes":0,)"
                  R"("total_stored_size_bytes":0,"auto_backup_on_commit":false,"retention_policy":null,)"
                  R"("object_store":{"exists":false,"path":)" +
                  test::json_quote(objects) +
                  R"(,"compression_summary":[],"stored_size_bytes":0,"original_size_bytes":0},)"
                  R"("checkpoints":[],"warnings":[)" +
                  test::json_quote(kNoCatalogue) + "]}");
}

// Every aggregate is checked against the numbers fill inserted. schema_version comes back as the
// stored text "3", not a number, and compression_summary is sorted by compression name.
TEST(DbViewer, CurrentCatalogueReportsEveryFigureAndRowNewestFirst) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        fill(db);
    }
    // Creating the object directory only makes object_store.exists true. It holds no objects, so
    // the summary figures come from the cas_objects rows.
    std::filesystem::create_directories(dir / ".tarnwick/rust_objects/blake3");
    const auto out = inspect_json(dir);

    EXPECT_EQ(out["db_exists"], true);
    EXPECT_EQ(out["schema_version"], "3");
    EXPECT_EQ(out["checkpoint_count"], 3);
    EXPECT_EQ(out["rust_v2_count"], 2);
    EXPECT_EQ(out["legacy_count"], 1);
    EXPECT_EQ(out["cas_object_count"], 3);
    EXPECT_EQ(out["cas_ref_count"], 6);
    EXPECT_EQ(out["total_original_size_bytes"], 400);
    EXPECT_EQ(out["total_stored_size_bytes"], 100);
    EXPECT_EQ(out["auto_backup_on_commit"], true);
    EXPECT_EQ(out["retention_policy"], json::parse(R"({"keep_latest":30,"keep_daily_days":14,"keep_weekly_weeks":8,
        "max_total_size_bytes":1073741824,"max_age_days":180,"min_keep":20})"));
    EXPECT_EQ(out["object_store"]["exists"], true);
    EXPECT_EQ(out["object_store"]["compression_summary"],
              json::parse(R"([{"compression":"none","object_count":1},{"compression":"zstd","object_count":2}])"));
    EXPECT_EQ(out["object_store"]["stored_size_bytes"], 95);
    EXPECT_EQ(out["object_store"]["original_size_bytes"], 160);
    EXPECT_EQ(out["warnings"], json::array());
    // With no side files present, the total equals the main database size alone.
    EXPECT_EQ(out["db_file"]["total_bytes"], out["db_file"]["database_bytes"]);

    const auto& rows = out["checkpoints"];
    ASSERT_EQ(rows.size(), 3u);
    // The newest row comes first. Its display name uses the trimmed git commit message, while
    // git_commit_message itself is returned untouched, spaces included.
    EXPECT_EQ(rows[0], json::parse(R"({"checkpoint_id":"20250102000000000000Z",
        "display_name":"코드 저장 뒤 자동 보관 - fix login","created_at":"2025-01-02T00:00:00.000000Z","pinned":true,
        "trigger":"post_commit","trigger_label":"코드 저장 뒤 자동 보관","git_commit_sha":"abc123",
        "git_commit_message":"  fix login  ","file_count":3,"total_size_bytes":300,"original_size_bytes":300,
        "stored_size_bytes":40,"reused_file_count":2,"changed_file_count":1,"engine_version":"rust-v2",
        "parent_checkpoint_id":"20250101000000000000Z","internal_badges":["읽기 전용","Rust v2","자동 백업"]})"));
    // The tag is stripped from 'tarnwick: checkpoint - first', and a manual trigger adds no
    // prefix.
    EXPECT_EQ(rows[1]["display_name"], "first");
    EXPECT_EQ(rows[1]["internal_badges"], json::parse(R"(["읽기 전용","Rust v2","수동 백업"])"));
    // An empty message with safe_restore falls back to the trigger label, and the NULL engine
    // gives no engine badge.
    EXPECT_EQ(rows[2]["display_name"], "복원 보호용 내부 저장본");
    EXPECT_EQ(rows[2]["engine_version"], nullptr);
    EXPECT_EQ(rows[2]["internal_badges"], json::parse(R"(["읽기 전용","복원 보호"])"));
}

// ordered_json keeps members in the order they were written, so the exact key sequence of the
// reply and of a row can be compared.
TEST(DbViewer, MembersFollowResultInTheirWireOrder) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        fill(db);
    }
    const auto out = nlohmann::ordered_json::parse(test::respond(ipc::BackupDbViewerInspect{dir.path().string()}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "result", "db_exists", "db_path", "db_file", "schema_version",
                                              "checkpoint_count", "rust_v2_count", "legacy_count", "cas_object_count",
                                              "cas_ref_count", "total_original_size_bytes", "total_stored_size_bytes",
                                              "auto_backup_on_commit", "retention_policy", "object_store",
                                              "checkpoints", "warnings"}));
    std::vector<std::string> row_keys;
    for (const auto& [key, value] : out["checkpoints"][0].items()) row_keys.push_back(key);
    EXPECT_EQ(row_keys, (std::vector<std::string>{"checkpoint_id", "display_name", "created_at", "pinned", "trigger",
                                                  "trigger_label", "git_commit_sha", "git_commit_message", "file_count",
                                                  "total_size_bytes", "original_size_bytes", "stored_size_bytes",
                                                  "reused_file_count", "changed_file_count", "engine_version",
                                                  "parent_checkpoint_id", "internal_badges"}));
}

// Rows sort by created_at as text, then by checkpoint_id, both descending. 'b' and 'a' share a
// date so b comes before a, and '2025-01-02' sorts above both.
TEST(DbViewer, RowsAreOrderedByCreationTextThenIdDescending) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        run_sql(
            db,
            "INSERT INTO checkpoints (checkpoint_id, message, created_at) VALUES "
            "('b', 'm', '2025-01-01'), ('c', 'm', '2024-12-31'), ('a', 'm', '2025-01-01'), ('d', 'm', '2025-01-02')");
    }
    const auto rows = inspect_json(dir)["checkpoints"];
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row["checkpoint_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "a", "c"}));
}

// Catalogues of other shapes, made without the engine's initialization.
TEST(DbViewer, OlderAndNewerShapesTurnIntoZerosListsAndWarnings) {
    // A checkpoints table without the later columns. Rows read from it get null engine and trigger
    // and zero sizes.
    const std::string checkpoints_v1 =
        "CREATE TABLE checkpoints ( id INTEGER PRIMARY KEY, checkpoint_id TEXT UNIQUE NOT NULL, message TEXT NOT NULL, "
        "created_at TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, total_size_bytes INTEGER NOT NULL DEFAULT 0, "
        "file_count INTEGER NOT NULL DEFAULT 0 );"
        "INSERT INTO checkpoints (checkpoint_id, message, created_at, total_size_bytes, file_count) VALUES "
        "('one', 'first', '2024-01-01', 5, 1), ('two', 'second', '2024-01-02', 6, 2);";
    // Each case builds a raw catalogue from its SQL and checks only the members that shape
    // affects.
    const struct {
        const char* name;
        std::string sql;
        std::function<void(const json&)> check;
    } cases[] = {
        {"no tables at all", "",
         [](const json& out) {
             EXPECT_EQ(out["db_exists"], true);
             EXPECT_EQ(out["schema_version"], nullptr);
             EXPECT_EQ(out["checkpoint_count"], 0);
             EXPECT_EQ(out["legacy_count"], 0);
             EXPECT_EQ(out["cas_object_count"], 0);
             EXPECT_EQ(out["retention_policy"], nullptr);
             EXPECT_EQ(out["object_store"]["compression_summary"], json::array());
             // With no tables, each table's absence adds its own warning in this fixed order, and
             // every figure falls to zero or null.
             EXPECT_EQ(out["warnings"], (json{kNoCheckpoints, kNoCas, kNoRetention}));
         }},
        {"cas_objects without compression",
         "CREATE TABLE cas_objects (hash TEXT PRIMARY KEY, storage_path TEXT NOT NULL, ref_count INTEGER DEFAULT 1, "
         "hash_algo TEXT DEFAULT 'blake3', size INTEGER);"
         "INSERT INTO cas_objects (hash, storage_path, size) VALUES ('1','p',1),('2','p',2),('3','p',3),('4','p',4),"
         "('5','p',5);",
         [](const json& out) {
             // Without compression and stored_size columns, every object goes under "unknown" and
             // stored bytes count as 0. ref_count takes its column default of 1 per row, giving 5,
             // and sizes sum to 1+2+3+4+5=15.
             EXPECT_EQ(out["object_store"]["compression_summary"],
                       json::parse(R"([{"compression":"unknown","object_count":5}])"));
             EXPECT_EQ(out["cas_object_count"], 5);
             EXPECT_EQ(out["cas_ref_count"], 5);
             EXPECT_EQ(out["object_store"]["stored_size_bytes"], 0);
             EXPECT_EQ(out["object_store"]["original_size_bytes"], 15);
         }},
        {"cas_objects whose compression may be NULL",
         "CREATE TABLE cas_objects (hash TEXT PRIMARY KEY, storage_path TEXT, ref_count INTEGER, size INTEGER, "
         "compression TEXT, stored_size INTEGER);"
         "INSERT INTO cas_objects VALUES ('1','p',1,10,'zstd',4),('2','p',1,10,NULL,10),('3','p',2,10,NULL,10);",
         [](const json& out) {
             // NULL compression is grouped as "unknown". Refs total 1+1+2=4 and stored sizes
             // 4+10+10=24.
             EXPECT_EQ(out["object_store"]["compression_summary"],
                       json::parse(
                           R"([{"compression":"unknown","object_count":2},{"compression":"zstd","object_count":1}])"));
             EXPECT_EQ(out["cas_object_count"], 3);
             EXPECT_EQ(out["cas_ref_count"], 4);
             EXPECT_EQ(out["object_store"]["stored_size_bytes"], 24);
         }},
        {"checkpoints of the first version", checkpoints_v1,
         [](const json& out) {
             // Both rows lack engine_version, so both count as legacy. 'two' is listed first
             // because its created_at is later.
             EXPECT_EQ(out["checkpoint_count"], 2);
             EXPECT_EQ(out["rust_v2_count"], 0);
             EXPECT_EQ(out["legacy_count"], 2);
             EXPECT_EQ(out["total_original_size_bytes"], 0);
             ASSERT_EQ(out["checkpoints"].size(), 2u);
             const auto& row = out["checkpoints"][0];
             EXPECT_EQ(row["checkpoint_id"], "two");
             EXPECT_EQ(row["engine_version"], nullptr);
             EXPECT_EQ(row["trigger"], nullptr);
             // A missing trigger is labelled the same as a manual backup.
             EXPECT_EQ(row["trigger_label"], "수동 백업");
             EXPECT_EQ(row["original_size_bytes"], 0);
             EXPECT_EQ(row["internal_badges"], json::parse(R"(["읽기 전용","수동 백업"])"));
         }},
        {"checkpoints without message",
         "CREATE TABLE checkpoints (id INTEGER PRIMARY KEY, checkpoint_id TEXT, created_at TEXT, pinned INTEGER, "
         "total_size_bytes INTEGER, file_count INTEGER, engine_version TEXT);"
         "INSERT INTO checkpoints (checkpoint_id, engine_version) VALUES ('a', 'rust-v2'), ('b', NULL);",
         [](const json& out) {
             // Without a message column no row can be listed, yet the counts still come from the
             // table: one rust-v2 and one NULL engine. The outdated-checkpoints warning follows
             // the missing-table warnings.
             EXPECT_EQ(out["checkpoints"], json::array());
             EXPECT_EQ(out["checkpoint_count"], 2);
             EXPECT_EQ(out["rust_v2_count"], 1);
             EXPECT_EQ(out["legacy_count"], 1);
             EXPECT_EQ(out["warnings"], (json{kNoCas, kNoRetention, kOldCheckpoints}));
         }},
        {"retention_policy without min_keep",
         "CREATE TABLE retention_policy (id INTEGER PRIMARY KEY, keep_latest INTEGER, keep_daily_days INTEGER, "
         "keep_weekly_weeks INTEGER, max_total_size_bytes INTEGER, max_age_days INTEGER);"
         "INSERT INTO retention_policy (id, keep_latest) VALUES (1, 5);",
         [](const json& out) {
             // A retention table missing any expected column gets the outdated-schema warning in
             // place of the missing-table one, and no policy is shown.
             EXPECT_EQ(out["retention_policy"], nullptr);
             EXPECT_EQ(out["warnings"], (json{kNoCheckpoints, kNoCas, kOldRetention}));
         }},
        {"retention_policy without its row",
         "CREATE TABLE retention_policy (id INTEGER PRIMARY KEY, keep_latest INTEGER, keep_daily_days INTEGER, "
         "keep_weekly_weeks INTEGER, max_total_size_bytes INTEGER, max_age_days INTEGER, min_keep INTEGER);",
         [](const json& out) {
             // A well-formed table with no row yields a null policy and adds no warning.
             EXPECT_EQ(out["retention_policy"], nullptr);
             EXPECT_EQ(out["warnings"], (json{kNoCheckpoints, kNoCas}));
         }},
        {"db_meta of another shape",
         "CREATE TABLE db_meta (name TEXT PRIMARY KEY, data TEXT);"
         "INSERT INTO db_meta VALUES ('schema_version', '9'), ('auto_backup_on_commit', '1');",
         [](const json& out) {
             // A db_meta with other column names is read as holding neither key. The version is
             // therefore null and the flag off, even though the values are present.
             EXPECT_EQ(out["schema_version"], nullptr);
             EXPECT_EQ(out["auto_backup_on_commit"], false);
         }},
    };
    // Each case runs in a fresh directory. metadata_state is taken before and after to show that
    // inspection changes nothing on disk.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        raw_catalogue(dir.path(), c.sql);
        const auto before = test::metadata_state(dir.path());
        c.check(inspect_json(dir));
        EXPECT_EQ(test::metadata_state(dir.path()), before);
    }
}

// Only versions that parse to 4 or more warn, and the stored text is echoed as is, so "+04" stays
// "+04". Unparsable text and a missing row give no warning.
TEST(DbViewer, NewerSchemaVersionsAloneAreWarnedAbout) {
    const std::string newer = "현재 엔진보다 새로운 백업 DB schema_version=4입니다. 읽기 전용으로만 표시합니다.";
    const struct {
        const char* stored;  // nullptr: no row
        json schema_version;
        json warnings;
    } cases[] = {
        {"4", "4", json{newer}},   {"+04", "+04", json{newer}},       {"3", "3", json::array()},
        {"x", "x", json::array()}, {nullptr, nullptr, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "<none>");
        TempDir dir;
        {
            auto db = current_catalogue(dir.path());
            if (c.stored) {
                run_sql(db, std::string("UPDATE db_meta SET value = '") + c.stored + "' WHERE key = 'schema_version'");
            } else {
                run_sql(db, "DELETE FROM db_meta WHERE key = 'schema_version'");
            }
        }
        const auto out = inspect_json(dir);
        EXPECT_EQ(out["schema_version"], c.schema_version);
        EXPECT_EQ(out["warnings"], c.warnings);
    }
}

// A NULL where the policy needs an integer does not become a warning. The whole request fails with
// the inspect error code and the reader's text naming the column and its index.
TEST(DbViewer, ValueOfTheWrongKindEndsTheCallWithItsText) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        run_sql(db, "UPDATE retention_policy SET keep_latest = NULL WHERE id = 1");
    }
    const auto out = inspect_json(dir);
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["code"], "BACKUP_DB_VIEWER_INSPECT_FAILED");
    EXPECT_EQ(out["message"], "Invalid column type Null at index: 0, name: keep_latest");
}

// The writer is closed before inspecting, so no -wal file exists. Reading must not create one or
// change any metadata.
TEST(DbViewer, WalCatalogueWithoutSideFilesIsReadWithoutCreatingAny) {
    TempDir dir;
    {
        auto db = current_catalogue(dir.path());
        fill(db);
    }
    ASSERT_FALSE(std::filesystem::exists(dir / ".tarnwick/tarnwick.db-wal"));
    const auto before = test::metadata_state(dir.path());
    const auto out = inspect_json(dir);
    EXPECT_EQ(out["checkpoint_count"], 3);
    EXPECT_EQ(out["db_file"]["wal_bytes"], 0);
    EXPECT_EQ(test::metadata_state(dir.path()), before);
}

// The writer stays open with automatic checkpointing off, so the inserted rows live only in the
// WAL. Inspection must see them while leaving both files byte-identical.
TEST(DbViewer, WalCatalogueWithLiveWriterShowsRowsStillInTheWal) {
    TempDir dir;
    auto writer = current_catalogue(dir.path());
    run_sql(writer, "PRAGMA wal_autocheckpoint = 0");
    fill(writer);
    const auto wal = test::read_file(dir / ".tarnwick/tarnwick.db-wal");
    const auto main_file = test::read_file(dir / ".tarnwick/tarnwick.db");
    ASSERT_GT(wal.size(), 0u);

    const auto out = inspect_json(dir);
    EXPECT_EQ(out["checkpoint_count"], 3);
    EXPECT_EQ(out["cas_object_count"], 3);
    EXPECT_EQ(out["auto_backup_on_commit"], true);
    EXPECT_GT(out["db_file"]["wal_bytes"], 0);
    EXPECT_EQ(test::read_file(dir / ".tarnwick/tarnwick.db-wal"), wal);
    EXPECT_EQ(test::read_file(dir / ".tarnwick/tarnwick.db"), main_file);
}

// The viewer must read the committed rows from a leftover WAL without merging them into the main
// file, so both copies stay byte-identical.
TEST(DbViewer, LeftoverWalOfACrashedWriterIsReadWithoutFoldingItIn) {
    TempDir dir;
    TempDir crashed;
    {
        auto writer = current_catalogue(crashed.path());
        run_sql(writer, "PRAGMA wal_autocheckpoint = 0");
        fill(writer);
        // Copy the files while the writer still has them open, as a crash would leave them.
        std::filesystem::create_directories(dir / ".tarnwick");
        for (const char* name : {"tarnwick.db", "tarnwick.db-wal", "tarnwick.db-shm"}) {
            std::filesystem::copy_file(crashed / ".tarnwick" / name, dir / ".tarnwick" / name);
        }
    }
    const auto wal = test::read_file(dir / ".tarnwick/tarnwick.db-wal");
    const auto main_file = test::read_file(dir / ".tarnwick/tarnwick.db");
    const auto out = inspect_json(dir);
    EXPECT_EQ(out["checkpoint_count"], 3);
    EXPECT_EQ(test::read_file(dir / ".tarnwick/tarnwick.db-wal"), wal);
    EXPECT_EQ(test::read_file(dir / ".tarnwick/tarnwick.db"), main_file);
}

}  // namespace
}  // namespace tarnwick::catalogue::viewer
