#include "db/clean_state.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "db/schema.hpp"
#include "restore/restore.hpp"
#include "snapshot/snapshot.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kComposed = "'caf' || char(233) || '.txt'";
constexpr const char* kDecomposed = "'caf' || char(101, 769) || '.txt'";

fs::path record_path(const TempDir& dir) { return dir / ".tarnwick/rust_objects/catalogue.clean"; }

// A connection of some other program: no initialization, SQLite's own close.
Connection foreign(const TempDir& dir) {
    auto db = Connection::open(catalogue_path(dir.path()), SQLITE_OPEN_READWRITE, 5000);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
}

void exec(Connection& db, const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

std::string scalar(Connection& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt || !*stmt->step()) return "<none>";
    if (stmt->is_null(0)) return "NULL";
    if (stmt->column_type(0) == SQLITE_INTEGER) return std::to_string(*stmt->integer(0));
    return *stmt->text(0);
}

// Whether the record names the state a fresh look at the catalogue sees.
bool recorded_now(const TempDir& dir) {
    auto probe = foreign(dir);
    const auto observed = observe_state(probe);
    return observed && recorded_clean(probe, observed->state);
}

// An initialized catalogue with two checkpoints of clean rows, every connection closed.
void clean_catalogue(const TempDir& dir) {
    fs::create_directories(dir / ".tarnwick");
    auto db = open_catalogue(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error();
    exec(*db,
         "INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('a', 'm', 't'), ('b', 'm', 't');"
         "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES "
         "('a', 'x.txt', 'h', 1), ('a', " +
             std::string(kComposed) + ", 'h', 1), ('b', 'y.txt', 'h', 1);");
}

Result<Connection> open_engine(const TempDir& dir) { return open_catalogue(dir.path()); }

// A main-file state is recorded only once the file's modification and change times are
// 2 s older than the clock. The change time cannot be set back (utimensat moves it to
// now), and no event marks the clock passing it, so the tests that need a recordable
// main file wait the time out.
void let_the_main_file_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// What another program may do to the catalogue after a state was recorded; the next
// opening must see it, whether that program is still connected (its commits in the log)
// or has closed (the log folded into the main file and deleted).
TEST(CleanState, EveryChangeByAnotherWriterIsSeenByTheNextOpening) {
    struct Case {
        const char* name;
        std::string sql;
        const char* check;  // a query whose answer must be `expected`; empty: the opening must fail
        const char* expected;
    };
    const std::string decomposed_count =
        "SELECT count(*) FROM checkpoint_files WHERE relative_path = " + std::string(kDecomposed);
    const Case cases[] = {
        {"decomposed row added",
         "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('b', " +
             std::string(kDecomposed) + ", 'h', 1)",
         decomposed_count.c_str(), "0"},
        {"old row rewritten in place",
         "UPDATE checkpoint_files SET relative_path = " + std::string(kDecomposed) +
             " WHERE checkpoint_id = 'a' AND relative_path = " + kComposed,
         decomposed_count.c_str(), "0"},
        {"row id deleted and used again",
         "DELETE FROM checkpoint_files WHERE checkpoint_id = 'b';"
         "INSERT INTO checkpoint_files(id, checkpoint_id, relative_path, hash, size) VALUES "
         "(3, 'b', " +
             std::string(kDecomposed) + ", 'h', 1)",
         decomposed_count.c_str(), "0"},
        {"two paths of one checkpoint alike in NFC",
         "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('a', " +
             std::string(kDecomposed) + ", 'h', 1)",
         "", ""},
        {"log emptied and started over, then a decomposed row",
         "PRAGMA wal_checkpoint(TRUNCATE);"
         "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('b', " +
             std::string(kDecomposed) + ", 'h', 1)",
         decomposed_count.c_str(), "0"},
        {"retention default written back", "UPDATE retention_policy SET min_keep = 10",
         "SELECT min_keep FROM retention_policy", "20"},
        {"version written back", "UPDATE db_meta SET value = '2' WHERE key = 'schema_version'",
         "SELECT value FROM db_meta WHERE key = 'schema_version'", "3"},
    };
    for (const auto& c : cases) {
        for (const bool stays : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (stays ? ", writer still open" : ", writer closed"));
            TempDir dir;
            clean_catalogue(dir);
            auto writer = foreign(dir);
            exec(writer, "INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('c', 'm', 't')");
            ASSERT_TRUE(open_engine(dir).has_value());
            ASSERT_TRUE(recorded_now(dir)) << "the clean state was not recorded";

            exec(writer, c.sql);
            std::optional<Connection> kept(std::move(writer));
            if (!stays) kept.reset();
            auto opened = open_engine(dir);
            if (*c.check == '\0') {
                EXPECT_FALSE(opened.has_value());
                continue;
            }
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(scalar(*opened, c.check), c.expected);
        }
    }
}

