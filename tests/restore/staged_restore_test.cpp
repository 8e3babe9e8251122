// The full restore stages every file before it changes anything: rows the tree cannot
// take are refused in planning, a damaged object met while staging leaves the tree as it
// was, and restore temporaries never enter a checkpoint and are removed once their writer
// is gone. Previews name the rows a restore would refuse; the selective restore refuses
// them too.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/temp_files.hpp"
#include "db/schema.hpp"
#include "restore/files.hpp"
#include "restore/preview.hpp"
#include "restore/restore.hpp"
#include "snapshot/snapshot.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/child_process.hpp"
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

// A project with one real checkpoint of `a.txt` and `src/b.py`, then edited, with a file
// made later that a restore would delete.
struct Project {
    TempDir dir;
    std::string id;
    Project() {
        write_file(dir / "a.txt", "first");
        write_file(dir / "src/b.py", "print('b')\n");
        id = created_checkpoint(dir.path());
        write_file(dir / "a.txt", "edited");
        write_file(dir / "later.txt", "made later");
    }
    // A row of the checkpoint at `relative_path` holding the object of `a.txt`.
    void add_row(const std::string& relative_path) {
        CatalogueFixture cat(dir.path());
        const std::string hash = test::blake3_of("first");
        cat.add_row(id, relative_path, hash, 5,
                    ".tarnwick/rust_objects/blake3/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash, hash);
    }
};

std::string long_path(std::size_t components, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < components; ++i) {
        if (i > 0) out += '/';
        out += std::string(length, static_cast<char>('a' + i % 26));
    }
    return out;
}

TEST(StagedRestore, RowsTheTreeCannotTakeAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::string row;
        std::function<void(const fs::path& root)> arrange;
        std::string message;
    };
    const std::string long_name = "d/" + std::string(300, 'n');
    const std::string deep = long_path(60, 99);  // 5,999 bytes
    const Case cases[] = {
        {"name too long", long_name, nullptr,
         "restore path has a name longer than its file system allows (255 bytes): " + long_name},
        {"path too long", deep, nullptr,
         "restore path is longer than the system allows (4096 bytes with the project root): " + deep},
        {"a file where a directory must go", "src/b.py/inner", nullptr, "File exists (os error 17)"},
        {"a kept file in an ignored folder where a directory must go", "node_modules/x/y",
         [](const fs::path& root) { write_file(root / "node_modules/x", "kept"); }, "File exists (os error 17)"},
        {"below .git", ".git/hooks/post-checkout", nullptr,
         "restore path lies inside a folder that checkpoints leave out: .git/hooks/post-checkout"},
        {"below node_modules", "node_modules/x", nullptr,
         "restore path lies inside a folder that checkpoints leave out: node_modules/x"},
        {"below an ignored folder of another case, deeper down", "src/Build/out.o", nullptr,
         "restore path lies inside a folder that checkpoints leave out: src/Build/out.o"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        p.add_row(c.row);
        if (c.arrange) c.arrange(p.dir.path());
        const auto before = tree_state(p.dir.path());
        auto restored = restore(p.dir.path(), p.id);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), c.message);
        EXPECT_EQ(tree_state(p.dir.path()), before);
    }
}

// Names an ignored folder may have as a file, and a row inside the metadata directory
// (which the full restore leaves alone), are no refusals.
TEST(StagedRestore, AFileNamedLikeAnIgnoredFolderIsRestored) {
    Project p;
    p.add_row("build");
    p.add_row("src/node_modules");
    ASSERT_TRUE(restore(p.dir.path(), p.id));
    EXPECT_EQ(read_file(p.dir / "build"), "first");
    EXPECT_EQ(read_file(p.dir / "src/node_modules"), "first");
    EXPECT_FALSE(fs::exists(p.dir / "later.txt"));
}

