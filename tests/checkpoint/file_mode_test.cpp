// The executable bit in checkpoints: what creation records, when a flip of it makes a new
// checkpoint, and how the diff tells it, for rows that record it and rows that do not.
#include "checkpoint/file_mode.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "db/schema.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Changes a file's permissions and fails the test, naming the path, if chmod fails.
void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Runs a query and returns each row as a string with its columns joined by "|": NULL as "NULL",
// integers in decimal and anything else as text. A failed prepare is recorded as a test failure
// and gives an empty list.
std::vector<std::string> column(base::sqlite::Connection& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    std::vector<std::string> out;
    while (stmt && *stmt->step()) {
        std::string line;
        for (int i = 0; i < stmt->column_count(); ++i) {
            if (i > 0) line += "|";
            if (stmt->is_null(i)) {
                line += "NULL";
            } else if (stmt->column_type(i) == SQLITE_INTEGER) {
                line += std::to_string(*stmt->integer(i));
            } else {
                line += *stmt->text(i);
            }
        }
        out.push_back(line);
    }
    return out;
}

// Whether a creation of `root` now stores a new checkpoint; fails the test on an error.
bool creates(const fs::path& root) {
    // The checkpoint message is "m" with empty metadata; unchanged() means the creation found
    // nothing to store.
    auto made = create::create_with_metadata(root, "m", {});
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.has_value() && !made->unchanged();
}

