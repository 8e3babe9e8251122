/*
 * Exercises restore(root, id), the full restore, together with three routines in target and
 * preview_full. A full restore writes the checkpoint's files and deletes later ones along with the
 * directories they leave empty, while .git, node_modules and .tarnwick are kept. Each failure case
 * compares tree_state snapshots, so every check on rows, paths, links and objects must finish
 * before the first deletion or write. Legacy checkpoints are built with CatalogueFixture and
 * rewrite even matching files. Object-store checkpoints come from created_checkpoint, and their
 * files are left untouched when they already hold their content.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db/schema.hpp"
#include "restore/preview.hpp"
#include "restore/restore.hpp"
#include "restore/target.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore {
namespace {

namespace fs = std::filesystem;
using test::CatalogueFixture;
using test::created_checkpoint;
using test::read_file;
using test::TempDir;
using test::tree_contents;
using test::tree_state;
using test::write_file;

// A project with one legacy checkpoint "L" and later work on top of it.
struct LegacyProject {
    TempDir dir;
    CatalogueFixture cat{dir.path()};
    LegacyProject() {
        cat.add_checkpoint("L", std::nullopt);
        cat.add_legacy_file("L", "a.txt", "old a");
        cat.add_legacy_file("L", "keep/k.txt", "old k");
        cat.add_legacy_file("L", "z.txt", "old z");
        write_file(dir / "a.txt", "new a");
        write_file(dir / "keep/k.txt", "old k");
        write_file(dir / "keep/extra.txt", "made later");
        write_file(dir / "new/deep/n.txt", "made later");
        write_file(dir / "node_modules/pkg/index.js", "ignored");
        write_file(dir / ".git/HEAD", "ignored");
    }
    fs::path root() const { return dir.path(); }
};

// Opens the catalogue, finds the object row for content by its test::blake3_of hash, and returns
// that file's path under root. If no row matches, it returns an empty string.
std::string object_file_of(const fs::path& root, const std::string& content) {
    auto db = db::open_catalogue(root);
    auto stmt = db->prepare("SELECT storage_path FROM cas_objects WHERE hash = ?");
    (void)stmt->bind_text(1, test::blake3_of(content));
    if (!*stmt->step()) return "";
    return (root / *stmt->text(0)).string();
}

TEST(RestoreRoutines, SymlinkCheckRefusesOnlyALinkAtThePathItself) {
    TempDir dir;
    write_file(dir / "real/file.txt", "x");
    fs::create_symlink(dir / "absent", dir / "dangling");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    // An existing plain path and a path that does not exist both pass. A dangling link and a link
    // to a directory fail at the path itself. Going below a regular file yields the system's
    // ENOTDIR text.
    EXPECT_TRUE(target::ensure_existing_path_has_no_symlink(dir / "real/file.txt"));
    EXPECT_TRUE(target::ensure_existing_path_has_no_symlink(dir / "nothing/here"));
    EXPECT_EQ(target::ensure_existing_path_has_no_symlink(dir / "dangling").error(), "restore path contains symlink");
    EXPECT_EQ(target::ensure_existing_path_has_no_symlink(dir / "linked").error(), "restore path contains symlink");
    EXPECT_EQ(target::ensure_existing_path_has_no_symlink(dir / "real/file.txt/below").error(),
              "Not a directory (os error 20)");
}

TEST(RestoreRoutines, SetReadonlyTogglesAllWriteBitsAndKeepsTheRest) {
    TempDir dir;
    write_file(dir / "f", "x");
    ::chmod((dir / "f").c_str(), 04751);
    // For 04751, setting read-only clears every write bit (here only the owner's) and gives 04551.
    // Clearing it adds write for all three classes, 0551 | 0222 = 0773. Setuid survives both
    // steps.
    ASSERT_TRUE(target::set_readonly(dir / "f", true));
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 04551u);
    ASSERT_TRUE(target::set_readonly(dir / "f", false));
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 04773u);
    EXPECT_EQ(target::set_readonly(dir / "absent", true).error(), "No such file or directory (os error 2)");
}

TEST(RestoreRoutines, RemoveEmptyParentsStopsAtTheRootAndAtTheFirstNonEmptyDirectory) {
    TempDir dir;
    const fs::path root = dir / "project";
    fs::create_directories(root / "a/b/c");
    write_file(root / "a/keep.txt", "x");
    // c and then b are removed as each becomes empty in turn. The walk stops at a because keep.txt
    // is still in it.
    target::remove_empty_parents(root, root / "a/b/c");
    EXPECT_FALSE(fs::exists(root / "a/b"));
    EXPECT_TRUE(fs::exists(root / "a/keep.txt"));

    fs::create_directories(root / "only/one");
    fs::remove(root / "a/keep.txt");
    // Once keep.txt is gone, both walks climb to the root: only/one and only go, then the empty a.
    // The root itself stays.
    target::remove_empty_parents(root, root / "only/one");
    target::remove_empty_parents(root, root / "a");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    // A directory outside the root is never touched.
    fs::create_directories(dir / "outside/empty");
    target::remove_empty_parents(root, dir / "outside/empty");
    EXPECT_TRUE(fs::exists(dir / "outside/empty"));
}

TEST(FullRestore, FailsBeforeTouchingAnythingWhenTheCheckpointCannotBeRead) {
    TempDir bare;
    write_file(bare / "work.txt", "mine");
    // Without a catalogue the restore fails and does not create the metadata directory.
    EXPECT_EQ(restore(bare.path(), "X").error(), "checkpoint database missing");
    EXPECT_FALSE(fs::exists(bare / ".tarnwick"));

    TempDir dir;
    CatalogueFixture cat(dir.path(), /*loose_file_rows=*/true);
    cat.add_checkpoint("L", std::nullopt);
    cat.add_row("L", "a.txt", "h", 1, "x");
    cat.exec("UPDATE checkpoint_files SET size = NULL");
    write_file(dir / "work.txt", "mine");
    const auto before = tree_state(dir.path());
    // An unknown id fails as not found. The known one fails on its NULL size with the database's
    // type error, naming the column's index and name. Neither call changes the tree.
    EXPECT_EQ(restore(dir.path(), "nope").error(), "checkpoint not found");
    EXPECT_EQ(restore(dir.path(), "L").error(), "Invalid column type Null at index: 2, name: size");
    EXPECT_EQ(tree_state(dir.path()), before);
}

