#include "snapshot/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <system_error>

#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The real hasher, counting the files it is given.
PoolHooks counting_hooks(std::atomic<int>& hashed) {
    auto hooks = default_pool_hooks();
    hooks.hash_file = [&hashed, real = hooks.hash_file](const fs::path& path, unsigned char* buffer, std::size_t size) {
        ++hashed;
        return real(path, buffer, size);
    };
    return hooks;
}

class SnapshotPool : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "a", "a");
        write_file(dir / "d", "d");
        fs::create_directory(dir / "c");
    }
    SnapshotJob job(const std::string& name) const { return {(dir / name).string(), name}; }

    TempDir dir;
};

TEST_F(SnapshotPool, RecordsFilesInTheOrderTheyWereHashed) {
    const auto files = hash_jobs({job("d"), job("a")}, 1);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].relative_path, "d");
    EXPECT_EQ((*files)[0].path, dir / "d");
    EXPECT_EQ((*files)[0].size, 1u);
    EXPECT_EQ((*files)[1].relative_path, "a");
}

TEST_F(SnapshotPool, EveryFileIsHashedAndTheFirstRecordedFailureWins) {
    // One worker records in queue order: the missing file fails before the directory does.
    std::atomic<int> hashed{0};
    auto out = hash_jobs({job("a"), job("missing"), job("c"), job("d")}, 1, counting_hooks(hashed));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(hashed, 4);

    // With several workers the order is theirs, but nothing is skipped.
    hashed = 0;
    out = hash_jobs({job("a"), job("missing"), job("c"), job("d")}, 4, counting_hooks(hashed));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error() == "No such file or directory (os error 2)" || out.error() == "Is a directory (os error 21)")
        << out.error();
    EXPECT_EQ(hashed, 4);
}

TEST_F(SnapshotPool, WorkersStartAndEndWithoutJobs) {
    std::atomic<int> started{0};
    auto hooks = default_pool_hooks();
    hooks.start_thread = [&started](std::function<void()> body) {
        ++started;
        return std::thread(std::move(body));
    };
    const auto files = hash_jobs({}, 3, hooks);
    ASSERT_TRUE(files.has_value()) << files.error();
    EXPECT_TRUE(files->empty());
    EXPECT_EQ(started, 3);
}

TEST_F(SnapshotPool, ThreadThatCannotStartFailsTheSnapshotCleanly) {
    for (const int fail_at : {0, 1}) {
        int attempts = 0;
        auto hooks = default_pool_hooks();
        hooks.start_thread = [&attempts, fail_at](std::function<void()> body) {
            if (attempts++ == fail_at) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
        JobQueue jobs;
        for (int i = 0; i < 50; ++i) jobs.push_back(job("a"));
        const auto out = hash_jobs(std::move(jobs), 4, hooks);
        ASSERT_FALSE(out.has_value()) << fail_at;
        EXPECT_EQ(out.error(), "snapshot worker could not start: Resource temporarily unavailable (os error 11)");
        EXPECT_EQ(attempts, fail_at + 1);  // no further start is tried
    }
}

TEST_F(SnapshotPool, WorkerEndingAbnormallyFailsTheSnapshot) {
    std::atomic<int> hashed{0};
    auto hooks = default_pool_hooks();
    hooks.hash_file = [&hashed, real = hooks.hash_file](const fs::path& path, unsigned char* buffer,
                                                         std::size_t size) -> Result<base::FileDigest> {
        ++hashed;
        if (path.filename() == "d") throw std::bad_alloc();
        return real(path, buffer, size);
    };
    const auto out = hash_jobs({job("d"), job("a"), job("a")}, 2, hooks);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "snapshot worker ended abnormally");
    EXPECT_EQ(hashed, 3);  // the other worker went on
}

}  // namespace
}  // namespace tarnwick::snapshot
