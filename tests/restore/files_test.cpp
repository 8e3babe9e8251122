/*
 * Exercises files::restore_selected, which writes chosen paths of one checkpoint back into a
 * project and returns either how many distinct paths it restored or an error text. Legacy
 * checkpoints are built row by row with CatalogueFixture, their rows pointing at copies below
 * .tarnwick/rust_checkpoints/L/files. Object-store checkpoints come from created_checkpoint. Paths
 * are handled in selection order, and a failure does not undo what earlier paths wrote. Most
 * failure cases compare a tree_state snapshot taken before the call with one taken after it, and
 * expect a fixed message.
 */
#include "restore/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore::files {
namespace {

namespace fs = std::filesystem;
using test::CatalogueFixture;
using test::read_file;
using test::TempDir;
using test::tree_state;
using test::write_file;

// A project with one legacy checkpoint "L" of three files, changed since.
struct LegacyProject {
    TempDir dir;
    CatalogueFixture cat{dir.path()};
    // b.txt and its directories do not exist on disk, a.txt and c.txt differ from their copies,
    // and later.txt belongs to no checkpoint.
    LegacyProject() {
        cat.add_checkpoint("L", std::nullopt);
        cat.add_legacy_file("L", "a.txt", "old a");
        cat.add_legacy_file("L", "sub/deep/b.txt", "old b");
        cat.add_legacy_file("L", "c.txt", "old c");
        write_file(dir / "a.txt", "new a");
        write_file(dir / "c.txt", "new c");
        write_file(dir / "later.txt", "made after the checkpoint");
    }
    fs::path root() const { return dir.path(); }
};

TEST(RestoreSelected, WritesTheSelectedFilesOnceAndNothingElse) {
    LegacyProject p;
    // a.txt is selected twice but written and counted once, so three entries give a count of 2.
    // sub/deep is created for b.txt.
    auto count = restore_selected(p.root(), "L", {"sub/deep/b.txt", "a.txt", "a.txt"});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);
    EXPECT_EQ(read_file(p.dir / "a.txt"), "old a");
    EXPECT_EQ(read_file(p.dir / "sub/deep/b.txt"), "old b");
    EXPECT_EQ(read_file(p.dir / "c.txt"), "new c");
    EXPECT_EQ(read_file(p.dir / "later.txt"), "made after the checkpoint");
    // No temporary file is left beside a restored one.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.dir / "sub/deep"), fs::directory_iterator()), 1);
}

TEST(RestoreSelected, StopsAtAPathTheCheckpointLacksAfterWritingTheOnesBefore) {
    LegacyProject p;
    // a.txt comes before the unknown path and is written; c.txt comes after it and is not. Nothing
    // already written is undone.
    auto count = restore_selected(p.root(), "L", {"a.txt", "b_not_there.txt", "c.txt"});
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "selected file missing from checkpoint");
    EXPECT_EQ(read_file(p.dir / "a.txt"), "old a");
    EXPECT_EQ(read_file(p.dir / "c.txt"), "new c");
}

TEST(RestoreSelected, AReadOnlyTargetIsRestoredAndStaysReadOnly) {
    LegacyProject p;
    // 0444 gives no write bit to anyone, yet the file is still written and carries the same bits
    // afterwards.
    fs::permissions(p.dir / "a.txt", fs::perms(0444));
    auto count = restore_selected(p.root(), "L", {"a.txt"});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(read_file(p.dir / "a.txt"), "old a");
    EXPECT_EQ(fs::status(p.dir / "a.txt").permissions() & fs::perms::all, fs::perms(0444));
}

TEST(RestoreSelected, AnEmptySelectionWritesNothingButStillNeedsTheCheckpoint) {
    LegacyProject p;
    const auto before = tree_state(p.root());
    // An empty selection returns 0 for a known checkpoint but still fails for an unknown id.
    // Neither call changes the tree.
    EXPECT_EQ(*restore_selected(p.root(), "L", {}), 0u);
    EXPECT_EQ(restore_selected(p.root(), "nope", {}).error(), "checkpoint not found");
    EXPECT_EQ(tree_state(p.root()), before);
}

TEST(RestoreSelected, AnExplicitlySelectedMetadataFileIsWritten) {
    LegacyProject p;
    // A path under .tarnwick is written when it is named, whereas the full restore in full_test
    // leaves that directory alone.
    p.cat.add_legacy_file("L", ".tarnwick/work_memory.json", "{\"old\":true}");
    write_file(p.dir / ".tarnwick/work_memory.json", "{\"new\":true}");
    EXPECT_EQ(*restore_selected(p.root(), "L", {".tarnwick/work_memory.json"}), 1u);
    EXPECT_EQ(read_file(p.dir / ".tarnwick/work_memory.json"), "{\"old\":true}");
}