TEST(FullRestore, BringsBackTheCheckpointAndDeletesWhatCameLater) {
    LegacyProject p;
    ASSERT_TRUE(restore(p.root(), "L"));
    // .git and node_modules are kept even though the checkpoint lacks them. extra.txt and
    // new/deep/n.txt are deleted, the emptied new directory goes with them, and the root remains.
    EXPECT_EQ(tree_contents(p.root()), (std::map<std::string, std::string>{{".git/HEAD", "ignored"},
                                                                           {"a.txt", "old a"},
                                                                           {"keep/k.txt", "old k"},
                                                                           {"node_modules/pkg/index.js", "ignored"},
                                                                           {"z.txt", "old z"}}));
    EXPECT_FALSE(fs::exists(p.dir / "new"));
    EXPECT_TRUE(fs::is_directory(p.root()));
}

TEST(FullRestore, RewritesUnchangedFilesAndKeepsReadOnlyFilesReadOnly) {
    LegacyProject p;
    const auto inode = [](const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_ino;
    };
    const auto unchanged_before = inode(p.dir / "keep/k.txt");
    // a.txt is made 0444 first. It must come back with the old content and still be 0444.
    fs::permissions(p.dir / "a.txt", fs::perms(0444));
    ASSERT_TRUE(restore(p.root(), "L"));
    // This legacy restore replaces keep/k.txt even though its content already matches, so the
    // inode changes. The object-store cases below expect the opposite.
    EXPECT_NE(inode(p.dir / "keep/k.txt"), unchanged_before);
    EXPECT_EQ(read_file(p.dir / "a.txt"), "old a");
    EXPECT_EQ(fs::status(p.dir / "a.txt").permissions() & fs::perms::all, fs::perms(0444));
}