TEST(FileModeRules, OnlyTheOwnersExecuteBitCountsAndUnknownIsNoChange) {
    // Only the owner's execute bit (0100) decides: 0744 is executable, while 0654, which has only
    // group execute, is regular.
    EXPECT_EQ(file_mode::of_st_mode(S_IFREG | 0755), file_mode::kExecutable);
    EXPECT_EQ(file_mode::of_st_mode(S_IFREG | 0744), file_mode::kExecutable);
    EXPECT_EQ(file_mode::of_st_mode(S_IFREG | 0654), file_mode::kRegular);
    EXPECT_EQ(file_mode::of_st_mode(S_IFREG | 0444), file_mode::kRegular);

    struct Change {
        std::optional<std::int64_t> before, after;
        bool changed;
    };
    // changed looks only at the owner execute bit, so 0644 to 0664 and 0700 to 0755 are no change,
    // and an unknown mode on either side is never a change.
    const Change changes[] = {
        {0644, 0755, true},          {0755, 0644, true},          {0755, 0755, false},
        {0644, 0664, false},         {0700, 0755, false},  // another tool's value, read by its owner bit
        {std::nullopt, 0755, false}, {0755, std::nullopt, false}, {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : changes) {
        EXPECT_EQ(file_mode::changed(c.before, c.after), c.changed)
            << c.before.value_or(-1) << " -> " << c.after.value_or(-1);
    }

    struct Bits {
        mode_t base;
        std::optional<bool> executable;
        mode_t out;
    };
    // With true, each read bit gains its execute bit (0640 gives 0750); with false, every execute
    // bit is cleared (0711 gives 0600); with no value, the base is kept minus its special bits
    // (04755 gives 0755).
    const Bits bits[] = {
        {0644, true, 0755},  {0640, true, 0750},  {0600, true, 0700},         {0444, true, 0555},
        {0755, false, 0644}, {0711, false, 0600}, {0664, std::nullopt, 0664}, {04755, std::nullopt, 0755},
    };
    for (const auto& b : bits) {
        EXPECT_EQ(file_mode::restored_bits(b.base, b.executable), b.out) << std::oct << b.base;
    }
    // text writes the mode as octal digits with no leading zero.
    EXPECT_EQ(file_mode::text(0755), "755");
    EXPECT_EQ(file_mode::text(0644), "644");
}

TEST(CreateFileMode, EveryRowRecordsWhetherItsFileIsExecutable) {
    TempDir dir;
    const std::pair<const char*, mode_t> files[] = {
        {"plain.txt", 0644}, {"run.sh", 0755}, {"owner_only.sh", 0744}, {"group_only.sh", 0654}, {"locked", 0444},
    };
    for (const auto& [name, mode] : files) {
        write_file(dir / name, name);
        set_mode(dir / name, mode);
    }
    ASSERT_TRUE(creates(dir.path()));
    auto db = db::open_catalogue(dir.path());
    ASSERT_TRUE(db.has_value());
    // The stored mode is always 644 or 755, never the file's own bits: 0744 is recorded as 755,
    // and 0654 and 0444 as 644.
    EXPECT_EQ(column(*db, "SELECT relative_path, printf('%o', file_mode) FROM checkpoint_files ORDER BY id"),
              (std::vector<std::string>{"group_only.sh|644", "locked|644", "owner_only.sh|755", "plain.txt|644",
                                        "run.sh|755"}));
}

// A flip of the executable bit alone is a new checkpoint whose row reuses the object; any
// other permission change is none. A base row without a mode never differs by it. Both
// ways of comparing with the base are taken: its rows in path order, and out of order.
TEST(CreateFileMode, AFlippedExecutableBitAloneMakesANewCheckpoint) {
    struct Case {
        const char* name;
        mode_t before, after;
        bool null_base;
        bool created;
    };
    const Case cases[] = {
        {"+x", 0644, 0755, false, true},
        {"-x", 0755, 0644, false, true},
        {"group write", 0644, 0664, false, false},
        {"group execute", 0644, 0654, false, false},
        {"+x over a row without a mode", 0644, 0755, true, false},
        {"-x over a row without a mode", 0755, 0644, true, false},
    };
    // Every case runs twice, the second time with an extra base whose rows are stored in reverse
    // path order.
    for (const bool reordered : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reordered ? ", base rows out of order" : ""));
            TempDir dir;
            write_file(dir / "a.txt", "a");
            write_file(dir / "tool", "#!/bin/sh\n");
            set_mode(dir / "tool", c.before);
            ASSERT_TRUE(creates(dir.path()));
            {
                // The inner scope closes this connection before the next creation opens the
                // catalogue.
                auto db = db::open_catalogue(dir.path());
                ASSERT_TRUE(db.has_value());
                // With null_base, the base rows lose their mode, which the comparison must then
                // treat as unknown.
                if (c.null_base) ASSERT_TRUE(db->exec("UPDATE checkpoint_files SET file_mode = NULL"));
                if (reordered) {
                    // Z copies every file row in descending path order and has the latest
                    // created_at. Doubling ref_count accounts for the copied rows, which refer to
                    // the same objects.
                    ASSERT_TRUE(db->exec(
                        "INSERT INTO checkpoints(checkpoint_id, message, created_at, engine_version) "
                        "VALUES ('Z', 'reordered', '9999-01-01T00:00:00.000000Z', 'rust-v2');"
                        "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size, storage_path, "
                        "object_hash, file_mode) SELECT 'Z', relative_path, hash, size, storage_path, object_hash, "
                        "file_mode FROM checkpoint_files WHERE checkpoint_id != 'Z' ORDER BY relative_path DESC;"
                        "UPDATE cas_objects SET ref_count = ref_count * 2;"));
                }
            }
            set_mode(dir / "tool", c.after);
            EXPECT_EQ(creates(dir.path()), c.created);
            auto db = db::open_catalogue(dir.path());
            ASSERT_TRUE(db.has_value());
            // Z is excluded so that this reads the checkpoint the second creation stored.
            const auto newest = column(*db,
                                       "SELECT reused_file_count, changed_file_count FROM checkpoints "
                                       "WHERE checkpoint_id != 'Z' ORDER BY created_at DESC LIMIT 1");
            if (c.created) {
                // Nothing new is stored: both rows reuse their objects.
                EXPECT_EQ(newest, std::vector<std::string>{"2|0"});
                EXPECT_EQ(column(*db,
                                 "SELECT printf('%o', file_mode) FROM checkpoint_files WHERE relative_path = "
                                 "'tool' ORDER BY id DESC LIMIT 1"),
                          std::vector<std::string>{c.after & 0100 ? "755" : "644"});
            }
        }
    }
}

// Builds a one-file set for the path "tool" with a content-addressed storage path, the given mode,
// and by default the hash of 64 'a' characters and size 5.
diff::StoredFiles stored(std::optional<std::int64_t> mode, const std::string& hash = std::string(64, 'a'),
                         std::int64_t size = 5) {
    diff::StoredFiles files;
    files["tool"] = diff::StoredFile{"tool", hash, size, "cas:" + hash, hash, mode};
    return files;
}

