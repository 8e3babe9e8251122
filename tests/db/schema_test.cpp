/*
 * Checks that opening a catalogue creates or upgrades its schema and that initialize is
 * idempotent. A fresh catalogue must have every table's columns in a fixed order, its db_meta and
 * retention_policy seed rows, WAL journaling, foreign keys and one index. An old-layout catalogue
 * written through open_catalogue_uninitialized must gain the new columns with the right values.
 * The last tests cover rewriting stored relative paths to NFC, which must fail without changing
 * any row when two paths of one checkpoint would collide. The helpers read single values through
 * Connection's prepared statements.
 */
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tarnwick::db {
namespace {

using test::TempDir;

std::vector<std::string> column_names(Connection& db, const std::string& table) {
    auto stmt = db.prepare("PRAGMA table_info(" + table + ")");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(*stmt->text(1));
    return out;
}

// Returns the first column of the first row as text. A SQL NULL becomes the word "NULL", so a test
// can tell it apart from an empty string. Integer values go through integer(), so counts and sizes
// compare as plain decimals.
std::string scalar(Connection& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(*stmt->step()) << sql;
    if (stmt->is_null(0)) return "NULL";
    if (stmt->column_type(0) == 1 /* SQLITE_INTEGER */) return std::to_string(*stmt->integer(0));
    return *stmt->text(0);
}

// The catalogue's files live in .tarnwick below the root (its log is .tarnwick/tarnwick.db-wal),
// and that directory is made before opening.
Connection open_fresh(const TempDir& dir) {
    std::filesystem::create_directories(dir / ".tarnwick");
    auto db = open_catalogue(dir.path());
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
}

TEST(Schema, FreshCatalogueHasEveryTableColumnAndSeedRow) {
    TempDir dir;
    auto db = open_fresh(dir);
    EXPECT_EQ(column_names(db, "checkpoints"),
              (std::vector<std::string>{"id", "checkpoint_id", "message", "created_at", "pinned", "total_size_bytes",
                                        "file_count", "engine_version", "parent_checkpoint_id", "original_size_bytes",
                                        "stored_size_bytes", "reused_file_count", "changed_file_count", "trigger",
                                        "git_commit_sha", "git_commit_message"}));
    EXPECT_EQ(column_names(db, "checkpoint_files"),
              (std::vector<std::string>{"id", "checkpoint_id", "relative_path", "hash", "hash_algo", "size",
                                        "storage_path", "object_hash", "file_mode"}));
    EXPECT_EQ(
        column_names(db, "cas_objects"),
        (std::vector<std::string>{"hash", "storage_path", "ref_count", "hash_algo", "size", "backend", "object_uri",
                                  "encryption_key_id", "sync_state", "compression", "stored_size"}));
    EXPECT_EQ(column_names(db, "retention_policy"),
              (std::vector<std::string>{"id", "keep_latest", "keep_daily_days", "keep_weekly_weeks",
                                        "max_total_size_bytes", "max_age_days", "min_keep", "updated_at"}));
    EXPECT_EQ(scalar(db, "SELECT value FROM db_meta WHERE key = 'schema_version'"), "3");
    EXPECT_EQ(scalar(db, "SELECT value FROM db_meta WHERE key = 'auto_backup_on_commit'"), "0");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM db_meta WHERE key = 'created_at'"), "1");
    // The seeded policy: 1073741824 bytes is 1 GiB, and min_keep starts at 20.
    EXPECT_EQ(scalar(db,
                     "SELECT keep_latest || ',' || keep_daily_days || ',' || keep_weekly_weeks || ',' || "
                     "max_total_size_bytes || ',' || max_age_days || ',' || min_keep FROM retention_policy"),
              "30,14,8,1073741824,180,20");
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(db,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                     "name = 'idx_checkpoint_files_checkpoint_id'"),
              "1");
}

// Cut short at the NUL, the catalogue's path would be the user's file, which the open would
// take for a database and the initialization would fill with tables.
TEST(Schema, ARootHoldingANulByteOpensNothing) {
    TempDir dir;
    test::write_file(dir / "notes.txt", "");
    // Each opener gets the same path with one NUL byte appended; the std::string keeps that byte,
    // and the open must still fail with the message below.
    for (const auto& opener : {open_catalogue, open_catalogue_uninitialized}) {
        auto db = opener((dir / "notes.txt").string() + std::string(1, '\0'));
        ASSERT_FALSE(db.has_value());
        // "unable to open database file" is SQLite's own text for a failed open.
        EXPECT_EQ(db.error(), "unable to open database file");
    }
    // The file stays empty and the directory still holds only that one entry, so neither opener
    // wrote the file or created anything beside it.
    EXPECT_EQ(test::read_file(dir / "notes.txt"), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Builds a first-version catalogue by hand with the uninitialized opener, one row in each table,
// then lets open_catalogue migrate it and checks the values the new columns receive.
TEST(Schema, FirstVersionCatalogueGainsColumnsWithDefaults) {
    TempDir dir;
    std::filesystem::create_directories(dir / ".tarnwick");
    {
        // The raw connection lives only in this block, so it is closed before open_catalogue
        // reopens the file.
        auto raw = open_catalogue_uninitialized(dir.path());
        ASSERT_TRUE(raw.has_value());
        ASSERT_TRUE(raw->exec(
            "CREATE TABLE checkpoints ( id INTEGER PRIMARY KEY, checkpoint_id TEXT UNIQUE NOT NULL, message TEXT NOT "
            "NULL, created_at TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, total_size_bytes INTEGER NOT NULL "
            "DEFAULT 0, file_count INTEGER NOT NULL DEFAULT 0 );"
            "CREATE TABLE cas_objects ( hash TEXT PRIMARY KEY, storage_path TEXT NOT NULL, ref_count INTEGER DEFAULT "
            "1, hash_algo TEXT DEFAULT 'blake3', size INTEGER );"
            "CREATE TABLE retention_policy ( id INTEGER PRIMARY KEY, keep_latest INTEGER DEFAULT 30, keep_daily_days "
            "INTEGER DEFAULT 14, keep_weekly_weeks INTEGER DEFAULT 8, max_total_size_bytes INTEGER DEFAULT "
            "2147483648, max_age_days INTEGER DEFAULT 180, min_keep INTEGER DEFAULT 10, updated_at TEXT );"
            "INSERT INTO retention_policy(id, min_keep) VALUES (1, 11);"
            "INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('c1', 'm', 't');"
            "INSERT INTO cas_objects(hash, storage_path, size) VALUES ('abcd', 'p', 42);"
            "CREATE TABLE checkpoint_files ( id INTEGER PRIMARY KEY, checkpoint_id TEXT NOT NULL, relative_path "
            "TEXT NOT NULL, hash TEXT NOT NULL, hash_algo TEXT NOT NULL DEFAULT 'blake3', size INTEGER NOT NULL, "
            "storage_path TEXT NOT NULL DEFAULT '' );"
            "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('c1', 'run.sh', 'abcd', "
            "42);"));
    }
    auto db = open_catalogue(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(scalar(*db, "SELECT trigger FROM checkpoints"), "manual");
    EXPECT_EQ(scalar(*db, "SELECT engine_version FROM checkpoints"), "NULL");
    EXPECT_EQ(scalar(*db, "SELECT compression FROM cas_objects"), "none");
    // stored_size is not a fixed default: it takes the object's existing size, 42.
    EXPECT_EQ(scalar(*db, "SELECT stored_size FROM cas_objects"), "42");
    // Rows written before the executable bit was kept say nothing of it.
    EXPECT_EQ(scalar(*db, "SELECT file_mode FROM checkpoint_files"), "NULL");
    // The policy row set only min_keep, so max_total_size_bytes held the old column default
    // 2147483648. The upgrade replaces that with 1073741824 but keeps the chosen 11.
    EXPECT_EQ(scalar(*db, "SELECT min_keep || ',' || max_total_size_bytes FROM retention_policy"), "11,1073741824");
}

TEST(Schema, InitializeTwiceChangesNothingTheSecondTime) {
    TempDir dir;
    auto db = open_fresh(dir);
    // Resetting min_keep to 10, the first version's column default seen in the upgrade test, makes
    // initialize raise it to 20; the 11 in that test was kept.
    ASSERT_TRUE(db.exec("UPDATE retention_policy SET min_keep = 10 WHERE id = 1"));
    ASSERT_TRUE(initialize(db));
    EXPECT_EQ(scalar(db, "SELECT min_keep FROM retention_policy"), "20");
    const auto before = scalar(db, "SELECT group_concat(key || '=' || value) FROM db_meta");
    // total_changes() counts rows changed on this connection, and the log's size shows whether any
    // page was appended; neither may move across the second initialize.
    const auto changes_before = scalar(db, "SELECT total_changes()");
    const auto log_before = std::filesystem::file_size(dir / ".tarnwick/tarnwick.db-wal");
    ASSERT_TRUE(initialize(db));
    EXPECT_EQ(scalar(db, "SELECT group_concat(key || '=' || value) FROM db_meta"), before);
    // A catalogue that needs nothing is not written at all: not even the version or the
    // migrations run again with the values they already hold.
    EXPECT_EQ(scalar(db, "SELECT total_changes()"), changes_before);
    EXPECT_EQ(std::filesystem::file_size(dir / ".tarnwick/tarnwick.db-wal"), log_before);
}

// char(101, 769) spells the decomposed form and char(233) the NFC form of the same letter. Each
// checkpoint holds the decomposed path once, so no collision arises.
TEST(Schema, LegacyPathsAreRewrittenToNfcInEveryCheckpoint) {
    TempDir dir;
    auto db = open_fresh(dir);
    ASSERT_TRUE(
        db.exec("INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('a', 'm', 't'), ('b', 'm', 't');"
                "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES "
                "('a', 'caf' || char(101, 769) || '.txt', 'h', 1), ('b', 'caf' || char(101, 769) || '.txt', 'h', 1);"));
    ASSERT_TRUE(initialize(db));
    // A count of 2 shows that the paths in both checkpoints were rewritten, not just the first.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM checkpoint_files WHERE relative_path = 'caf' || char(233) || '.txt'"),
              "2");
}

// Here both spellings sit in one checkpoint and would name the same path after NFC, so initialize
// must refuse.
TEST(Schema, TwoPathsOfOneCheckpointThatNormalizeAlikeFailWithoutRewriting) {
    TempDir dir;
    auto db = open_fresh(dir);
    ASSERT_TRUE(
        db.exec("INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('a', 'm', 't');"
                "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES "
                "('a', 'caf' || char(233), 'h', 1), ('a', 'caf' || char(101, 769), 'h', 1);"));
    EXPECT_FALSE(initialize(db).has_value());
    // The decomposed row is still as written, so the failure left no partial rewrite behind.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM checkpoint_files WHERE relative_path = 'caf' || char(101, 769)"), "1");
}

// File rows in every arrangement the quick proof must either accept or hand to the full
// pass: rows of one checkpoint apart, paths out of order, equal paths, paths that only
// become equal after normalization, and paths already composed.
TEST(Schema, PathChecksHoldForRowsInAnyOrder) {
    struct Case {
        const char* name;
        const char* rows;  // (checkpoint_id, relative_path) values in insertion order
        bool opens;
    };
    // The same path in two checkpoints is allowed. An exact duplicate inside one checkpoint fails
    // even before normalization. The "apart" cases put another checkpoint's row between the two
    // colliding ones, so they are not adjacent in insertion order.
    const Case cases[] = {
        {"ordered", "('a', 'x'), ('a', 'y'), ('b', 'x')", true},
        {"descending", "('a', 'y'), ('a', 'x')", true},
        {"checkpoint apart", "('a', 'x'), ('b', 'x'), ('a', 'y')", true},
        {"equal paths", "('a', 'x'), ('a', 'x')", false},
        {"equal paths apart", "('a', 'x'), ('b', 'y'), ('a', 'x')", false},
        {"composed", "('a', 'caf' || char(233)), ('a', 'd')", true},
        {"normalize alike apart", "('a', 'caf' || char(233)), ('b', 'x'), ('a', 'caf' || char(101, 769))", false},
        {"compatibility sign", "('a', 'K'), ('a', char(8490))", false},  // KELVIN SIGN composes to K
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and catalogue, so rows from one case cannot affect the
        // next.
        TempDir dir;
        auto db = open_fresh(dir);
        ASSERT_TRUE(
            db.exec("INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('a', 'm', 't'), "
                    "('b', 'm', 't')"));
        // SQLite names the columns of a VALUES list column1 and column2, and the rows are inserted
        // in the listed order, which is the order each case sets up.
        ASSERT_TRUE(db.exec(std::string("INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) "
                                        "SELECT column1, column2, 'h', 1 FROM (VALUES ") +
                            c.rows + ")"));
        // Recorded so that a failing case can show its paths were left exactly as inserted.
        const auto rows_before = scalar(db, "SELECT group_concat(relative_path, '|') FROM checkpoint_files");
        auto opened = initialize(db);
        // The error text is printed only when initialize failed, to explain an unexpected refusal.
        EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error());
        if (!c.opens) {
            EXPECT_EQ(scalar(db, "SELECT group_concat(relative_path, '|') FROM checkpoint_files"), rows_before);
        }
    }
}

}  // namespace
}  // namespace tarnwick::db