TEST(FullRestore, ACheckpointWithoutFilesOnlyDeletes) {
    LegacyProject p;
    p.cat.add_checkpoint("E", std::nullopt);
    // E has no rows, so only the ignored directories survive.
    ASSERT_TRUE(restore(p.root(), "E"));
    EXPECT_EQ(tree_contents(p.root()),
              (std::map<std::string, std::string>{{".git/HEAD", "ignored"}, {"node_modules/pkg/index.js", "ignored"}}));
}

// A file that became a directory, and a directory that became a file, since the checkpoint.
TEST(FullRestore, ReplacesWhatStandsInTheWayWhenTheDeletionsClearIt) {
    LegacyProject p;
    p.cat.add_legacy_file("L", "was_file", "a file");
    p.cat.add_legacy_file("L", "was_dir/inner.txt", "inside");
    // was_file is now a directory holding a file, and was_dir is now a file. The restore succeeds
    // only if deleting later work clears each of them before the checkpoint's entry is written
    // where it stood.
    write_file(p.dir / "was_file/now/below.txt", "made later");
    write_file(p.dir / "was_dir", "made later");
    ASSERT_TRUE(restore(p.root(), "L"));
    EXPECT_EQ(read_file(p.dir / "was_file"), "a file");
    EXPECT_EQ(read_file(p.dir / "was_dir/inner.txt"), "inside");
}

// The metadata directory belongs to the engine and the tools beside it: the full restore
// neither deletes nor rewrites anything in it, and its preview does not list it.
TEST(FullRestore, LeavesTheMetadataDirectoryAlone) {
    LegacyProject p;
    p.cat.add_legacy_file("L", ".tarnwick/memory_audit.jsonl", "{\"line\":1}\n");
    write_file(p.dir / ".tarnwick/memory_audit.jsonl", "{\"line\":1}\n{\"line\":2}\n");
    write_file(p.dir / ".tarnwick/config.yaml", "auto_backup: true\n");
    write_file(p.dir / ".tarnwick/work_memory.json", "{}");

    auto preview = restore::preview::preview_full(p.root(), "L");
    ASSERT_TRUE(preview) << preview.error();
    // rfind with position 0 can match only at the start, so this checks that no listed path begins
    // with .tarnwick/.
    for (const auto& file : preview->selected_files) EXPECT_NE(file.relative_path.rfind(".tarnwick/", 0), 0u);
    EXPECT_EQ(preview->selected_files.size(), 5u);  // a, extra, n, k, z

    ASSERT_TRUE(restore(p.root(), "L"));
    // The audit file differs from its checkpoint copy yet is not rewritten, and the metadata files
    // that are in no checkpoint are not deleted.
    EXPECT_EQ(read_file(p.dir / ".tarnwick/memory_audit.jsonl"), "{\"line\":1}\n{\"line\":2}\n");
    EXPECT_EQ(read_file(p.dir / ".tarnwick/config.yaml"), "auto_backup: true\n");
    EXPECT_EQ(read_file(p.dir / ".tarnwick/work_memory.json"), "{}");
}

TEST(FullRestore, ALinkOnTheWayStopsTheRestoreBeforeAnythingChanges) {
    struct Case {
        const char* name;
        const char* link;
        const char* link_target;  // relative to `outside`; empty: the directory itself
    };
    const Case cases[] = {
        {"ancestor directory", "a", ""},
        {"parent directory", "a/b", ""},
        {"dangling target", "a/b/c.txt", "absent.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir outside;
        write_file(outside / "victim.txt", "keep me");
        LegacyProject p;
        p.cat.add_legacy_file("L", "a/b/c.txt", "from the checkpoint");
        fs::create_directories((p.dir / c.link).parent_path());
        fs::create_symlink(std::string(c.link_target).empty() ? outside.path() : outside / c.link_target,
                           p.dir / c.link);
        const auto inside = tree_state(p.root());
        const auto beyond = tree_state(outside.path());
        auto restored = restore(p.root(), "L");
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), "restore path contains symlink");
        // Unlike the selective restore, nothing is written before the refusal: the whole tree
        // inside the project and the tree outside it are both unchanged.
        EXPECT_EQ(tree_state(p.root()), inside);
        EXPECT_EQ(tree_state(outside.path()), beyond);
    }
}

