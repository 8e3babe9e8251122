/*
 * Exercises the restore helpers and a full restore on real temporary trees: the symlink check on a
 * path, toggling of write bits, pruning of empty directories below a root, and a restore whose
 * checkpoint cannot be read. Each test makes its own TempDir, so no state is shared between them.
 * The full-restore case snapshots the tree with tree_state before the calls and compares it
 * afterwards, which shows that a failed restore leaves the working files exactly as they were.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backup/checkpoint.hpp"
#include "support/catalogue_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::backup::checkpoint {
namespace {

namespace fs = std::filesystem;
using test::CatalogueFixture;
using test::TempDir;
using test::tree_state;
using test::write_file;

// Only a link at the path itself is refused. A missing path passes. A dangling link and a link to
// a directory both fail with the same text. A regular file used as a directory surfaces as the OS
// error ENOTDIR (20).
TEST(RestoreRoutines, SymlinkCheckRefusesOnlyALinkAtThePathItself) {
    TempDir dir;
    write_file(dir / "real/file.txt", "x");
    fs::create_symlink(dir / "absent", dir / "dangling");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_TRUE(ensure_existing_path_has_no_symlink(dir / "real/file.txt"));
    EXPECT_TRUE(ensure_existing_path_has_no_symlink(dir / "nothing/here"));
    EXPECT_EQ(ensure_existing_path_has_no_symlink(dir / "dangling").error(), "restore path contains symlink");
    EXPECT_EQ(ensure_existing_path_has_no_symlink(dir / "linked").error(), "restore path contains symlink");
    EXPECT_EQ(ensure_existing_path_has_no_symlink(dir / "real/file.txt/below").error(),
              "Not a directory (os error 20)");
}

TEST(RestoreRoutines, SetReadonlyTogglesAllWriteBitsAndKeepsTheRest) {
    TempDir dir;
    write_file(dir / "f", "x");
    ::chmod((dir / "f").c_str(), 04751);
    // Worked numbers: 04751 with all three write bits (0222) cleared is 04551, and the setuid bit
    // 04000 survives. Setting them again on 04551 gives 04773.
    ASSERT_TRUE(set_readonly(dir / "f", true));
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 04551u);
    ASSERT_TRUE(set_readonly(dir / "f", false));
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 04773u);
    EXPECT_EQ(set_readonly(dir / "absent", true).error(), "No such file or directory (os error 2)");
}

TEST(RestoreRoutines, RemoveEmptyParentsStopsAtTheRootAndAtTheFirstNonEmptyDirectory) {
    TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root / "a/b/c");
    write_file(root / "a/keep.txt", "x");
    // Pruning removes c and then b, and stops at a because a still holds keep.txt.
    remove_empty_parents(root, root / "a/b/c");
    EXPECT_FALSE(fs::exists(root / "a/b"));
    EXPECT_TRUE(fs::exists(root / "a/keep.txt"));

    fs::create_directories(root / "only/one");
    fs::remove(root / "a/keep.txt");
    // Once keep.txt is gone, pruning from only/one removes one and then only, and pruning from a
    // removes a. The root itself is kept as an empty directory, so it is the upper bound and is
    // never removed.
    remove_empty_parents(root, root / "only/one");
    remove_empty_parents(root, root / "a");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    // A directory outside the root is never touched.
    fs::create_directories(dir / "outside/empty");
    remove_empty_parents(root, dir / "outside/empty");
    EXPECT_TRUE(fs::exists(dir / "outside/empty"));
}

TEST(FullRestore, FailsBeforeTouchingAnythingWhenTheCheckpointCannotBeRead) {
    TempDir bare;
    write_file(bare / "work.txt", "mine");
    // With no catalogue the restore fails at once and does not even create the .tarnwick metadata
    // directory.
    EXPECT_EQ(restore(bare.path(), "X").error(), "checkpoint database missing");
    EXPECT_FALSE(fs::exists(bare / ".tarnwick"));

    TempDir dir;
    CatalogueFixture cat(dir.path(), /*loose_file_rows=*/true);
    cat.add_checkpoint("L", std::nullopt);
    cat.add_row("L", "a.txt", "h", 1, "x");
    // A NULL size makes the row unreadable when it is decoded. The error names the column by its
    // index and its name, and an unknown checkpoint id is reported as not found.
    cat.exec("UPDATE checkpoint_files SET size = NULL");
    write_file(dir / "work.txt", "mine");
    const auto before = tree_state(dir.path());
    EXPECT_EQ(restore(dir.path(), "nope").error(), "checkpoint not found");
    EXPECT_EQ(restore(dir.path(), "L").error(), "Invalid column type Null at index: 2, name: size");
    EXPECT_EQ(tree_state(dir.path()), before);
}

}  // namespace
}  // namespace tarnwick::backup::checkpoint
