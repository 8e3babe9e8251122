/*
 * Exercises checkpoint creation on real project trees in temporary directories and inspects the
 * catalogue it writes through plain SQL. The CreateTest fixture owns the directory and wraps
 * create_with_metadata and catalogue opening. The rows and one helpers flatten query results into
 * pipe-joined strings for exact comparison. Cases cover first and later checkpoints, unchanged and
 * empty trees, base selection, rollback on failure, files changing mid-creation, repair of damaged
 * store objects, unreadable roots, Unicode-normalization clashes and the IPC dispatcher's replies.
 */
#include "checkpoint/create.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "checkpoint/create_steps.hpp"
#include "db/schema.hpp"
#include "ipc/handler.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint::create {
namespace {

using test::TempDir;
using test::write_file;

// Renders one column as text: NULL as the word NULL, SQLite integer type 1 through the integer
// reader, and anything else through the text reader.
std::string text_of(base::sqlite::Statement& stmt, int i) {
    if (stmt.is_null(i)) return "NULL";
    if (stmt.column_type(i) == 1) return std::to_string(*stmt.integer(i));
    return *stmt.text(i);
}

// Every row of a query, each as its columns joined with `|`.
std::vector<std::string> rows(Connection& db, const std::string& sql) {
    // Steps until no row is left, joining each row's columns with | so a whole row compares as one
    // string.
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error());
    std::vector<std::string> out;
    while (*stmt->step()) {
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) line += (i ? "|" : "") + text_of(*stmt, i);
        out.push_back(line);
    }
    return out;
}

std::string one(Connection& db, const std::string& sql) {
    auto r = rows(db, sql);
    return r.empty() ? "<none>" : r.front();
}

// 2025-03-01T09:15:42.123456Z -> 20250301091542123456Z
std::string id_of(const std::string& created_at) {
    // Keeps only the digits, 4+2+2+2+2+2+6 = 20 for a full timestamp, so the first 20 plus Z give
    // the checkpoint id format.
    std::string digits;
    for (char c : created_at) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return digits.substr(0, 20) + "Z";
}

// Repeats one text line up to exactly size bytes, giving regular content that the tests below see
// stored with zstd.
std::string compressible(std::size_t size) {
    std::string out;
    while (out.size() < size) out += "line of text that compresses well\n";
    out.resize(size);
    return out;
}

// Each test gets a fresh TempDir as project root. The helpers create checkpoints there and open
// its catalogue.
class CreateTest : public ::testing::Test {
protected:
    Result<CreateOutcome> create(const std::string& message = "msg", const CheckpointCreateMetadata& metadata = {}) {
        return create_with_metadata(dir.path(), message, metadata);
    }

    // A checkpoint that must be created.
    CreatedCheckpoint created(const std::string& message = "msg") {
        // When creation fails or reports no change, this records a failure and returns an empty
        // CreatedCheckpoint, so the test keeps running.
        auto out = create(message);
        EXPECT_TRUE(out.has_value()) << out.error();
        EXPECT_TRUE(out.has_value() && out->created.has_value());
        return out.has_value() && out->created.has_value() ? std::move(*out->created) : CreatedCheckpoint{};
    }

    // Opens the catalogue of the project root so tests can query what creation wrote.
    Connection catalogue() {
        auto db = db::open_catalogue(dir.path());
        EXPECT_TRUE(db.has_value());
        return std::move(*db);
    }

    TempDir dir;
};

