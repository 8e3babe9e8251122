/*
 * Tests the checkpoint diff, which opens the catalogue under a directory, loads each checkpoint's
 * file rows and sorts paths into added, modified, deleted and unchanged, with a size total and a
 * JSON form. CatalogueFixture writes checkpoints and rows into the catalogue directly, so each
 * test sets up exactly the stored state it compares. The loader tests cover the layers beneath:
 * load_file_rows returns raw rows, load_checkpoint_files folds them into a map keyed by path, and
 * the per-checkpoint lookups fail on unknown ids. Failures are checked by their exact message
 * text.
 */
#include "checkpoint/diff.hpp"

#include <gtest/gtest.h>

#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint::diff {
namespace {

using test::CatalogueFixture;
using test::TempDir;

// Two distinct 64-character hashes; the tests rely only on their being unequal.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

// Two checkpoints, one of each kind: A holds keep/changed/sized/gone, B holds
// keep/changed/sized/new.
struct TwoCheckpoints {
    TempDir dir;
    CatalogueFixture cat{dir.path()};
    TwoCheckpoints() {
        // The second argument is the engine version and the third the parent: A has no version,
        // and B is "rust-v2" with A as parent.
        cat.add_checkpoint("A", std::nullopt);
        cat.add_checkpoint("B", "rust-v2", "A");
        cat.add_row("A", "keep.txt", kH1, 5, "x");
        cat.add_row("A", "changed.txt", kH1, 10, "x");
        cat.add_row("A", "sized.txt", kH1, 7, "x");
        cat.add_row("A", "gone.txt", kH1, 100, "x");
        // B's rows use "cas:" storage paths and carry an object hash, while A's do not, so the
        // diff has to match rows across both kinds.
        cat.add_row("B", "keep.txt", kH1, 5, "cas:" + kH1, kH1);
        cat.add_row("B", "changed.txt", kH2, 10, "cas:" + kH2, kH2);
        // Same hash but size 7 becomes 9, so this path counts as modified: the diff compares size
        // as well as hash.
        cat.add_row("B", "sized.txt", kH1, 9, "cas:" + kH1, kH1);
        cat.add_row("B", "new.txt", kH2, 30, "cas:" + kH2, kH2);
    }
};

TEST(Diff, ComparesByHashAndSizeAcrossCheckpointKinds) {
    TwoCheckpoints f;
    auto result = between_checkpoints(f.dir.path(), "A", "B");
    ASSERT_TRUE(result) << result.error();
    // net_size_bytes is the total size of B minus that of A: (5+10+9+30) - (5+10+7+100) = 54 - 122
    // = -68.
    EXPECT_EQ(result->to_json(),
              R"({"added":[{"relative_path":"new.txt","size":30}],)"
              R"("modified":[{"relative_path":"changed.txt","before_size":10,"after_size":10},)"
              R"({"relative_path":"sized.txt","before_size":7,"after_size":9}],)"
              R"("deleted":[{"relative_path":"gone.txt","size":100}],)"
              R"("summary":{"added_count":1,"modified_count":2,"deleted_count":1,"unchanged_count":1,)"
              R"("net_size_bytes":-68}})");
}

TEST(Diff, SwappingTheIdsSwapsTheSides) {
    TwoCheckpoints f;
    auto result = between_checkpoints(f.dir.path(), "B", "A");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->added.size(), 1u);
    EXPECT_EQ(result->added[0].relative_path, "gone.txt");
    ASSERT_EQ(result->deleted.size(), 1u);
    EXPECT_EQ(result->deleted[0].relative_path, "new.txt");
    // modified[1] is sized.txt, whose sizes now run from 9 to 7, and the total flips sign to +68.
    EXPECT_EQ(result->modified[1].before_size, 9);
    EXPECT_EQ(result->modified[1].after_size, 7);
    EXPECT_EQ(result->summary.net_size_bytes, 68);
}

// Every path matches itself, so all four count as unchanged and no size moves.
TEST(Diff, ACheckpointAgainstItselfIsAllUnchanged) {
    TwoCheckpoints f;
    auto result = between_checkpoints(f.dir.path(), "A", "A");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->added.empty() && result->modified.empty() && result->deleted.empty());
    EXPECT_EQ(result->summary.unchanged_count, 4u);
    EXPECT_EQ(result->summary.net_size_bytes, 0);
}

// Paths are compared case-sensitively, so Readme.md and README.md are one deletion plus one
// addition, not a match.
TEST(Diff, PathsDifferingInCaseAreDifferentFiles) {
    TempDir dir;
    CatalogueFixture cat(dir.path());
    cat.add_checkpoint("A", std::nullopt);
    cat.add_checkpoint("B", std::nullopt);
    cat.add_row("A", "Readme.md", kH1, 1, "x");
    cat.add_row("B", "README.md", kH1, 1, "x");
    auto result = between_checkpoints(dir.path(), "A", "B");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->summary.added_count, 1u);
    EXPECT_EQ(result->summary.deleted_count, 1u);
    EXPECT_EQ(result->summary.unchanged_count, 0u);
}

// Empty checkpoints still produce every array and every count, all at zero.
TEST(Diff, CheckpointsWithoutFilesGiveAnAllZeroSummary) {
    TempDir dir;
    CatalogueFixture cat(dir.path());
    cat.add_checkpoint("A", std::nullopt);
    cat.add_checkpoint("B", "rust-v2");
    auto result = between_checkpoints(dir.path(), "A", "B");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->to_json(),
              R"({"added":[],"modified":[],"deleted":[],"summary":{"added_count":0,"modified_count":0,)"
              R"("deleted_count":0,"unchanged_count":0,"net_size_bytes":0}})");
}