// A checkpoint's rows are read whatever ids they have: rows of two checkpoints written in
// turn, and one checkpoint's rows on both sides of the other's, restore each as it was.
TEST(FullRestore, RowsOfCheckpointsWrittenInTurnAreEachRestoredAlone) {
    TempDir dir;
    CatalogueFixture cat{dir.path()};
    cat.add_checkpoint("A", std::nullopt);
    cat.add_checkpoint("B", std::nullopt);
    cat.add_checkpoint("C", std::nullopt);
    // C gets the first and the last row, with A's and B's rows interleaved between them, so no
    // checkpoint's rows are contiguous.
    cat.add_legacy_file("C", "c1.txt", "c first");
    for (int i = 0; i < 4; ++i) {
        cat.add_legacy_file("A", "a" + std::to_string(i) + ".txt", "a " + std::to_string(i));
        cat.add_legacy_file("B", "b" + std::to_string(i) + ".txt", "b " + std::to_string(i));
    }
    cat.add_legacy_file("C", "c2.txt", "c last");
    write_file(dir / "later.txt", "made later");
    const std::map<std::string, std::map<std::string, std::string>> wanted{
        {"A", {{"a0.txt", "a 0"}, {"a1.txt", "a 1"}, {"a2.txt", "a 2"}, {"a3.txt", "a 3"}}},
        {"B", {{"b0.txt", "b 0"}, {"b1.txt", "b 1"}, {"b2.txt", "b 2"}, {"b3.txt", "b 3"}}},
        {"C", {{"c1.txt", "c first"}, {"c2.txt", "c last"}}},
        {"none", {}},
    };
    // std::map yields A, B, C, then none. Each restore replaces the whole tree left by the one
    // before. none is added just before its turn, has no rows, and leaves the tree empty.
    for (const auto& [id, files] : wanted) {
        SCOPED_TRACE(id);
        if (id == "none") cat.add_checkpoint(id, std::nullopt);
        ASSERT_TRUE(restore(dir.path(), id));
        EXPECT_EQ(tree_contents(dir.path()), files);
    }
}

// Catalogue rows are outside input: each damaged row fails the restore with its message
// before anything is deleted or written.
TEST(FullRestore, DamagedLegacyRowsFailWithTheTreeUnchanged) {
    struct Case {
        const char* name;
        std::function<void(LegacyProject&)> arrange;
        std::string message;
    };
    // Every row points at the a.txt copy unless the case is about the storage path itself.
    const std::string copy = ".tarnwick/rust_checkpoints/L/files/a.txt";
    // An empty row path and a row naming the kept node_modules directory both give the system's
    // EISDIR text. A row below a file, whether a.txt or an ignored index.js, gives EEXIST.
    const Case cases[] = {
        {"row path with ..", [&](LegacyProject& p) { p.cat.add_row("L", "../x.txt", "h", 1, copy); },
         "restore path escaped project root"},
        {"absolute row path", [&](LegacyProject& p) { p.cat.add_row("L", "/tmp/x.txt", "h", 1, copy); },
         "restore path escaped project root"},
        {"row path with NUL", [&](LegacyProject& p) { p.cat.add_row("L", std::string("a.txt\0/x", 8), "h", 1, copy); },
         "restore path escaped project root"},
        {"empty row path", [&](LegacyProject& p) { p.cat.add_row("L", "", "h", 1, copy); },
         "Is a directory (os error 21)"},
        {"row naming a directory that stays",
         [&](LegacyProject& p) { p.cat.add_row("L", "node_modules", "h", 1, copy); }, "Is a directory (os error 21)"},
        {"row below another row", [&](LegacyProject& p) { p.cat.add_row("L", "a.txt/inner", "h", 1, copy); },
         "File exists (os error 17)"},
        {"row below a file in an ignored directory",
         [&](LegacyProject& p) { p.cat.add_row("L", "node_modules/pkg/index.js/x", "h", 1, copy); },
         "File exists (os error 17)"},
        {"storage path with ..", [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, "../x.txt"); },
         "storage path escaped project root"},
        {"copy missing",
         [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, ".tarnwick/rust_checkpoints/L/files/x.txt"); },
         "checkpoint file missing"},
        {"copy outside its files directory", [](LegacyProject& p) { p.cat.add_row("L", "x.txt", "h", 1, "a.txt"); },
         "checkpoint storage path escaped storage root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyProject p;
        c.arrange(p);
        // before is taken after arrange, so the damaged row belongs to the expected tree.
        const auto before = tree_state(p.root());
        auto restored = restore(p.root(), "L");
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), c.message);
        EXPECT_EQ(tree_state(p.root()), before);
    }
}