// Four files, two with identical bytes: the duplicates share one object, so three objects exist
// and the shared one has ref_count 2. The total size is 5000+6+3000+6 = 8012.
TEST_F(CreateTest, FirstCheckpointRecordsEveryFileObjectAndCounter) {
    write_file(dir / "b.txt", compressible(5000));
    write_file(dir / "a.bin", "binary");
    write_file(dir / "src/Main.py", compressible(3000));
    write_file(dir / "dup.bin", "binary");
    auto first = create("first", {"commit", "abc123", "feat: x"});
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->created.has_value());
    const auto& cp = *first->created;

    // created_at has 27 characters ending in Z, for example 2025-03-01T09:15:42.123456Z, and the
    // id is built from its digits.
    EXPECT_EQ(cp.created_at.size(), 27u);
    EXPECT_EQ(cp.created_at.back(), 'Z');
    EXPECT_EQ(cp.checkpoint_id, id_of(cp.created_at));
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cp.files.size(); ++i) paths.emplace_back(cp.files.relative_path(i));
    EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "b.txt", "dup.bin", "src/Main.py"}));
    EXPECT_EQ(cp.file_count, 4u);
    EXPECT_EQ(cp.total_size_bytes, 5000u + 6 + 3000 + 6);

    auto db = catalogue();
    // The checkpoint's stored_size_bytes counts one object per file row. The duplicate's object is
    // therefore added a second time to the sum over distinct objects.
    const std::string stored = one(db,
                                   "SELECT sum(stored_size) + (SELECT stored_size FROM cas_objects WHERE "
                                   "hash = (SELECT hash FROM checkpoint_files WHERE relative_path = 'dup.bin')) "
                                   "FROM cas_objects");
    EXPECT_EQ(one(db,
                  "SELECT checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, engine_version, "
                  "parent_checkpoint_id, original_size_bytes, stored_size_bytes, reused_file_count, "
                  "changed_file_count, trigger, git_commit_sha, git_commit_message FROM checkpoints"),
              cp.checkpoint_id + "|first|" + cp.created_at + "|0|8012|4|rust-v2|NULL|8012|" + stored +
                  "|0|4|commit|abc123|feat: x");
    // File rows in snapshot order, each naming its object.
    const auto files = rows(db,
                            "SELECT relative_path, hash_algo, size, storage_path = 'cas:' || object_hash, "
                            "object_hash = hash FROM checkpoint_files ORDER BY id");
    // Each row's storage_path is 'cas:' followed by its object hash, and object_hash equals hash.
    EXPECT_EQ(files, (std::vector<std::string>{"a.bin|blake3|6|1|1", "b.txt|blake3|5000|1|1", "dup.bin|blake3|6|1|1",
                                               "src/Main.py|blake3|3000|1|1"}));
    // Ordered by size: the small binary object is stored uncompressed and shared by two rows,
    // while the two text objects use zstd.
    EXPECT_EQ(rows(db, "SELECT compression, ref_count FROM cas_objects ORDER BY size"),
              (std::vector<std::string>{"none|2", "zstd|1", "zstd|1"}));
}

// A second creation on the same tree returns no new checkpoint and names the matching checkpoint
// as base_id. It adds no row and no reference.
TEST_F(CreateTest, UnchangedProjectWritesNothing) {
    write_file(dir / "a.txt", "a");
    const std::string first = created().checkpoint_id;
    const auto before = test::read_file(db::catalogue_path(dir.path()));
    auto again = create();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->created.has_value());
    EXPECT_EQ(again->base_id, first);  // the checkpoint that already holds the project
    auto db = catalogue();
    EXPECT_EQ(one(db, "SELECT count(*) FROM checkpoints"), "1");
    EXPECT_EQ(one(db, "SELECT ref_count FROM cas_objects"), "1");
}

// An empty tree still produces a first checkpoint with no files, and the next creation finds
// nothing changed.
TEST_F(CreateTest, EmptyProjectGetsOneEmptyCheckpoint) {
    const auto first = created();
    EXPECT_EQ(first.file_count, 0u);
    EXPECT_TRUE(first.files.empty());
    auto again = create();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->created.has_value());
}