TEST(Diff, FailuresNameTheMissingPiece) {
    TwoCheckpoints f;
    // An unknown id on either side fails the same way.
    EXPECT_EQ(between_checkpoints(f.dir.path(), "A", "nope").error(), "checkpoint not found");
    EXPECT_EQ(between_checkpoints(f.dir.path(), "nope", "A").error(), "checkpoint not found");
    TempDir empty;
    // A directory with no catalogue fails with its own message.
    EXPECT_EQ(between_checkpoints(empty.path(), "A", "B").error(), "checkpoint database missing");
    // The failed call must leave the directory as it was, without creating a catalogue.
    EXPECT_FALSE(std::filesystem::exists(empty / ".tarnwick"));
}

TEST(DiffLoaders, LaterRowsForOnePathWinAndNullObjectHashIsAbsent) {
    TempDir dir;
    CatalogueFixture cat(dir.path());
    cat.add_checkpoint("A", std::nullopt, "P");
    cat.add_row("A", "a.txt", kH1, 1, "first");
    // The sixth argument is the object hash; rows added without it store NULL.
    cat.add_row("A", "a.txt", kH2, 2, "second", kH2);
    cat.add_row("A", "b.txt", kH1, 3, "only");
    auto files = load_checkpoint_files(cat.db(), "A");
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 2u);
    // The later row for a.txt replaces the earlier one in the map, including its object hash.
    EXPECT_EQ(files->at("a.txt"), (StoredFile{"a.txt", kH2, 2, "second", kH2}));
    EXPECT_EQ(files->at("b.txt").object_hash, std::nullopt);
    EXPECT_EQ(*checkpoint_parent_id(cat.db(), "A"), std::optional<std::string>("P"));
    EXPECT_EQ(*checkpoint_engine_version(cat.db(), "A"), std::nullopt);
    // Both lookups fail for an unknown id, unlike load_file_rows, which returns an empty list.
    EXPECT_EQ(checkpoint_engine_version(cat.db(), "Z").error(), "checkpoint not found");
    EXPECT_EQ(checkpoint_parent_id(cat.db(), "Z").error(), "checkpoint not found");
}

// The rows as written, a path that comes twice included: what the map above resolves.
TEST(DiffLoaders, FileRowsComeInWrittenOrderWithRepeatsKept) {
    TempDir dir;
    CatalogueFixture cat(dir.path());
    cat.add_checkpoint("A", std::nullopt);
    cat.add_row("A", "b.txt", kH1, 1, "first");
    cat.add_row("A", "a.txt", kH1, 2, "x");
    cat.add_row("A", "b.txt", kH2, 3, "second", kH2);
    auto rows = load_file_rows(cat.db(), "A");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (std::vector<StoredFile>{
                         {"b.txt", kH1, 1, "first"}, {"a.txt", kH1, 2, "x"}, {"b.txt", kH2, 3, "second", kH2}}));
    // An unknown checkpoint id is not an error here: it has no rows, so the result is empty.
    auto unknown = load_file_rows(cat.db(), "Z");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_TRUE(unknown->empty());
}

// Damaged rows fail with the database's own text, and the connection stays usable.
TEST(DiffLoaders, ColumnsOfTheWrongKindFailWithTheDatabaseText) {
    // update damages one column of the row, message is the loader's expected error, and the column
    // indexes it names follow the loader's column order.
    struct Case {
        const char* update;
        const char* message;
        const char* through_open;  // when opening the catalogue meets the row first
    };
    const Case cases[] = {
        {"UPDATE checkpoint_files SET size = 'big'", "Invalid column type Text at index: 2, name: size", nullptr},
        {"UPDATE checkpoint_files SET size = NULL", "Invalid column type Null at index: 2, name: size", nullptr},
        {"UPDATE checkpoint_files SET hash = NULL", "Invalid column type Null at index: 1, name: hash", nullptr},
        {"UPDATE checkpoint_files SET relative_path = X'00'",
         "Invalid column type Blob at index: 0, name: relative_path",
         "Invalid column type Blob at index: 2, name: relative_path"},
        {"UPDATE checkpoint_files SET storage_path = NULL", "Invalid column type Null at index: 3, name: storage_path",
         nullptr},
        {"UPDATE checkpoint_files SET object_hash = X'01'", "Invalid column type Blob at index: 4, name: object_hash",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        TempDir dir;
        // loose_file_rows is set for these cases, whose UPDATEs store values of the wrong kind in
        // the file rows.
        CatalogueFixture cat(dir.path(), /*loose_file_rows=*/true);
        cat.add_checkpoint("A", std::nullopt);
        cat.add_row("A", "a.txt", kH1, 1, "x");
        cat.exec(c.update);
        auto files = load_checkpoint_files(cat.db(), "A");
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error(), c.message);
        // After the failed load, the same connection still answers another query.
        EXPECT_TRUE(checkpoint_engine_version(cat.db(), "A"));
        // The full diff opens its own connection; its error is the loader's text unless opening
        // meets the damaged row first and reports a different column index.
        EXPECT_EQ(between_checkpoints(dir.path(), "A", "A").error(), c.through_open ? c.through_open : c.message);
    }
}

}  // namespace
}  // namespace tarnwick::checkpoint::diff