// With an empty log the main file alone names the state. A program that switches the
// catalogue to a rollback journal rewrites it in place, keeping its size; the next
// opening must still see it. A main file changed too recently is not recorded at all,
// so a write later within the same timestamp tick cannot go unseen.
TEST(CleanState, MainFileRewrittenInPlaceIsSeen) {
    for (const bool settled : {true, false}) {
        SCOPED_TRACE(settled ? "recorded long after the last write" : "right after the last write");
        TempDir dir;
        clean_catalogue(dir);
        if (settled) let_the_main_file_settle();
        ASSERT_TRUE(open_engine(dir).has_value());
        EXPECT_EQ(recorded_now(dir), settled);
        const auto size = fs::file_size(catalogue_path(dir.path()));
        {
            auto writer = foreign(dir);
            EXPECT_EQ(scalar(writer, "PRAGMA journal_mode = DELETE"), "delete");
            exec(writer, "UPDATE checkpoint_files SET relative_path = " + std::string(kDecomposed) +
                             " WHERE relative_path = " + kComposed);
        }
        EXPECT_EQ(fs::file_size(catalogue_path(dir.path())), size);
        auto opened = open_engine(dir);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(
            scalar(*opened, "SELECT count(*) FROM checkpoint_files WHERE relative_path = " + std::string(kDecomposed)),
            "0");
    }
}