// Across three checkpoints, 'two' has 'one' as parent. In 'three' only keep.txt counts as reused,
// while the reverted edit, the moved file and the added file count as changed, although two of
// their objects already exist.
TEST_F(CreateTest, LaterCheckpointReusesUnchangedFilesAndStoresTheRest) {
    const std::string old_content = compressible(4000);
    write_file(dir / "keep.txt", "unchanged");
    write_file(dir / "edit.txt", old_content);
    write_file(dir / "move_me.md", compressible(7000));
    write_file(dir / "delete.bin", "going away");
    const auto first = created("one");

    write_file(dir / "edit.txt", "new content");
    created("two");

    // Edit reverted, a file moved, one deleted, one added.
    write_file(dir / "edit.txt", old_content);
    fs::create_directories(dir / "moved");
    fs::rename(dir / "move_me.md", dir / "moved/here.md");
    fs::remove(dir / "delete.bin");
    write_file(dir / "added.bin", "added");
    const auto third = created("three");
    EXPECT_EQ(third.file_count, 4u);

    auto db = catalogue();
    const auto stored_of = [&](const std::string& rel) {
        return std::stoll(one(db,
                              "SELECT stored_size FROM cas_objects WHERE hash = (SELECT hash FROM "
                              "checkpoint_files WHERE relative_path = '" +
                                  rel + "' LIMIT 1)"));
    };
    // stored_size_bytes sums the objects of the changed files, whether each object was newly
    // written or already present from an earlier checkpoint.
    const auto expected_stored = stored_of("edit.txt") + stored_of("moved/here.md") + stored_of("added.bin");
    EXPECT_EQ(one(db,
                  "SELECT parent_checkpoint_id IS NOT NULL, reused_file_count, changed_file_count, "
                  "stored_size_bytes, file_count FROM checkpoints WHERE message = 'three'"),
              "1|1|3|" + std::to_string(expected_stored) + "|4");
    EXPECT_EQ(one(db, "SELECT parent_checkpoint_id FROM checkpoints WHERE message = 'two'"), first.checkpoint_id);
    // One reference per file row for every object; no object stored twice.
    EXPECT_EQ(rows(db,
                   "SELECT o.hash FROM cas_objects o WHERE o.ref_count != (SELECT count(*) FROM "
                   "checkpoint_files f WHERE f.object_hash = o.hash)"),
              std::vector<std::string>{});
    // Six objects: the first tree's four, the edit's new content and the added file. The reverted
    // edit reuses its old object.
    EXPECT_EQ(one(db, "SELECT count(*) FROM cas_objects"), "6");
    // The moved file's object is referenced by all three checkpoints: under its old path in two
    // and its new path in the third.
    EXPECT_EQ(one(db, "SELECT ref_count FROM cas_objects WHERE size = 7000"), "3");
    EXPECT_EQ(rows(db,
                   "SELECT relative_path FROM checkpoint_files WHERE checkpoint_id = (SELECT checkpoint_id FROM "
                   "checkpoints WHERE message = 'three') ORDER BY id"),
              (std::vector<std::string>{"added.bin", "edit.txt", "keep.txt", "moved/here.md"}));
}

// A base whose rows are not in increasing path order is compared through its map, with
// the same outcome.
TEST_F(CreateTest, BaseRowsInAnyOrderGiveTheSameOutcome) {
    write_file(dir / "a.txt", "a");
    write_file(dir / "b.txt", "b");
    created();
    {
        auto db = catalogue();
        // A later-dated rust-v2 checkpoint 'Z' copies the file rows in reverse path order. Being
        // newest it becomes the base, and comparing through the map still finds the tree
        // unchanged.
        ASSERT_TRUE(
            db.exec("INSERT INTO checkpoints(checkpoint_id, message, created_at, engine_version) "
                    "VALUES ('Z', 'reordered', '9999-01-01T00:00:00.000000Z', 'rust-v2');"
                    "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size, storage_path, object_hash) "
                    "SELECT 'Z', relative_path, hash, size, storage_path, object_hash FROM checkpoint_files "
                    "WHERE checkpoint_id != 'Z' ORDER BY relative_path DESC;"));
    }
    auto same = create();
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_FALSE(same->created.has_value());
    EXPECT_EQ(same->base_id, "Z");

    // After one change, the new checkpoint's parent is Z, with one file reused and one changed.
    write_file(dir / "b.txt", "changed");
    created("after");
    auto db = catalogue();
    EXPECT_EQ(one(db,
                  "SELECT parent_checkpoint_id, reused_file_count, changed_file_count FROM checkpoints "
                  "WHERE message = 'after'"),
              "Z|1|1");
}

// An empty message is stored as empty text, the trigger defaults to manual, and the git fields
// stay NULL.
TEST_F(CreateTest, DefaultsAndMessagesAreStoredAsGiven) {
    write_file(dir / "a.txt", "a");
    created("");
    auto db = catalogue();
    EXPECT_EQ(one(db, "SELECT message, trigger, git_commit_sha, git_commit_message FROM checkpoints"),
              "|manual|NULL|NULL");
}

// A newer checkpoint with a NULL engine and different files is passed over when picking the base.
// The unchanged tree is therefore still matched to the rust-v2 checkpoint and nothing is created.
TEST_F(CreateTest, LegacyCheckpointsAreNeverTheBase) {
    write_file(dir / "a.txt", "a");
    created();
    {
        auto db = catalogue();
        ASSERT_TRUE(
            db.exec("INSERT INTO checkpoints(checkpoint_id, message, created_at, engine_version) "
                    "VALUES ('99990101000000000000Z', 'legacy', '9999-01-01T00:00:00.000000Z', NULL);"
                    "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) "
                    "VALUES ('99990101000000000000Z', 'other.txt', 'abcd', 1)"));
    }
    auto again = create();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->created.has_value());
}