TEST(FullRestore, NullColumnsFailWithTheDatabaseTextAndTheTreeUnchanged) {
    struct Case {
        const char* update;
        const char* message;
    };
    // The expected texts carry the failing column's index and name as the database reports them. A
    // one-byte blob stored where engine_version is read fails as type Blob.
    const Case cases[] = {
        {"UPDATE checkpoint_files SET storage_path = NULL", "Invalid column type Null at index: 1, name: storage_path"},
        {"UPDATE checkpoint_files SET relative_path = NULL",
         "Invalid column type Null at index: 2, name: relative_path"},
        {"UPDATE checkpoints SET engine_version = X'00'", "Invalid column type Blob at index: 0, name: engine_version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        TempDir dir;
        CatalogueFixture cat(dir.path(), /*loose_file_rows=*/true);
        cat.add_checkpoint("L", std::nullopt);
        cat.add_legacy_file("L", "a.txt", "old a");
        write_file(dir / "later.txt", "made later");
        cat.exec(c.update);
        const auto before = tree_state(dir.path());
        EXPECT_EQ(restore(dir.path(), "L").error(), c.message);
        EXPECT_EQ(tree_state(dir.path()), before);
    }
}

TEST(FullRestoreObjects, RestoresAnObjectStoreCheckpoint) {
    TempDir dir;
    write_file(dir / "src/main.py", std::string(5000, 'p'));  // compressible: stored as zstd
    write_file(dir / "data.bin", "raw bytes");
    const std::string id = created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    write_file(dir / "src/main.py", "edited");
    fs::remove(dir / "data.bin");
    write_file(dir / "later/new.txt", "made later");
    // main.py is edited, data.bin is removed and later/new.txt is added. Afterwards only the two
    // checkpoint files remain, and the later directory is gone as well.
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(tree_contents(dir.path()),
              (std::map<std::string, std::string>{{"data.bin", "raw bytes"}, {"src/main.py", std::string(5000, 'p')}}));
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself rather than the file it points to.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Compares inode, mode, and mtime and ctime to the nanosecond. ctime moves on any write or chmod,
// so a match means the file was not touched at all.
bool same_file_untouched(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A file that already holds its checkpoint content is not written again: its inode, times
// and permissions stay as they are, read-only or not. The others come back as before.
TEST(FullRestoreObjects, FilesAlreadyRightAreLeftAsTheyAre) {
    TempDir dir;
    write_file(dir / "same.txt", "unchanged since");
    write_file(dir / "locked.txt", "read-only and unchanged");
    write_file(dir / "edited.py", std::string(5000, 'p'));
    write_file(dir / "locked_edited.txt", "read-only, edited later");
    write_file(dir / "gone/deep.bin", "deleted later");
    const std::string id = created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    // locked.txt keeps its content but becomes 0440, readable by owner and group only.
    fs::permissions(dir / "locked.txt", fs::perms::owner_read | fs::perms::group_read);
    write_file(dir / "edited.py", "edited");
    // Both texts are 23 bytes long, so only the content tells them apart.
    write_file(dir / "locked_edited.txt", "edited, same size!!!!!!");
    fs::permissions(dir / "locked_edited.txt", fs::perms::owner_read);
    fs::remove_all(dir / "gone");
    write_file(dir / "later/new.txt", "made later");
    const auto same = stat_of(dir / "same.txt");
    const auto locked = stat_of(dir / "locked.txt");
    const auto locked_edited = stat_of(dir / "locked_edited.txt");

    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(tree_contents(dir.path()), (std::map<std::string, std::string>{
                                             {"edited.py", std::string(5000, 'p')},
                                             {"gone/deep.bin", "deleted later"},
                                             {"locked.txt", "read-only and unchanged"},
                                             {"locked_edited.txt", "read-only, edited later"},
                                             {"same.txt", "unchanged since"},
                                         }));
    EXPECT_TRUE(same_file_untouched(stat_of(dir / "same.txt"), same));
    EXPECT_TRUE(same_file_untouched(stat_of(dir / "locked.txt"), locked));
    // locked_edited.txt is written back as a new inode.
    const auto replaced = stat_of(dir / "locked_edited.txt");
    EXPECT_NE(replaced.st_ino, locked_edited.st_ino);
    // No write bit is left, matching the owner-read-only mode it had. The six root entries counted
    // below are the four files, gone and .tarnwick; later has been deleted.
    EXPECT_EQ(replaced.st_mode & 0222, 0u);
    // Nothing but the restored files is left in the directories written to.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

// Many files in many directories, plain and compressed, empty and large, deleted and
// brought back whole, then a few of them changed and brought back again.
TEST(FullRestoreObjects, ManyFilesComeBackExactlyAfterAllOrSomeChanged) {
    TempDir dir;
    std::map<std::string, std::string> expected;
    // 240 files spread over 12 × 5 directories, each holding (i*7919) % 20000 bytes of one letter;
    // for example, i=1 gives 7919 bytes of 'b' in d1/s1/f1.bin.
    for (int i = 0; i < 240; ++i) {
        const std::string name = "d" + std::to_string(i % 12) + "/s" + std::to_string(i % 5) + "/f" +
                                 std::to_string(i) + (i % 3 == 0 ? ".txt" : ".bin");
        std::string content(static_cast<std::size_t>((i * 7919) % 20000), static_cast<char>('a' + i % 26));
        // Six files (i % 40 == 7) hold 300000 x's followed by their number, and five (i % 50 == 3)
        // are empty. No i falls in both sets.
        if (i % 40 == 7) content = std::string(300000, 'x') + std::to_string(i);
        if (i % 50 == 3) content.clear();
        write_file(dir / name, content);
        expected[name] = content;
    }
    const std::string id = created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    // Removes everything at the root except .tarnwick, so the restore must rebuild every
    // directory.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename() != ".tarnwick") fs::remove_all(entry.path());
    }
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(tree_contents(dir.path()), expected);

    int changed = 0;
    for (const auto& [name, content] : expected) {
        // Every 24th file in sorted order, ten of the 240, gets extra text. The second restore
        // must put those back and delete d0/extra.txt.
        if (++changed % 24 == 0) write_file(dir / name, content + " changed");
    }
    write_file(dir / "d0/extra.txt", "made later");
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(tree_contents(dir.path()), expected);
}

// A stored copy that is gone or damaged in the middle of a checkpoint must not cost the
// user the files made since: the restore fails before deleting anything.
TEST(FullRestoreObjects, DamagedObjectsFailWithTheTreeUnchanged) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> damage;
        std::string message;
    };
    // Two files in the middle of the checkpoint: "m.bin" stored plain, "m.txt" as zstd.
    const std::string plain = test::incompressible(4000);
    const std::string packed = std::string(4000, 't');
    // Flips the lowest bit of the middle byte without changing the size, so only a content check
    // or the decompressor can notice.
    auto flip_middle_byte = [](const std::string& path) {
        std::string bytes = read_file(path);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(path, bytes);
    };
    const Case cases[] = {
        {"object file missing", [&](const fs::path& root) { fs::remove(object_file_of(root, plain)); },
         "backup object file missing"},
        {"object row missing",
         [&](const fs::path& root) {
             auto db = db::open_catalogue(root);
             (void)db->exec("DELETE FROM cas_objects WHERE hash = '" + test::blake3_of(plain) + "'");
         },
         "backup object missing from database"},
        {"object hash NULL",
         [&](const fs::path& root) {
             auto db = db::open_catalogue(root);
             (void)db->exec("UPDATE checkpoint_files SET object_hash = NULL WHERE relative_path = 'm.bin'");
         },
         "backup object hash missing"},
        {"plain object truncated", [&](const fs::path& root) { fs::resize_file(object_file_of(root, plain), 10); },
         "stored backup object does not match its catalogue row: its size differs"},
        {"plain object corrupt", [&](const fs::path& root) { flip_middle_byte(object_file_of(root, plain)); },
         "stored backup object does not match its catalogue row: its content differs"},
        {"zstd object truncated", [&](const fs::path& root) { fs::resize_file(object_file_of(root, packed), 10); },
         "zstd stream ended inside a frame"},
        {"zstd object corrupt", [&](const fs::path& root) { flip_middle_byte(object_file_of(root, packed)); },
         "Data corruption detected"},
        {"object row names another object's file",
         [&](const fs::path& root) {
             // Points plain's row at packed's compressed file, which is caught by its size rather
             // than read as plain content.
             auto db = db::open_catalogue(root);
             (void)db->exec(
                 "UPDATE cas_objects SET storage_path = (SELECT storage_path FROM cas_objects WHERE hash = '" +
                 test::blake3_of(packed) + "') WHERE hash = '" + test::blake3_of(plain) + "'");
         },
         "stored backup object does not match its catalogue row: its size differs"},
        {"object replaced by a link",
         [&](const fs::path& root) {
             const auto path = object_file_of(root, plain);
             write_file(root / "elsewhere.bin", plain);
             fs::remove(path);
             fs::create_symlink(root / "elsewhere.bin", path);
         },
         "backup object path contains symlink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "a.txt", "first");
        write_file(dir / "m.bin", plain);
        write_file(dir / "m.txt", packed);
        write_file(dir / "z.txt", "last");
        const std::string id = created_checkpoint(dir.path());
        ASSERT_FALSE(id.empty());
        // a.txt, m.bin and m.txt all differ from the checkpoint, and later.txt must be deleted. A
        // restore that wrote or deleted anything before checking every object would therefore
        // change the tree.
        write_file(dir / "a.txt", "edited after the checkpoint");
        write_file(dir / "m.bin", "edited too, so its object is needed");
        write_file(dir / "m.txt", "edited too, so its object is needed");
        write_file(dir / "later.txt", "exists in no checkpoint");
        c.damage(dir.path());
        const auto before = tree_state(dir.path());
        auto restored = restore(dir.path(), id);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), c.message);
        EXPECT_EQ(tree_state(dir.path()), before);
    }
}