// Another catalogue put in the recorded one's place (a copy renamed over it, as a backup
// tool restores files) is another state, even with the same size and times.
TEST(CleanState, CatalogueReplacedByAnotherFileIsSeen) {
    TempDir dir;
    clean_catalogue(dir);
    let_the_main_file_settle();
    ASSERT_TRUE(open_engine(dir).has_value());
    ASSERT_TRUE(recorded_now(dir));

    const fs::path db_file = catalogue_path(dir.path());
    const fs::path copy = dir / ".tarnwick/replacement.db";
    fs::copy_file(db_file, copy);
    {
        auto writer = Connection::open(copy, SQLITE_OPEN_READWRITE, 5000);
        ASSERT_TRUE(writer.has_value()) << writer.error();
        EXPECT_EQ(scalar(*writer, "PRAGMA journal_mode = DELETE"), "delete");
        exec(*writer, "UPDATE checkpoint_files SET relative_path = " + std::string(kDecomposed) +
                          " WHERE relative_path = " + kComposed);
    }
    ASSERT_EQ(fs::file_size(copy), fs::file_size(db_file));
    fs::last_write_time(copy, fs::last_write_time(db_file));
    fs::rename(copy, db_file);

    auto opened = open_engine(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(
        scalar(*opened, "SELECT count(*) FROM checkpoint_files WHERE relative_path = " + std::string(kDecomposed)),
        "0");
}

// The record is believed only when it is, byte for byte, a record of this catalogue's
// present state. To tell, the catalogue holds a decomposed path that a believed record
// leaves alone and the full initialization composes.
TEST(CleanState, OnlyAnIntactRecordOfThisCatalogueIsBelieved) {
    TempDir other;
    clean_catalogue(other);
    std::string others_record;
    {
        auto writer = foreign(other);
        exec(writer, "INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('c', 'm', 't')");
        ASSERT_TRUE(open_engine(other).has_value());
        ASSERT_TRUE(recorded_now(other));
        others_record = test::read_file(record_path(other));
    }

    struct Case {
        const char* name;
        void (*spoil)(const fs::path& record, const std::string& others, const fs::path& outside);
        bool believed;
    };
    const Case cases[] = {
        {"intact", [](const fs::path&, const std::string&, const fs::path&) {}, true},
        {"missing", [](const fs::path& r, const std::string&, const fs::path&) { fs::remove(r); }, false},
        {"a field changed",
         [](const fs::path& r, const std::string&, const fs::path&) {
             auto text = test::read_file(r);
             const auto line = text.find('\n') + 1;
             text[line] = text[line] == '1' ? '2' : '1';
             test::write_file(r, text);
         },
         false},
        {"checksum changed",
         [](const fs::path& r, const std::string&, const fs::path&) {
             auto text = test::read_file(r);
             text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
             test::write_file(r, text);
         },
         false},
        {"cut short",
         [](const fs::path& r, const std::string&, const fs::path&) {
             test::write_file(r, test::read_file(r).substr(0, 40));
         },
         false},
        {"random bytes",
         [](const fs::path& r, const std::string&, const fs::path&) {
             std::string noise(300, '\0');
             for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
             test::write_file(r, noise);
         },
         false},
        // Written by an engine that knew an older layout (a column fewer): intact in every
        // other way, but it cannot vouch for the columns added since.
        {"an older version's",
         [](const fs::path& r, const std::string&, const fs::path&) {
             const auto text = test::read_file(r);
             const auto title_end = text.find('\n') + 1;
             const auto state_end = text.find('\n', title_end) + 1;
             const std::string body = "tarnwick clean catalogue 1\n" + text.substr(title_end, state_end - title_end);
             test::write_file(r, body + test::blake3_of(body) + "\n");
         },
         false},
        {"another catalogue's",
         [](const fs::path& r, const std::string& others, const fs::path&) { test::write_file(r, others); }, false},
        {"a link to an intact record",
         [](const fs::path& r, const std::string&, const fs::path& outside) {
             fs::rename(r, outside);
             fs::create_symlink(outside, r);
         },
         false},
        {"a directory",
         [](const fs::path& r, const std::string&, const fs::path&) {
             fs::remove(r);
             fs::create_directories(r / "inside");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir elsewhere;
        const fs::path outside = elsewhere / "record";
        clean_catalogue(dir);
        auto writer = foreign(dir);
        exec(writer, "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('b', " +
                         std::string(kDecomposed) + ", 'h', 1)");
        {
            // A record of the state as it is now, decomposed path included.
            auto probe = foreign(dir);
            const auto observed = observe_state(probe);
            ASSERT_TRUE(observed.has_value());
            record_clean(probe, observed->state);
        }
        c.spoil(record_path(dir), others_record, outside);
        const std::string outside_before = fs::exists(outside) ? test::read_file(outside) : "";

        {
            auto opened = open_engine(dir);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(scalar(*opened,
                             "SELECT count(*) FROM checkpoint_files WHERE relative_path = " + std::string(kDecomposed)),
                      c.believed ? "1" : "0");
        }
        // The next clean opening records again: in place of a link, never through it; a
        // directory in the way stays as it is and nothing is left beside it.
        ASSERT_TRUE(open_engine(dir).has_value());
        if (fs::exists(outside)) EXPECT_EQ(test::read_file(outside), outside_before);
        EXPECT_FALSE(fs::is_symlink(record_path(dir)));
        if (fs::is_directory(record_path(dir))) EXPECT_TRUE(fs::exists(record_path(dir) / "inside"));
        for (const auto& entry : fs::directory_iterator(record_path(dir).parent_path())) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
    }
}

// A record folder that is a link is neither read nor written through: the record beyond
// it, though it names the present state, is not believed, and it stays as it was.
TEST(CleanState, RecordFolderThatIsALinkIsNotFollowed) {
    TempDir dir;
    TempDir elsewhere;
    clean_catalogue(dir);
    auto writer = foreign(dir);
    exec(writer, "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('b', " +
                     std::string(kDecomposed) + ", 'h', 1)");
    {
        auto probe = foreign(dir);
        const auto observed = observe_state(probe);
        ASSERT_TRUE(observed.has_value());
        record_clean(probe, observed->state);
    }
    const fs::path folder = record_path(dir).parent_path();
    const fs::path moved = elsewhere / "folder";
    fs::rename(folder, moved);
    fs::create_directory_symlink(moved, folder);
    const std::string before = test::read_file(moved / "catalogue.clean");

    for (int opening = 0; opening < 2; ++opening) {
        auto opened = open_engine(dir);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(
            scalar(*opened, "SELECT count(*) FROM checkpoint_files WHERE relative_path = " + std::string(kDecomposed)),
            "0");
    }
    EXPECT_EQ(test::read_file(moved / "catalogue.clean"), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(moved)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// The engine's own write carries the record only from the recorded state itself: a
// commit of another program that came between is not vouched for.
TEST(CleanState, OwnWriteAfterAnotherWritersCommitIsNotCarried) {
    for (const bool foreign_commit : {false, true}) {
        SCOPED_TRACE(foreign_commit ? "another program committed first" : "nothing came between");
        TempDir dir;
        clean_catalogue(dir);
        auto writer = foreign(dir);
        exec(writer, "INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('c', 'm', 't')");
        auto db = open_engine(dir);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(recorded_now(dir));
        if (foreign_commit) {
            exec(writer, "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('c', " +
                             std::string(kDecomposed) + ", 'h', 1)");
        }
        exec(*db, "BEGIN DEFERRED");
        exec(*db, "INSERT INTO checkpoints(checkpoint_id, message, created_at) VALUES ('d', 'm', 't')");
        CleanCommit clean(*db);
        exec(*db,
             "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) VALUES ('d', 'z.txt', 'h', 1)");
        clean.before_commit();
        exec(*db, "COMMIT");
        clean.committed();
        EXPECT_EQ(recorded_now(dir), !foreign_commit);
        db->close();
        auto reopened = open_engine(dir);
        ASSERT_TRUE(reopened.has_value());
        EXPECT_EQ(scalar(*reopened,
                         "SELECT count(*) FROM checkpoint_files WHERE relative_path = " + std::string(kDecomposed)),
                  "0");
    }
}

// The engine's own creations carry the record across their commit: with no other
// connection the log is folded into the main file and the main file's new name recorded;
// with another connection open the log stays and its new end is recorded.
TEST(CleanState, CreationsKeepTheStateRecorded) {
    TempDir dir;
    test::write_file(dir / "a.txt", "one");
    const checkpoint::create::CheckpointCreateMetadata none;
    ASSERT_TRUE(checkpoint::create::create_with_metadata(dir.path(), "first", none).has_value());
    let_the_main_file_settle();
    ASSERT_TRUE(open_engine(dir).has_value());
    ASSERT_TRUE(recorded_now(dir));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::write_file(dir / ("f" + std::to_string(round) + ".txt"), "round " + std::to_string(round));
        auto created = checkpoint::create::create_with_metadata(dir.path(), "next", none);
        ASSERT_TRUE(created.has_value() && !created->unchanged()) << (created ? "no changes" : created.error());
        EXPECT_TRUE(recorded_now(dir));
        EXPECT_FALSE(fs::exists(dir / ".tarnwick/tarnwick.db-wal"));
    }

    auto reader = foreign(dir);
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM checkpoints"), "4");
    test::write_file(dir / "g.txt", "while another program reads");
    auto created = checkpoint::create::create_with_metadata(dir.path(), "beside a reader", none);
    ASSERT_TRUE(created.has_value() && !created->unchanged());
    EXPECT_TRUE(fs::exists(dir / ".tarnwick/tarnwick.db-wal"));
    EXPECT_TRUE(recorded_now(dir));
}

// A prune deletes rows and sweeps objects, one commit for each checkpoint and each
// object: every one of them carries the record, so the next opening reads no rows.
TEST(CleanState, PrunesKeepTheStateRecorded) {
    TempDir dir;
    for (int i = 0; i < 4; ++i) {
        test::write_file(dir / "a.txt", "version " + std::to_string(i));
        test::created_checkpoint(dir.path());
    }
    let_the_main_file_settle();
    ASSERT_TRUE(open_engine(dir).has_value());
    ASSERT_TRUE(recorded_now(dir));

    auto pruned = checkpoint::prune(dir.path(), 1);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(pruned->removed, 3u);
    EXPECT_GT(pruned->bytes_freed, 0u) << "no object was swept";
    EXPECT_TRUE(recorded_now(dir));
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/tarnwick.db-wal"));
    auto reader = foreign(dir);
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM cas_objects"), "1");
}

// A prune whose deletions leave a log above the size the space reclaim folds back: the
// fold is left to the connection's close, which keeps the record.
TEST(CleanState, APruneLeavingALargeLogKeepsTheStateRecorded) {
    TempDir dir;
    const std::string long_name(180, 'n');
    for (int i = 0; i < 5000; ++i) test::write_file(dir / ("f" + std::to_string(i) + long_name), "same");
    // Two of six removed: too few free pages for a rebuild, which would start over anyway.
    for (int i = 0; i < 6; ++i) {
        test::write_file(dir / "a.txt", "version " + std::to_string(i));
        test::created_checkpoint(dir.path());
    }
    let_the_main_file_settle();
    ASSERT_TRUE(open_engine(dir).has_value());
    ASSERT_TRUE(recorded_now(dir));

    auto pruned = checkpoint::prune(dir.path(), 4);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(pruned->removed, 2u);
    EXPECT_TRUE(recorded_now(dir));
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/tarnwick.db-wal"));
}

// The record lives where no snapshot takes it in and no restore touches it.
TEST(CleanState, RecordIsNeitherSnapshottedNorRestored) {
    TempDir dir;
    test::write_file(dir / "a.txt", "one");
    const std::string id = test::created_checkpoint(dir.path());
    let_the_main_file_settle();
    ASSERT_TRUE(open_engine(dir).has_value());
    ASSERT_TRUE(fs::is_regular_file(record_path(dir)));

    auto files = snapshot::collect(dir.path());
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().relative_path, "a.txt");

    const std::string record = test::read_file(record_path(dir));
    test::write_file(dir / "a.txt", "two");
    ASSERT_TRUE(restore::restore(dir.path(), id).has_value());
    EXPECT_EQ(test::read_file(dir / "a.txt"), "one");
    ASSERT_TRUE(fs::is_regular_file(record_path(dir)));
    EXPECT_EQ(test::read_file(record_path(dir)), record);
}

}  // namespace
}  // namespace tarnwick::db