TEST_F(CreateTest, FailureInsideTheTransactionLeavesTheCatalogueAsItWas) {
    write_file(dir / "a.txt", "a");
    write_file(dir / "b.txt", "b");
    write_file(dir / "z.txt", "z");
    created();
    auto db = catalogue();
    // The object of the last file in order is gone from the catalogue, so reusing it fails
    // after the files before it were already counted.
    ASSERT_TRUE(
        db.exec("DELETE FROM cas_objects WHERE hash = (SELECT hash FROM checkpoint_files WHERE "
                "relative_path = 'z.txt')"));
    write_file(dir / "new.txt", "new");
    // Snapshots of all three tables, taken before the failing call and compared afterwards to show
    // the transaction was rolled back.
    const auto checkpoints = rows(db, "SELECT * FROM checkpoints");
    const auto files = rows(db, "SELECT * FROM checkpoint_files");
    const auto objects = rows(db, "SELECT * FROM cas_objects");

    auto failed = create();
    ASSERT_FALSE(failed.has_value());
    // The missing object is only noticed while reusing z.txt, after rows for earlier files were
    // already written inside the transaction.
    EXPECT_EQ(failed.error(), "backup object missing from database");
    EXPECT_EQ(rows(db, "SELECT * FROM checkpoints"), checkpoints);
    EXPECT_EQ(rows(db, "SELECT * FROM checkpoint_files"), files);
    EXPECT_EQ(rows(db, "SELECT * FROM cas_objects"), objects);
}

// Drives the steps directly. The plan holds the old hash, the file is then rewritten with
// different bytes, and storing must fail and leave no object file at that hash's path.
TEST_F(CreateTest, StoringAFileThatNoLongerMatchesItsSnapshotFails) {
    write_file(dir / "a.txt", compressible(3000));
    auto snapshot = snapshot::take(dir.path());
    ASSERT_TRUE(snapshot.has_value());
    auto p = plan(std::move(*snapshot), std::nullopt);
    const std::string hash = p.files.hash_hex(0);
    // compressible(2999) + "!" keeps the length at 3000 bytes while changing the content.
    write_file(dir / "a.txt", compressible(2999) + "!");

    fs::create_directories(dir / ".tarnwick");
    auto db = catalogue();
    // The steps run inside a transaction this test opens here and rolls back after the failure.
    ASSERT_TRUE(db.exec("BEGIN DEFERRED"));
    CheckpointCreateMetadata none;
    ASSERT_TRUE(insert_checkpoint(db, "1Z", "m", "t", none, p));
    auto stored = insert_checkpoint_files(dir.path(), db, "1Z", p);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), "backup object hash mismatch while being stored");
    ASSERT_TRUE(db.exec("ROLLBACK"));
    // The object path nests the hash under its first two and next two hex characters.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/rust_objects/blake3" / hash.substr(0, 2) / hash.substr(2, 2) / hash));
}

// While one file is rewritten over and over, every creation either fails with a store
// message and records nothing, or records objects that hold exactly what their rows say.
TEST_F(CreateTest, FilesChangingDuringCreationAreNeverRecordedWrongly) {
    // Fifty steady files keep each creation busy long enough to overlap with the writer thread,
    // which rewrites hot.txt at seven different sizes.
    for (int i = 0; i < 50; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), compressible(20000 + i));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) write_file(dir / "hot.txt", compressible(100000 + (n % 7) * 1000));
    });
    int failures = 0;
    // A round may fail, but only with one of the store's change messages or a missing-file error.
    // Afterwards every ref_count must match its file rows, and every object file must verify
    // against its recorded size and compression.
    for (int round = 0; round < 12; ++round) {
        auto out = create();
        if (!out) {
            ++failures;
            EXPECT_TRUE(out.error() == "backup object changed while being stored" ||
                        out.error() == "backup object hash mismatch while being stored" ||
                        out.error().find("No such file") == 0)
                << out.error();
        }
    }
    stop = true;
    writer.join();
    auto db = catalogue();
    EXPECT_EQ(rows(db,
                   "SELECT o.hash FROM cas_objects o WHERE o.ref_count != (SELECT count(*) FROM "
                   "checkpoint_files f WHERE f.object_hash = o.hash)"),
              std::vector<std::string>{});
    auto objects = db.prepare("SELECT hash, size, compression FROM cas_objects");
    while (*objects->step()) {
        const std::string hash = *objects->text(0);
        auto path = store::object_path(dir.path(), hash);
        EXPECT_TRUE(store::verify_file_content(*path, hash, *objects->integer(1), *objects->text(2))) << hash;
    }
    // The number of failed rounds depends on timing, so it is recorded as a property, not
    // asserted.
    RecordProperty("failed_rounds", failures);
}

