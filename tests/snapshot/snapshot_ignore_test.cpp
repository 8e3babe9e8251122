// The snapshot under the project's `.tarnwickignore`: what it leaves out, what it brings
// back, and that a project without one is snapshotted exactly as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/snapshot.hpp"
#include "snapshot/stat_cache.hpp"
#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Takes a snapshot of root, with or without the stat cache, and lists its relative paths in the
// snapshot's own order. A failed take is reported as a test failure and gives an empty list, so
// the comparison that follows fails too.
std::vector<std::string> paths_of(const fs::path& root, bool cache = false) {
    auto taken = take(root, TakeOptions{.stat_cache = cache});
    EXPECT_TRUE(taken.has_value()) << taken.error();
    std::vector<std::string> out;
    if (taken) {
        for (std::size_t i = 0; i < taken->size(); ++i) out.emplace_back(taken->relative_path(i));
    }
    return out;
}

void touch_all(const fs::path& root, const std::vector<std::string>& relative) {
    for (const auto& path : relative) write_file(root / path, "x");
}

// Built-in folders, excluded names, metadata, deep and non-ASCII names.
const std::vector<std::string> kTree = {
    "src/main.c",      "src/library/util.c", "node_modules/x.js",     "a/b/Build/out.o",
    "docs/state.json", "notes/é.txt",        ".tarnwick/config.yaml", ".tarnwick/rust_objects/blake3/ab/cd",
    "Library/prefs",
};

TEST(SnapshotIgnoreFile, AFileWithoutPatternsChangesNothingButItself) {
    TempDir dir;
    touch_all(dir.path(), kTree);
    const auto before = paths_of(dir.path());
    // Before any ignore file, the built-in rules already drop the node_modules, Build, library and
    // Library folders, state.json and the rust_objects store, which leaves three of the nine
    // paths.
    EXPECT_EQ(before, (std::vector<std::string>{".tarnwick/config.yaml", "notes/é.txt", "src/main.c"}));
    write_file(dir / ".tarnwickignore", "# nothing left out yet\n\n");
    // Index 1 because byte order puts '/' (0x2F) before 'i' (0x69), so .tarnwick/config.yaml sorts
    // ahead of .tarnwickignore.
    auto with_file = before;
    with_file.insert(with_file.begin() + 1, ".tarnwickignore");  // a project file like any other
    EXPECT_EQ(paths_of(dir.path()), with_file);
}

TEST(SnapshotIgnoreFile, LeavesMoreOutAndBringsBackBuiltInFolders) {
    TempDir dir;
    touch_all(dir.path(), kTree);
    touch_all(dir.path(), {"vendor/lib.c", "src/vendor/keep.c", "logs/a.log", "logs/keep.log", "x.tmp", "deep/x.tmp",
                           "deep/keep.tmp", "Library/Caches/big", "lib/node_modules/y.js"});
    // A later rule overrides an earlier one. *.tmp drops x.tmp and deep/x.tmp, then !deep/keep.tmp
    // restores just that file. /vendor/ is anchored to the root, so src/vendor/keep.c stays.
    write_file(dir / ".tarnwickignore",
               "/vendor/\n"
               "*.tmp\n"
               "!deep/keep.tmp\n"
               "logs/*\n"
               "!logs/keep.log\n"
               "!library/\n"        // brings back src/library/, any depth
               "!/Library/\n"       // the root's Library/ too...
               "Library/Caches/\n"  // ...but not what lies in its Caches
               "!state.json\n"      // excluded file names do not come back
               "!.tarnwick/rust_objects/\n");
    EXPECT_EQ(paths_of(dir.path()), (std::vector<std::string>{
                                        ".tarnwick/config.yaml",
                                        ".tarnwickignore",
                                        "Library/prefs",
                                        "deep/keep.tmp",
                                        "logs/keep.log",
                                        "notes/é.txt",
                                        "src/library/util.c",
                                        "src/main.c",
                                        "src/vendor/keep.c",
                                    }));
}

TEST(SnapshotIgnoreFile, NothingBelowALeftOutFolderComesBack) {
    TempDir dir;
    touch_all(dir.path(), {"out/keep.txt", "out/other.txt", "build/keep.txt"});
    write_file(dir / ".tarnwickignore", "out/\n!out/keep.txt\n!build/keep.txt\n");
    // out/ drops the folder itself, so negating a file under it has no effect. The same holds for
    // the built-in build folder, which only a folder rule such as !build/ brings back.
    EXPECT_EQ(paths_of(dir.path()), (std::vector<std::string>{".tarnwickignore"}));
}

TEST(SnapshotIgnoreFile, AnEditCountsFromTheNextSnapshotEvenWithTheStatCache) {
    TempDir dir;
    touch_all(dir.path(), {"a.txt", "secret/key", "build/x"});
    fs::create_directories(dir / ".tarnwick");
    EXPECT_EQ(paths_of(dir.path(), true), (std::vector<std::string>{"a.txt", "secret/key"}));
    write_file(dir / ".tarnwickignore", "secret/\n!build/\n");
    // secret/ now drops secret/key, while !build/ restores the built-in build folder and build/x
    // in it.
    EXPECT_EQ(paths_of(dir.path(), true), (std::vector<std::string>{".tarnwickignore", "a.txt", "build/x"}));
    // The cache holds no record of what the rules leave out.
    const auto cache = stat_cache::load(dir.path());
    ASSERT_TRUE(cache.has_value());
    for (const auto& [path, record] : cache->records) EXPECT_NE(path, "secret/key");
    fs::remove(dir / ".tarnwickignore");
    // With the rules gone, secret/key returns, even though the cache saved by the previous
    // snapshot holds no record of it.
    EXPECT_EQ(paths_of(dir.path(), true), (std::vector<std::string>{"a.txt", "secret/key"}));
}

// An ignore file that exists but cannot be read as rules fails the whole take rather than being
// skipped, and the error text names the cause.
TEST(SnapshotIgnoreFile, AnIgnoreFileThatCannotBeReadFailsTheSnapshot) {
    TempDir dir;
    write_file(dir / "a.txt", "x");
    fs::create_directories(dir / ".tarnwickignore");
    auto taken = take(dir.path());
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), ".tarnwickignore is not a regular file");

    fs::remove(dir / ".tarnwickignore");
    fs::create_symlink("nowhere", dir / ".tarnwickignore");
    taken = take(dir.path());
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), ".tarnwickignore is a link that leads nowhere");

    // A link to a file is read, and, like every link, not taken in itself.
    fs::remove(dir / ".tarnwickignore");
    write_file(dir / "rules", "a.txt\n");
    fs::create_symlink("rules", dir / ".tarnwickignore");
    // Only rules remains: its a.txt line drops a.txt, and the link's target is otherwise an
    // ordinary project file.
    EXPECT_EQ(paths_of(dir.path()), (std::vector<std::string>{"rules"}));
}

}  // namespace
}  // namespace tarnwick::snapshot