// Many files, staged on several threads: one damaged object in their midst stops the
// restore with every file staged before or beside it removed again.
TEST(StagedRestore, ADamagedObjectMetWhileStagingLeavesTheTreeAsItWas) {
    TempDir dir;
    for (int i = 0; i < 200; ++i) {
        write_file(dir / ("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin"),
                   test::incompressible(3000, static_cast<unsigned>(i + 1)));
    }
    const std::string id = created_checkpoint(dir.path());
    const std::string damaged = test::incompressible(3000, 151);
    fs::remove_all(dir / "d0");
    for (int i = 0; i < 200; i += 3) {
        write_file(dir / ("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin"), "edited");
    }
    write_file(dir / "later.txt", "made later");
    {
        auto db = db::open_catalogue(dir.path());
        auto stmt = db->prepare("SELECT storage_path FROM cas_objects WHERE hash = ?");
        (void)stmt->bind_text(1, test::blake3_of(damaged));
        ASSERT_TRUE(*stmt->step());
        const fs::path object = dir / *stmt->text(0);
        std::string bytes = read_file(object);
        bytes[100] ^= 0x01;
        write_file(object, bytes);
    }
    const auto before = tree_state(dir.path());
    FailedFile failed;
    auto restored = restore(dir.path(), id, nullptr, &failed);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "stored backup object does not match its catalogue row: its content differs");
    EXPECT_EQ(tree_state(dir.path()), before);
    // The file it was met on, among those the threads staged beside it.
    EXPECT_EQ(failed.relative_path, "d3/f150.bin");
    EXPECT_EQ(failed.object_hash, test::blake3_of(damaged));
}

// The object file of `content`, as its catalogue row names it.
fs::path object_path(const fs::path& root, const std::string& content) {
    auto db = db::open_catalogue(root);
    auto stmt = db->prepare("SELECT storage_path FROM cas_objects WHERE hash = ?");
    (void)stmt->bind_text(1, test::blake3_of(content));
    if (!*stmt->step()) return {};
    return root / *stmt->text(0);
}

// Missing folders are made before staging so that files are staged beside their targets;
// a staging that fails takes them away again with the staged files, whatever their depth.
TEST(StagedRestore, FoldersMadeForStagingGoAgainWhenStagingFails) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& object)> damage;
        std::string message;
    };
    const std::string wanted = test::incompressible(2500, 7);
    const Case cases[] = {
        {"object file missing", [](const fs::path& object) { fs::remove(object); }, "backup object file missing"},
        {"object damaged",
         [&](const fs::path& object) {
             std::string bytes = read_file(object);
             bytes[bytes.size() / 2] ^= 0x01;
             write_file(object, bytes);
         },
         "stored backup object does not match its catalogue row: its content differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "kept/a.txt", "a");
        write_file(dir / "kept/new/b.txt", "b");
        write_file(dir / "gone/deeper/still/c.txt", "c");
        write_file(dir / "gone/deeper/still/m.bin", wanted);
        write_file(dir / "gone/other/d.txt", "d");
        const std::string id = created_checkpoint(dir.path());
        ASSERT_FALSE(id.empty());
        fs::remove_all(dir / "gone");
        fs::remove_all(dir / "kept/new");
        write_file(dir / "kept/a.txt", "edited");
        write_file(dir / "later.txt", "made later");
        c.damage(object_path(dir.path(), wanted));
        const auto before = tree_state(dir.path());
        auto restored = restore(dir.path(), id);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error(), c.message);
        EXPECT_EQ(tree_state(dir.path()), before);
    }
}

// An object the fast way will not open (a folder of the store replaced by a link within
// it) is found the checked way once the rest is staged, and restored.
TEST(StagedRestore, AnObjectOnlyTheCheckedWayFindsIsRestored) {
    TempDir dir;
    const std::string wanted = test::incompressible(3000, 9);
    write_file(dir / "a.txt", "a");
    write_file(dir / "sub/m.bin", wanted);
    const std::string id = created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    const auto expected = tree_contents(dir.path());
    const fs::path folder = object_path(dir.path(), wanted).parent_path();
    fs::rename(folder, folder.parent_path() / "moved");
    fs::create_directory_symlink("moved", folder);
    fs::remove_all(dir / "sub");
    write_file(dir / "a.txt", "edited");
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(tree_contents(dir.path()), expected);
}

