/*
 * Tests how the .tarnwick metadata directory is created and checked, how its .gitignore is kept,
 * how a link or file in its place is refused, and how temporaries left by engines that are gone
 * are removed. ensure_metadata_dir creates and repairs the directory, while check_metadata_dir
 * only inspects it. A missing directory passes the check.
 */
#include "base/metadata_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tarnwick::base {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(MetadataDir, IsMadeWithAGitignoreThatKeepsGitOut) {
    TempDir dir;
    ASSERT_TRUE(ensure_metadata_dir(dir.path()));
    EXPECT_TRUE(fs::is_directory(dir / ".tarnwick"));
    EXPECT_EQ(read_file(dir / ".tarnwick/.gitignore"), "*\n");

    // Put back when missing; a user's own is kept.
    fs::remove(dir / ".tarnwick/.gitignore");
    ASSERT_TRUE(ensure_metadata_dir(dir.path()));
    EXPECT_EQ(read_file(dir / ".tarnwick/.gitignore"), "*\n");
    // An empty .gitignore is treated like a missing one and rewritten, but one with other content
    // is left as the user wrote it.
    write_file(dir / ".tarnwick/.gitignore", "");  // as a kill while it was written leaves it
    ASSERT_TRUE(ensure_metadata_dir(dir.path()));
    EXPECT_EQ(read_file(dir / ".tarnwick/.gitignore"), "*\n");
    write_file(dir / ".tarnwick/.gitignore", "*\n!notes\n");
    ASSERT_TRUE(ensure_metadata_dir(dir.path()));
    EXPECT_EQ(read_file(dir / ".tarnwick/.gitignore"), "*\n!notes\n");
    EXPECT_TRUE(check_metadata_dir(dir.path()));
}

TEST(MetadataDir, ALinkOrAFileInItsPlaceIsRefusedAndNothingIsWrittenThrough) {
    TempDir dir, elsewhere;
    EXPECT_TRUE(check_metadata_dir(dir.path())) << "missing is fine";
    // With a link in place both calls fail with the same text, and nothing is written into the
    // link's target.
    fs::create_directory_symlink(elsewhere.path(), dir / ".tarnwick");
    EXPECT_EQ(check_metadata_dir(dir.path()).error(), "metadata directory .tarnwick is a symbolic link");
    EXPECT_EQ(ensure_metadata_dir(dir.path()).error(), "metadata directory .tarnwick is a symbolic link");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    TempDir other;
    write_file(other / ".tarnwick", "a file");
    // A regular file in its place is reported differently by the two calls: ensure gives EEXIST,
    // while check gives ENOTDIR.
    EXPECT_EQ(ensure_metadata_dir(other.path()).error(), "File exists (os error 17)");
    EXPECT_EQ(check_metadata_dir(other.path()).error(), "Not a directory (os error 20)");
}

TEST(MetadataDir, TemporaryFilesOfEnginesThatAreGoneAreRemoved) {
    TempDir dir;
    const std::string dead = std::to_string(test::ended_process());
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    // A file is removed only when its name starts with a dot, ends in .<pid>.<number>.tmp, and the
    // pid is one whose process is gone. This process's own pid and pid 1 are kept, as are names
    // with no leading dot, no number, or another suffix.
    const Case cases[] = {
        {".stat_cache." + dead + ".1765000000000000000.tmp", true},
        {".config.yaml." + dead + ".12.tmp", true},
        {".catalogue.clean." + dead + ".5.tmp", true},
        {".stat_cache." + own + ".1.tmp", false},  // this process's own
        {".stat_cache.1.1.tmp", false},            // pid 1 runs
        {"stat_cache." + dead + ".1.tmp", false},  // not hidden: not the engine's name
        {".x." + dead + ".tmp", false},            // no time
        {".x." + dead + ".1.txt", false},
        {"tarnwick.db", false},
    };
    for (const auto& c : cases) write_file(dir / ".tarnwick" / c.name, "x");
    // Cleanup also reaches temporaries inside the rust_objects subdirectory.
    const fs::path record_temp = dir / ".tarnwick/rust_objects" / (".catalogue.clean." + dead + ".9.tmp");
    write_file(record_temp, "x");
    ASSERT_TRUE(ensure_metadata_dir(dir.path()));
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / ".tarnwick" / c.name), !c.removed) << c.name;
    EXPECT_FALSE(fs::exists(record_temp));
}

}  // namespace
}  // namespace tarnwick::base
