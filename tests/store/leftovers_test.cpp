// Store files that no row names: what counts as a leftover, and that removing leftovers
// touches nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "store/store.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tarnwick::store {
namespace {

using test::TempDir;
using test::write_file;

void age(const fs::path& path, std::time_t seconds) {
    struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StoreLeftovers, OnlyUnnamedFilesThatNoRunningCreationCanNeedAreRemoved) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    const std::string named = test::fake_hash(1), unnamed_old = test::fake_hash(2), unnamed_new = test::fake_hash(3);
    test::insert_object(db, named, 1, 5);
    const fs::path level = object_path(dir.path(), unnamed_old)->parent_path();
    const std::string dead = std::to_string(test::ended_process());
    struct Entry {
        fs::path path;
        std::time_t age_seconds;
        bool leftover;
    };
    const Entry entries[] = {
        {*object_path(dir.path(), named), 7200, false},                  // named by a row, however old
        {*object_path(dir.path(), unnamed_old), 3601 + 60, true},        // no row, older than an hour
        {*object_path(dir.path(), unnamed_new), 60, false},              // no row, may be a creation's still
        {level / ("." + unnamed_new + "." + dead + ".1.tmp"), 0, true},  // its writer is gone
        {level / ("." + unnamed_new + ".1.2.tmp"), 0, false},            // pid 1 still runs
        {level / ("." + unnamed_new + ".1.3.tmp"), 7200, true},          // too old whoever wrote it
        {object_path(dir.path(), unnamed_old)->parent_path().parent_path() / "ff" / named, 7200, true},  // misplaced
    };
    std::uint64_t leftover_bytes = 0;
    int leftovers = 0;
    for (const auto& e : entries) {
        write_file(e.path, "12345");
        age(e.path, e.age_seconds);
        if (e.leftover) {
            ++leftovers;
            leftover_bytes += 5;
        }
    }
    // Neither a link nor what it names is touched.
    TempDir outside;
    write_file(outside / "keep", "keep");
    age(outside / "keep", 7200);
    fs::create_symlink(outside / "keep", level / "link");
    fs::create_directory_symlink(outside.path(), level.parent_path() / "ee");

    auto found = find_leftovers(dir.path(), db);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->count, static_cast<std::uint64_t>(leftovers));
    EXPECT_EQ(found->bytes, leftover_bytes);

    auto removed = remove_leftovers(dir.path(), db);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(removed->count, found->count);
    EXPECT_EQ(removed->bytes, found->bytes);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.leftover) << e.path;
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::is_symlink(level / "link"));
    EXPECT_EQ(find_leftovers(dir.path(), db)->count, 0u);
}

// A sweep stopped after a row went leaves its file behind; the file is a leftover, and the
// object a later creation needs is written again.
TEST(StoreLeftovers, ASweepStoppedBetweenRowAndFileLeavesOnlyALeftover) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    const std::string hash = test::fake_hash(7);
    test::insert_object(db, hash, 0, 5);
    write_file(*object_path(dir.path(), hash), "12345");
    test::exec(db, "DELETE FROM cas_objects");
    age(*object_path(dir.path(), hash), 7200);
    auto removed = remove_leftovers(dir.path(), db);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(removed->count, 1u);
    EXPECT_FALSE(fs::exists(*object_path(dir.path(), hash)));
}

}  // namespace
}  // namespace tarnwick::store