// Files whose directories appear only once the deletions have cleared the way, or that
// replace a directory the deletions empty, are staged higher up and moved into place.
TEST(StagedRestore, FilesWhoseWayTheDeletionsClearAreStagedAboveAndMovedIn) {
    TempDir dir;
    write_file(dir / "x/y.txt", "y");
    write_file(dir / "d", "d was a file");
    write_file(dir / "new/deep/n.txt", "n");
    write_file(dir / "keep.txt", "keep");
    const std::string id = created_checkpoint(dir.path());
    const auto wanted = tree_contents(dir.path());
    fs::remove_all(dir / "x");
    write_file(dir / "x", "now a file");
    fs::remove(dir / "d");
    write_file(dir / "d/inner/i.txt", "now a directory");
    fs::remove_all(dir / "new");
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_EQ(tree_contents(dir.path()), wanted);
}

// The name of a restore temporary, in `dir` below the root, written by process `pid`.
fs::path temporary(const fs::path& dir, const std::string& target, long pid) {
    return dir / base::temp_files::restore_name(target, pid, 1700000000000000000ULL);
}

TEST(StagedRestore, TemporariesStayOutOfSnapshotsAndThoseOfEndedWritersAreRemoved) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "sub/b.txt", "b");
    auto clean = snapshot::collect(dir.path());
    ASSERT_TRUE(clean);

    const fs::path dead = temporary(dir.path(), "a.txt", test::ended_process());
    const fs::path mine = temporary(dir / "sub", "b.txt", ::getpid());
    const fs::path live = temporary(dir / "sub", "b.txt", 1);  // init lives as long as the machine
    const fs::path similar = dir / ".a.txt.restore.12.tmp";    // not the exact form: project content
    for (const auto& path : {dead, mine, live}) write_file(path, "half-written");
    auto with_temporaries = snapshot::collect(dir.path());
    ASSERT_TRUE(with_temporaries);
    EXPECT_EQ(with_temporaries->size(), clean->size());
    for (std::size_t i = 0; i < clean->size(); ++i) {
        EXPECT_EQ((*with_temporaries)[i].relative_path, (*clean)[i].relative_path);
    }

    write_file(similar, "mine");
    const std::string id = created_checkpoint(dir.path());
    fs::remove(similar);
    write_file(dir / "a.txt", "edited");
    ASSERT_TRUE(restore(dir.path(), id));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(read_file(similar), "mine");
    EXPECT_EQ(read_file(dir / "a.txt"), "a");
}

TEST(StagedRestore, PreviewsNameTheRowsARestoreWouldRefuseAndTheSelectiveRestoreRefusesThem) {
    Project p;
    p.add_row(".git/hooks/post-checkout");
    const std::string message =
        "restore path lies inside a folder that checkpoints leave out: .git/hooks/post-checkout";

    auto full = preview::preview_full(p.dir.path(), p.id);
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->refused.size(), 1u);
    EXPECT_EQ(full->refused[0].relative_path, ".git/hooks/post-checkout");
    EXPECT_EQ(full->refused[0].reason, message);
    EXPECT_TRUE(full->to_json().ends_with(R"("refused":[{"relative_path":".git/hooks/post-checkout","reason":")" +
                                          message + "\"}]}"));

    auto selected = preview::preview_selected(p.dir.path(), p.id, {"a.txt"});
    ASSERT_TRUE(selected);
    EXPECT_TRUE(selected->refused.empty());
    EXPECT_EQ(selected->to_json().find("refused"), std::string::npos);

    const auto before = tree_state(p.dir.path());
    auto written = files::restore_selected(p.dir.path(), p.id, {"a.txt", ".git/hooks/post-checkout"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), message);
    EXPECT_EQ(tree_state(p.dir.path()), before);
}

}  // namespace
}  // namespace tarnwick::restore