// A link anywhere between the root and the target stops the restore before any directory
// is made, so nothing is ever written through it.
TEST(RestoreSelected, RefusesLinksOnTheWayAndWritesNothingOutsideTheRoot) {
    struct Case {
        const char* name;
        const char* relative;
        const char* link;         // made in the project, pointing at `outside`
        const char* link_target;  // relative to `outside`; empty: the directory itself
    };
    // The link sits at the ancestor a, at the parent a/b, or at the target itself, pointing at a
    // real file or at a missing name. Every placement gives the same error.
    const Case cases[] = {
        {"ancestor directory", "a/b/c.txt", "a", ""},
        {"parent directory", "a/b/c.txt", "a/b", ""},
        {"target file", "a/b/c.txt", "a/b/c.txt", "victim.txt"},
        {"dangling target", "a/b/c.txt", "a/b/c.txt", "absent.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir outside;
        write_file(outside / "victim.txt", "keep me");
        LegacyProject p;
        p.cat.add_legacy_file("L", c.relative, "from the checkpoint");
        // Creates the directories above the link, so that a link at a/b has a real a to sit in.
        fs::create_directories((p.dir / c.link).parent_path());
        fs::create_symlink(std::string(c.link_target).empty() ? outside.path() : outside / c.link_target,
                           p.dir / c.link);
        const auto inside = tree_state(p.root());
        const auto beyond = tree_state(outside.path());

        // a.txt is listed before the linked path, which shows that a path ahead of the refusal is
        // still written.
        auto count = restore_selected(p.root(), "L", {"a.txt", c.relative});
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error(), "restore path contains symlink");
        EXPECT_EQ(tree_state(outside.path()), beyond);
        auto after = tree_state(p.root());
        // The first five characters of a.txt's entry stay as before, and the rest must now be the
        // checkpoint content. Every other entry must match the earlier snapshot exactly.
        EXPECT_EQ(after.at("a.txt"), inside.at("a.txt").substr(0, 5) + "old a");  // written before the refusal
        after.erase("a.txt");
        auto expected = inside;
        expected.erase("a.txt");
        EXPECT_EQ(after, expected);
    }
}

// Damaged legacy rows and selections: each fails with its message and changes nothing.
TEST(RestoreSelected, BadRowsAndSelectionsFailAndLeaveTheTreeAlone) {
    struct Case {
        const char* name;
        std::function<void(LegacyProject&)> arrange;
        std::string selected;
        const char* message;
    };
    // Each row uses hash "h" and size 1. What varies is the row path, the storage path, or what
    // lies at that storage path.
    const Case cases[] = {
        {"storage path with ..", [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, "../outside.txt"); },
         "x.txt", "storage path escaped project root"},
        {"absolute storage path", [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, "/etc/hostname"); },
         "x.txt", "storage path escaped project root"},
        {"storage path with NUL",
         [](LegacyProject& p) {
             // The length 49 keeps the bytes after the embedded NUL, so the stored text runs past
             // the a.txt copy and on into /../../x. It must fail as an escape rather than be taken
             // as that copy.
             p.cat.add_row("L", "x.txt", "h", 1, std::string(".tarnwick/rust_checkpoints/L/files/a.txt\0/../../x", 49));
         },
         "x.txt", "storage path escaped project root"},
        {"copy missing",
         [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/x.txt"); },
         "x.txt", "checkpoint file missing"},
        {"copy is a directory",
         [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/sub"); },
         "x.txt", "checkpoint file missing"},
        {"copy is a pipe",
         [](LegacyProject& p) {
             ::mkfifo((p.dir / ".tarnwick/rust_checkpoints/L/files/pipe").c_str(), 0644);
             // A FIFO at the storage path is reported like a missing copy, just as a directory is
             // in the case above.
             p.cat.add_row("L", "x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/pipe");
         },
         "x.txt", "checkpoint file missing"},
        {"copy outside its files directory", [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, "c.txt"); },
         "x.txt", "checkpoint storage path escaped storage root"},
        {"copy reached through a link",
         [](LegacyProject& p) {
             // A link to a file fails as a link, whereas the linked directory in the next case
             // fails as lying outside the storage root, so the two link cases give different
             // messages.
             fs::create_symlink(p.dir / "c.txt", p.dir / ".tarnwick/rust_checkpoints/L/files/link.txt");
             p.cat.add_row("L", "x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/link.txt");
         },
         "x.txt", "restore path contains symlink"},
        {"copy under a linked directory",
         [](LegacyProject& p) {
             fs::create_directories(p.dir / "elsewhere");
             write_file(p.dir / "elsewhere/y.txt", "not a stored copy");
             fs::create_directory_symlink(p.dir / "elsewhere", p.dir / ".tarnwick/rust_checkpoints/L/files/via");
             p.cat.add_row("L", "x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/via/y.txt");
         },
         "x.txt", "checkpoint storage path escaped storage root"},
        {"row path with a backslash", [](LegacyProject& p) { p.cat.add_legacy_file("L", "sub\\x.txt", "x"); },
         "sub\\x.txt", "restore path escaped project root"},
        {"row path with ..",
         [](LegacyProject& p) { p.cat.add_row("L", "../x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/a.txt"); },
         "../x.txt", "restore path escaped project root"},
        {"absolute row path",
         [](LegacyProject& p) { p.cat.add_row("L", "/tmp/x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/a.txt"); },
         "/tmp/x.txt", "restore path escaped project root"},
        {"not in the checkpoint", [](LegacyProject&) {}, "zzz.txt", "selected file missing from checkpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyProject p;
        // before is taken after arrange, so the damaged row and anything arrange created belong to
        // the expected tree.
        c.arrange(p);
        const auto before = tree_state(p.root());
        auto count = restore_selected(p.root(), "L", {c.selected});
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error(), c.message);
        EXPECT_EQ(tree_state(p.root()), before);
    }
}