// The object of a file that already holds its content is neither looked for nor read: a
// damaged or missing one costs nothing while its file is right, and fails the restore,
// changing nothing, once the file must be written from it.
TEST(FullRestoreObjects, ObjectsOfFilesAlreadyRightAreNeitherLookedForNorRead) {
    TempDir dir;
    const std::string packed = std::string(4000, 't');
    write_file(dir / "a.txt", "first");
    write_file(dir / "m.txt", packed);
    const std::string id = created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    // Corrupts m.txt's object while m.txt itself still holds its content.
    const fs::path object = object_file_of(dir.path(), packed);
    std::string bytes = read_file(object);
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(object, bytes);

    write_file(dir / "a.txt", "edited");
    const auto kept = stat_of(dir / "m.txt");
    // Succeeds: a.txt is written from its own object, m.txt is left untouched, and the damaged
    // object is never read.
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(read_file(dir / "a.txt"), "first");
    EXPECT_TRUE(same_file_untouched(stat_of(dir / "m.txt"), kept));

    write_file(dir / "m.txt", "edited");
    write_file(dir / "a.txt", "edited again");
    const auto before = tree_state(dir.path());
    // With m.txt edited, the damaged object is needed. The zstd error fails the restore before
    // a.txt is written.
    auto restored = restore(dir.path(), id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Data corruption detected");
    EXPECT_EQ(tree_state(dir.path()), before);

    // m.txt regains its checkpoint content and its object file is deleted. The restore must not
    // look for that object.
    write_file(dir / "m.txt", packed);
    fs::remove(object);
    const auto whole = stat_of(dir / "m.txt");
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(read_file(dir / "a.txt"), "first");
    EXPECT_TRUE(same_file_untouched(stat_of(dir / "m.txt"), whole));

    write_file(dir / "m.txt", "edited");
    write_file(dir / "a.txt", "edited again");
    const auto unchanged = tree_state(dir.path());
    // Once m.txt must be written again, the missing object fails the restore before any change.
    restored = restore(dir.path(), id);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "backup object file missing");
    EXPECT_EQ(tree_state(dir.path()), unchanged);
}

}  // namespace
}  // namespace tarnwick::restore