TEST(DiffFileMode, AFlipIsAModificationInTheAnswersOwnShape) {
    struct Case {
        const char* name;
        diff::StoredFiles from, to;
        bool modified;
        std::optional<std::int64_t> before_mode, after_mode;
        // content_changed defaults to true for the cases that leave it out, which are the cases
        // where the hash changed or nothing is modified.
        bool content_changed = true;
    };
    // before_mode and after_mode are set only when the executable bit flipped, so "content only"
    // leaves them empty. content_changed is false only when the hash stayed the same.
    const Case cases[] = {
        {"+x", stored(0644), stored(0755), true, 0644, 0755, false},
        {"-x", stored(0755), stored(0644), true, 0755, 0644, false},
        {"same mode", stored(0755), stored(0755), false, std::nullopt, std::nullopt},
        {"no mode before", stored(std::nullopt), stored(0755), false, std::nullopt, std::nullopt},
        {"no mode after", stored(0755), stored(std::nullopt), false, std::nullopt, std::nullopt},
        {"content only", stored(0644), stored(0644, std::string(64, 'b')), true, std::nullopt, std::nullopt},
        {"content and mode", stored(0644), stored(0755, std::string(64, 'b'), 7), true, 0644, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = diff::compare(c.from, c.to);
        ASSERT_EQ(result.modified.size(), c.modified ? 1u : 0u);
        EXPECT_EQ(result.summary.unchanged_count, c.modified ? 0u : 1u);
        if (!c.modified) continue;
        EXPECT_EQ(result.modified[0].before_mode, c.before_mode);
        EXPECT_EQ(result.modified[0].after_mode, c.after_mode);
        EXPECT_EQ(result.modified[0].content_changed, c.content_changed);
    }
    // The answer has the members it always had.
    EXPECT_EQ(diff::compare(stored(0644), stored(0755)).to_json(),
              R"({"added":[],"modified":[{"relative_path":"tool","before_size":5,"after_size":5}],"deleted":[],)"
              R"("summary":{"added_count":0,"modified_count":1,"deleted_count":0,"unchanged_count":0,)"
              R"("net_size_bytes":0}})");
}

TEST(DiffFileMode, TheLoaderReadsTheColumnAndNullAsUnknown) {
    TempDir dir;
    write_file(dir / "tool", "#!/bin/sh\n");
    set_mode(dir / "tool", 0755);
    // created_checkpoint returns the id of the checkpoint it stores; the second is made after the
    // mode flips to 0644.
    const auto first = test::created_checkpoint(dir.path());
    set_mode(dir / "tool", 0644);
    const auto second = test::created_checkpoint(dir.path());
    auto between = diff::between_checkpoints(dir.path(), first, second);
    ASSERT_TRUE(between) << between.error();
    ASSERT_EQ(between->modified.size(), 1u);
    // The loader reads the stored column, which holds the constants kExecutable and kRegular
    // rather than the raw file bits.
    EXPECT_EQ(between->modified[0].before_mode, file_mode::kExecutable);
    EXPECT_EQ(between->modified[0].after_mode, file_mode::kRegular);
    {
        auto db = db::open_catalogue(dir.path());
        // Clearing the first checkpoint's modes turns its row into one whose mode is unknown.
        ASSERT_TRUE(db->exec("UPDATE checkpoint_files SET file_mode = NULL WHERE checkpoint_id = '" + first + "'"));
        auto files = diff::load_checkpoint_files(*db, first);
        ASSERT_TRUE(files) << files.error();
        EXPECT_EQ(files->at("tool").file_mode, std::nullopt);
    }
    between = diff::between_checkpoints(dir.path(), first, second);
    ASSERT_TRUE(between) << between.error();
    // Hash and size are equal and an unknown mode never differs, so the same pair of checkpoints
    // now shows no modification.
    EXPECT_TRUE(between->modified.empty());
    EXPECT_EQ(between->summary.unchanged_count, 1u);
}

}  // namespace
}  // namespace tarnwick::checkpoint
