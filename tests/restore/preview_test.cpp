#include "restore/preview.hpp"

#include <gtest/gtest.h>

#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore::preview {
namespace {

using test::created_checkpoint;
using test::TempDir;

const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

checkpoint::diff::StoredFiles stored(std::initializer_list<std::tuple<std::string, std::string, std::int64_t>> rows) {
    checkpoint::diff::StoredFiles out;
    for (const auto& [path, hash, size] : rows)
        out[path] = checkpoint::diff::StoredFile{path, hash, size, "x", std::nullopt};
    return out;
}

TEST(PreviewFromMaps, ClassifiesEveryPathOfEitherSideInByteOrder) {
    const auto files = stored({{"same", kH1, 3}, {"content", kH1, 3}, {"size", kH1, 3}, {"missing", kH1, 4}});
    const CurrentMap current{{"same", {kH1, 3}}, {"content", {kH2, 3}}, {"size", {kH1, 5}}, {"new", {kH2, 6}}};
    const auto preview = preview_from_maps("cp", files, current, nullptr);
    EXPECT_EQ(preview.to_json(),
              R"({"checkpoint_id":"cp","selected_files":[)"
              R"({"relative_path":"content","status":"will_replace","current_size":3,"backup_size":3},)"
              R"({"relative_path":"missing","status":"will_restore_missing","current_size":null,"backup_size":4},)"
              R"({"relative_path":"new","status":"will_delete","current_size":6,"backup_size":null},)"
              R"({"relative_path":"same","status":"unchanged","current_size":3,"backup_size":3},)"
              R"({"relative_path":"size","status":"will_replace","current_size":5,"backup_size":3}],)"
              R"("summary":{"replace_count":2,"restore_missing_count":1,"delete_count":1,"unchanged_count":1}})");
}

TEST(PreviewFromMaps, ASelectionShowsOnlyWhatTheCheckpointHolds) {
    const auto files = stored({{"a", kH1, 1}, {"b", kH1, 1}});
    const CurrentMap current{{"a", {kH1, 1}}, {"c", {kH1, 1}}};
    const std::set<std::string> selection{"b", "a", "c"};
    const auto preview = preview_from_maps("cp", files, current, &selection);
    ASSERT_EQ(preview.selected_files.size(), 2u);
    EXPECT_EQ(preview.selected_files[0].status, FileStatus::unchanged);
    EXPECT_EQ(preview.selected_files[1].status, FileStatus::will_restore_missing);
    EXPECT_EQ(preview.summary.delete_count, 0u);

    const std::set<std::string> none;
    const auto empty = preview_from_maps("cp", files, current, &none);
    EXPECT_EQ(empty.to_json(), R"({"checkpoint_id":"cp","selected_files":[],"summary":{"replace_count":0,)"
                               R"("restore_missing_count":0,"delete_count":0,"unchanged_count":0}})");
}

TEST(PreviewFromMaps, ANegativeStoredSizeNeverMatchesTheTree) {
    const auto files = stored({{"a", kH1, -1}});
    const CurrentMap current{{"a", {kH1, 18446744073709551615ULL}}};
    const auto preview = preview_from_maps("cp", files, current, nullptr);
    EXPECT_EQ(preview.selected_files.at(0).status, FileStatus::will_replace);
}

TEST(TargetPath, RefusesWhatCouldLeaveTheRoot) {
    TempDir dir;
    struct Case {
        std::string relative;
        bool accepted;
    };
    const Case cases[] = {
        {"src/main.c", true},
        {"./a", true},
        {"a b/c", true},
        {"..a", true},
        {"src\\main.c", false},
        {"a\\..\\b", false},
        {"../x", false},
        {"a/../../x", false},
        {"/etc/passwd", false},
        {"C:x", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto target = target_path(dir.path(), c.relative);
        if (c.accepted) {
            ASSERT_TRUE(target) << target.error();
            EXPECT_EQ(*target, dir.path() / c.relative);
        } else {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.error(), "restore path escaped project root");
        }
    }
}

TEST(CheckpointContext, TellsTheCheckpointKindAndFailsForUnknownIds) {
    TempDir dir;
    test::CatalogueFixture cat(dir.path());
    cat.add_checkpoint("legacy", "rust-v1");
    cat.add_checkpoint("store", "rust-v2");
    cat.add_checkpoint("upper", "RUST-V2");
    cat.add_row("store", "a", kH1, 1, "cas:" + kH1, kH1);
    auto store = checkpoint_context(dir.path(), "store");
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->object_store);
    EXPECT_EQ(store->files.size(), 1u);
    EXPECT_FALSE(checkpoint_context(dir.path(), "legacy")->object_store);
    EXPECT_FALSE(checkpoint_context(dir.path(), "upper")->object_store);
    EXPECT_EQ(checkpoint_context(dir.path(), "nope").error(), "checkpoint not found");
    TempDir bare;
    EXPECT_EQ(checkpoint_context(bare.path(), "store").error(), "checkpoint database missing");
}