// Runs a creation as an unprivileged user in a child process and returns its outcome.
std::string create_as_nobody(const fs::path& root) {
    // The child drops to a fixed group and user id, runs the creation and writes its result text
    // to the pipe; the parent reads until EOF and reaps the child. The group is dropped first
    // because setgid is no longer allowed once the user id has changed.
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out = "setuid failed";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            auto r = create_with_metadata(root, "m", {});
            out = r ? "ok" : r.error();
        }
        (void)!::write(pipe_fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    // The read ends at EOF once the child exits and closes its write end. This works because the
    // parent closed its own copy of the write end above.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

// What a sweep cut short, a power cut or another tool can leave behind in the store: each
// used to fail every later checkpoint of a tree holding that content.
TEST_F(CreateTest, CreationHealsObjectsLeftBrokenInTheStore) {
    // Each case damages the stored object of content in a different way. A second creation with
    // the file renamed must then leave a valid object whose stored_size matches the file and whose
    // ref_count matches its file rows.
    const std::string content = compressible(4000);
    const std::string hash = base::blake3_hex(content);
    struct Case {
        const char* name;
        // Applied to a store holding `content` as the object of checkpoint `first`.
        std::function<void(Connection&, const fs::path&)> damage;
    };
    const Case cases[] = {
        {"torn sweep: row counted 0, file gone",
         [](Connection& db, const fs::path& object) {
             ASSERT_TRUE(
                 db.exec("DELETE FROM checkpoint_files; DELETE FROM checkpoints; "
                         "UPDATE cas_objects SET ref_count = 0"));
             fs::remove(object);
         }},
        {"file of a referenced object gone", [](Connection&, const fs::path& object) { fs::remove(object); }},
        {"file of a referenced object cut short",
         [](Connection&, const fs::path& object) { fs::resize_file(object, fs::file_size(object) / 2); }},
        {"file of a referenced object emptied",
         [](Connection&, const fs::path& object) { fs::resize_file(object, 0); }},
        {"stray file without a row holds other bytes",
         [](Connection& db, const fs::path& object) {
             ASSERT_TRUE(db.exec("DELETE FROM checkpoint_files; DELETE FROM checkpoints; DELETE FROM cas_objects"));
             write_file(object, "not the content");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so damage from the previous case cannot carry
        // over.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        write_file(dir / "a.txt", content);
        created("first");
        const fs::path object = *store::object_path(dir.path(), hash);
        {
            auto db = catalogue();
            c.damage(db, object);
        }
        // The same content under another name: stored again rather than reused from the base.
        fs::rename(dir / "a.txt", dir / "c.txt");
        auto healed = create("second");
        ASSERT_TRUE(healed.has_value()) << healed.error();
        ASSERT_TRUE(healed->created.has_value());
        auto db = catalogue();
        auto row = db.prepare("SELECT compression FROM cas_objects WHERE hash = '" + hash + "'");
        ASSERT_TRUE(row && *row->step());
        EXPECT_TRUE(store::verify_file_content(object, hash, content.size(), *row->text(0)));
        EXPECT_EQ(one(db, "SELECT stored_size = " + std::to_string(fs::file_size(object)) +
                              " FROM cas_objects WHERE hash = '" + hash + "'"),
                  "1");
        // Every checkpoint naming the object counts it.
        EXPECT_EQ(one(db, "SELECT ref_count = (SELECT count(*) FROM checkpoint_files WHERE object_hash = '" + hash +
                              "') FROM cas_objects WHERE hash = '" + hash + "'"),
                  "1");
    }
}

// Bad roots fail with the OS error text: error 2 for a missing path and error 20 for a plain file.
// The missing root must not be created.
TEST_F(CreateTest, RootThatCannotBeReadIsRefusedBeforeAnythingIsWritten) {
    write_file(dir / "file", "x");
    auto missing = create_with_metadata(dir / "missing", "m", {});
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto file = create_with_metadata(dir / "file", "m", {});
    EXPECT_EQ(file.error(), "Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A directory its user may write into but not read would otherwise pass as empty.
    const fs::path blind = dir / "blind";
    // Mode 0733 lets other users enter and write the directory but not list it. Root bypasses
    // permission bits, so as root the creation runs in a child under another user id. The mode is
    // restored afterwards, and no .tarnwick may appear.
    write_file(blind / "work.txt", "precious");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(blind.c_str(), 0733);
    if (::geteuid() == 0) {
        EXPECT_EQ(create_as_nobody(blind), "Permission denied (os error 13)");
    } else {
        EXPECT_EQ(create_with_metadata(blind, "m", {}).error(), "Permission denied (os error 13)");
    }
    ::chmod(blind.c_str(), 0755);
    EXPECT_FALSE(fs::exists(blind / ".tarnwick"));
}

// Two names that differ only in composed and decomposed form collide after normalization. Creation
// is refused, naming the first one, and writes neither a checkpoint nor an object; it works again
// once one file is removed.
TEST_F(CreateTest, NamesEqualAfterNormalizationAreRefusedAndTheCatalogueStaysUsable) {
    write_file(dir / "a.txt", "a");
    created();
    write_file(dir / "caf\xc3\xa9.txt", "composed");
    write_file(dir / "cafe\xcc\x81.txt", "decomposed");
    auto refused = create();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "two project files have the same path after Unicode normalization: caf\xc3\xa9.txt");
    auto db = catalogue();
    EXPECT_EQ(one(db, "SELECT count(*) FROM checkpoints"), "1");
    EXPECT_EQ(one(db, "SELECT count(*) FROM cas_objects"), "1");
    fs::remove(dir / "cafe\xcc\x81.txt");
    EXPECT_TRUE(created().file_count == 2);
}

// Through ipc::handle, the first request answers created, with files in path order and an id
// derived from created_at. The second answers no_changes with zeroed counts, an empty file list
// and null ids. A missing root answers the create error code with the OS text.
TEST_F(CreateTest, DispatcherAnswersCreatedThenNoChanges) {
    write_file(dir / "b.txt", "bb");
    write_file(dir / "a.txt", "a");
    const std::string root = dir.path().string();
    auto first = ipc::handle(ipc::CheckpointCreate{root, "hello", std::nullopt, std::nullopt, std::nullopt});
    auto* ok = std::get_if<ipc::OkResponse>(&first);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->result, "created");
    EXPECT_EQ(ok->message, "hello");
    EXPECT_EQ(ok->file_count, 2u);
    EXPECT_EQ(ok->total_size_bytes, 3u);
    ASSERT_TRUE(ok->files.has_value());
    ASSERT_EQ(ok->files->size(), 2u);
    EXPECT_EQ((*ok->files)[0].relative_path, "a.txt");
    EXPECT_EQ((*ok->files)[1].size, 2u);
    EXPECT_EQ(ok->checkpoint_id, id_of(*ok->created_at));

    auto second = ipc::handle(ipc::CheckpointCreate{root, "again", std::nullopt, std::nullopt, std::nullopt});
    auto encoded = ipc::encode_response(second);
    ASSERT_TRUE(encoded.has_value());
    // The exact encoding shows that every optional member is still written, as null, in a fixed
    // order.
    EXPECT_EQ(*encoded,
              R"({"status":"ok","result":"no_changes","checkpoint_id":null,"created_at":null,"message":"again",)"
              R"("file_count":0,"total_size_bytes":0,"files":[],"checkpoints":null,"pruned_count":null,)"
              R"("pruned_bytes":null,"diff":null,"preview":null,"restored_count":null,"suggestions":null,)"
              R"("legacy_notice":null})");

    auto failed = ipc::handle(ipc::CheckpointCreate{root + "/nope", "m", std::nullopt, std::nullopt, std::nullopt});
    auto* error = std::get_if<ipc::ErrorResponse>(&failed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "CHECKPOINT_CREATE_FAILED");
    EXPECT_EQ(error->message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::checkpoint::create