TEST(RestoreSelected, ALegacyIdThatIsNoSingleDirectoryNameIsRefused) {
    TempDir dir;
    CatalogueFixture cat(dir.path());
    // Joining the id "../L" under .tarnwick/rust_checkpoints and normalizing gives
    // .tarnwick/L/files. That is exactly where this row's copy lies, and it is still refused.
    cat.add_checkpoint("../L", std::nullopt);
    write_file(dir / ".tarnwick/L/files/a.txt", "stored beside the layout");
    cat.add_row("../L", "a.txt", "h", 1, ".tarnwick/L/files/a.txt");
    const auto before = tree_state(dir.path());
    EXPECT_EQ(restore_selected(dir.path(), "../L", {"a.txt"}).error(), "checkpoint storage path escaped storage root");
    EXPECT_EQ(tree_state(dir.path()), before);
}

TEST(RestoreSelectedObjects, WritesFromTheObjectStoreAndRefusesDamagedObjects) {
    TempDir dir;
    // The file is 3000 bytes under src, and src is then removed, so restoring it must recreate the
    // directory.
    write_file(dir / "src/app.py", std::string(3000, 'p'));
    write_file(dir / "img.bin", "pixels");
    const std::string id = test::created_checkpoint(dir.path());
    fs::remove_all(dir / "src");
    write_file(dir / "img.bin", "edited");
    write_file(dir / "later.txt", "made later");

    auto count = restore_selected(dir.path(), id, {"src/app.py"});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(read_file(dir / "src/app.py"), std::string(3000, 'p'));
    EXPECT_EQ(read_file(dir / "img.bin"), "edited");
    EXPECT_EQ(read_file(dir / "later.txt"), "made later");

    {
        auto db = db::open_catalogue(dir.path());
        // Finds the object row for "pixels" by its test::blake3_of hash, then cuts that object's
        // file down to 3 bytes.
        auto stmt = db->prepare("SELECT storage_path FROM cas_objects WHERE hash = ?");
        (void)stmt->bind_text(1, test::blake3_of("pixels"));
        ASSERT_TRUE(*stmt->step());
        fs::resize_file(dir / *stmt->text(0), 3);
    }
    const auto before = tree_state(dir.path());
    // img.bin now reads "edited", so its object is needed. The size check then fails before
    // anything is written.
    EXPECT_EQ(restore_selected(dir.path(), id, {"img.bin"}).error(),
              "stored backup object does not match its catalogue row: its size differs");
    EXPECT_EQ(tree_state(dir.path()), before);

    auto db = db::open_catalogue(dir.path());
    (void)db->exec("UPDATE checkpoint_files SET object_hash = NULL WHERE relative_path = 'src/app.py'");
    EXPECT_EQ(restore_selected(dir.path(), id, {"src/app.py"}).error(), "backup object hash missing");
}

// A selected file that already holds its checkpoint content is left alone (not even a
// read-only one has its permissions touched) and still counts as restored.
TEST(RestoreSelectedObjects, AFileAlreadyHoldingItsContentIsCountedButNotWritten) {
    TempDir dir;
    write_file(dir / "a.txt", "same");
    write_file(dir / "b.txt", "boat");
    const std::string id = test::created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    // Leaves a.txt at 0400, readable only by its owner.
    fs::permissions(dir / "a.txt", fs::perms::owner_read);
    write_file(dir / "b.txt", "goat");  // same size, other content
    struct stat before {};
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &before), 0);

    auto count = restore_selected(dir.path(), id, {"a.txt", "b.txt"});
    ASSERT_TRUE(count) << count.error();
    // Both paths count as restored, including a.txt, which is never written.
    EXPECT_EQ(*count, 2u);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "a.txt").c_str(), &after), 0);
    // The unchanged inode, ctime and mode show that a.txt was neither replaced nor chmodded.
    // b.txt, equal in size but not in content, is written back.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(read_file(dir / "b.txt"), "boat");
}

}  // namespace
}  // namespace tarnwick::restore::files