TEST(PreviewFull, ACheckpointJustTakenIsAllUnchanged) {
    TempDir dir;
    test::write_file(dir / "a.txt", "a");
    test::write_file(dir / "src/b.rs", "b");
    const auto id = created_checkpoint(dir.path());
    auto preview = preview_full(dir.path(), id);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->summary.unchanged_count, 2u);
    EXPECT_EQ(preview->summary.replace_count + preview->summary.restore_missing_count + preview->summary.delete_count,
              0u);
}

TEST(PreviewFull, ShowsChangesAgainstTheTree) {
    TempDir dir;
    test::write_file(dir / "same_size.txt", "aaaa");
    test::write_file(dir / "deleted.txt", "d");
    const auto id = created_checkpoint(dir.path());
    test::write_file(dir / "same_size.txt", "bbbb");
    std::filesystem::remove(dir / "deleted.txt");
    test::write_file(dir / "created.txt", "new!");
    auto preview = preview_full(dir.path(), id);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(
        preview->to_json(),
        R"({"checkpoint_id":")" + id +
            R"(","selected_files":[)"
            R"({"relative_path":"created.txt","status":"will_delete","current_size":4,"backup_size":null},)"
            R"({"relative_path":"deleted.txt","status":"will_restore_missing","current_size":null,"backup_size":1},)"
            R"({"relative_path":"same_size.txt","status":"will_replace","current_size":4,"backup_size":4}],)"
            R"("summary":{"replace_count":1,"restore_missing_count":1,"delete_count":1,"unchanged_count":0}})");
}

TEST(PreviewSelected, PreviewsOnlyTheSelectionAndRefusesBadPaths) {
    TempDir dir;
    test::CatalogueFixture cat(dir.path());
    cat.add_checkpoint("L", std::nullopt);
    cat.add_legacy_file("L", "a.txt", "a");
    cat.add_legacy_file("L", "node_modules/x.js", "x");
    cat.add_legacy_file("L", "dir\\b.txt", "b");
    test::write_file(dir / "a.txt", "a");
    test::write_file(dir / "node_modules/x.js", "x");

    auto preview = preview_selected(dir.path(), "L", {"node_modules/x.js", "a.txt", "a.txt"});
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->selected_files.size(), 2u);
    EXPECT_EQ(preview->selected_files[0].status, FileStatus::unchanged);
    // The snapshot never sees ignored directories, so what is there does not count.
    EXPECT_EQ(preview->selected_files[1].status, FileStatus::will_restore_missing);

    EXPECT_EQ(preview_selected(dir.path(), "L", {"a.txt", "other.txt"}).error(),
              "selected file missing from checkpoint");
    EXPECT_EQ(preview_selected(dir.path(), "L", {"dir\\b.txt"}).error(), "restore path escaped project root");
    EXPECT_EQ(preview_selected(dir.path(), "L", {"../a.txt"}).error(), "restore path escaped project root");
    EXPECT_EQ(preview_selected(dir.path(), "nope", {}).error(), "checkpoint not found");
}

}  // namespace
}  // namespace tarnwick::restore::preview
