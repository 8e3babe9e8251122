#include "restore/cache_refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "restore/restore.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/stat_cache.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::int64_t nanos(const struct timespec& ts) { return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A clock tick has no event to wait for; 30 ms is many ticks of any clock a file system keeps.
void let_the_clock_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// Sets a file's modification time an hour back, as a write long done would have left it;
// its change time is now, later than that.
void age(const fs::path& path) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

object_writes::Written left_by_write(const fs::path& path) {
    const auto st = stat_of(path);
    return {static_cast<std::uint64_t>(st.st_ino), nanos(st.st_mtim), true};
}

std::optional<snapshot::stat_cache::Record> recorded(const fs::path& root, const std::string& path) {
    const auto cache = snapshot::stat_cache::load(root);
    if (!cache) return std::nullopt;
    for (const auto& [name, record] : cache->records) {
        if (name == path) return record;
    }
    return std::nullopt;
}

// What the restore wrote is recorded only when nothing can have changed it since its
// checked content was complete.
TEST(RestoreCacheRefresh, RecordsAWrittenFileOnlyWhileItIsAsTheWriteLeftIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, object_writes::Written&, std::uint64_t& size)> change;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"untouched since", [](const fs::path&, object_writes::Written&, std::uint64_t&) {}, true},
        {"written to since", [](const fs::path&, object_writes::Written& w, std::uint64_t&) { w.mtime_ns += 1; },
         false},
        {"another file now", [](const fs::path&, object_writes::Written& w, std::uint64_t&) { w.inode += 1; }, false},
        {"of another size", [](const fs::path&, object_writes::Written&, std::uint64_t& size) { ++size; }, false},
        {"not checked", [](const fs::path&, object_writes::Written& w, std::uint64_t&) { w.checked = false; }, false},
        // A write sets both times to one moment; a rename within that same clock tick
        // would leave them equal, and so would a write after it.
        {"renamed within the write's tick",
         [](const fs::path& file, object_writes::Written& w, std::uint64_t&) {
             write_file(file, "restored content");
             w = left_by_write(file);
             const auto st = stat_of(file);
             ASSERT_EQ(nanos(st.st_ctim), nanos(st.st_mtim));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / ".tarnwick");
        write_file(dir / "sub/f.txt", "restored content");
        age(dir / "sub/f.txt");
        auto written = left_by_write(dir / "sub/f.txt");
        std::uint64_t size = 16;
        c.change(dir / "sub/f.txt", written, size);
        const std::string hash = test::blake3_of("restored content");
        let_the_clock_pass();
        cache_refresh::record(dir.path(), {{"sub/f.txt", hash, size, &written}});
        const auto record = recorded(dir.path(), "sub/f.txt");
        EXPECT_EQ(record.has_value(), c.kept);
        if (record && c.kept) {
            EXPECT_EQ(base::to_hex(record->hash), hash);
            EXPECT_EQ(record->size, 16u);
        }
    }
}

// A file the restore left in place keeps the record the cache had for it, and only for the
// content the checkpoint holds.
TEST(RestoreCacheRefresh, AFileLeftInPlaceKeepsItsOldRecordOfTheSameContent) {
    TempDir dir;
    fs::create_directories(dir / ".tarnwick");
    write_file(dir / "same.txt", "same");
    write_file(dir / "other.txt", "other");
    let_the_clock_pass();
    ASSERT_TRUE(snapshot::take(dir.path(), snapshot::TakeOptions{.stat_cache = true}));
    const auto before = recorded(dir.path(), "same.txt");
    ASSERT_TRUE(before.has_value());
    cache_refresh::record(dir.path(), {{"same.txt", test::blake3_of("same"), 4, nullptr},
                                       {"other.txt", test::blake3_of("not other"), 5, nullptr}});
    EXPECT_EQ(recorded(dir.path(), "same.txt"), before);
    EXPECT_FALSE(recorded(dir.path(), "other.txt").has_value());
}

// Whatever the restore recorded, a snapshot through the cache sees exactly what a full read
// sees, also after a restored file was rewritten at its size with its old modification time.
TEST(RestoreCacheRefresh, SnapshotsAfterARestoreSeeWhatAFullReadSees) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
        write_file(dir / ("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"),
                   std::string(static_cast<std::size_t>(100 + i), static_cast<char>('a' + i % 26)));
    }
    const std::string id = test::created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename() != ".tarnwick") fs::remove_all(entry.path());
    }
    write_file(dir / "d0/f0.txt", "made later, same checkpoint path");
    ASSERT_TRUE(restore(dir.path(), id));
    const auto full = [&] { return snapshot::take(dir.path(), {})->files(); };
    const auto cached = [&] { return snapshot::take(dir.path(), snapshot::TakeOptions{.stat_cache = true})->files(); };
    EXPECT_EQ(cached(), full());

    ASSERT_TRUE(restore(dir.path(), id));
    const fs::path file = dir / "d1/f5.txt";
    const auto st = stat_of(file);
    write_file(file, std::string(105, 'z'));
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(cached(), full());
    EXPECT_EQ(test::read_file(file), std::string(105, 'z'));
}

}  // namespace
}  // namespace tarnwick::restore
