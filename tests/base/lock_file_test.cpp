#include "base/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.hpp"
#include "support/lock_wait.hpp"
#include "support/test_support.hpp"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr LockTiming kShortWait{.wait = 100ms, .stale_after = 30s, .poll = 10ms};

// Sets the entry's modification time `age` before now (negative: in the future).
void age_file(const std::filesystem::path& path, std::chrono::seconds age) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[1].tv_sec -= age.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(LockFile, GuardHoldsTheFileAndRemovesIt) {
    TempDir dir;
    const auto lock = lock_path_for(dir / "log.jsonl");
    EXPECT_EQ(lock, dir / "log.jsonl.lock");
    {
        auto guard = acquire_lock(lock, "timed out");
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_TRUE(std::filesystem::exists(lock));
        // A second taker waits and gives up with the caller's text.
        auto second = acquire_lock(lock, "timed out waiting", kShortWait);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "timed out waiting");
        EXPECT_TRUE(std::filesystem::exists(lock));
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_TRUE(acquire_lock(lock, "timed out", kShortWait));
}

TEST(LockFile, WaiterTakesTheLockOnceTheHolderLetsGo) {
    TempDir dir;
    const auto lock = dir / "x.lock";
    auto held = acquire_lock(lock, "timed out");
    ASSERT_TRUE(held);
    std::optional<LockGuard> holder(std::move(*held));
    // Let go only once the waiter has found the lock taken and polls.
    const pid_t waiter = ::gettid();
    std::thread release([&] {
        EXPECT_TRUE(test::wait_until_sleeping(waiter));
        holder.reset();
    });
    auto waited = acquire_lock(lock, "timed out", LockTiming{.wait = 5s});
    release.join();
    EXPECT_TRUE(waited) << waited.error();
}

TEST(LockFile, WaiterOutwaitsALockThatKeepsChangingHands) {
    TempDir dir;
    const auto lock = dir / "x.lock";
    test::write_file(lock, "");
    const LockTiming timing{.wait = 1s, .stale_after = 30s, .poll = 10ms};
    // Other holders take the lock over one after another, each a new file renamed over the
    // last so that the lock is never free, for three times the wait.
    std::thread others([&] {
        const auto until = std::chrono::steady_clock::now() + 3 * timing.wait;
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
            const auto next = dir / ("next" + std::to_string(n));
            test::write_file(next, std::to_string(n));
            std::filesystem::rename(next, lock);
            // Each holder keeps the lock a while, as real ones do; the wait is the point.
            std::this_thread::sleep_for(20ms);
        }
        std::filesystem::remove(lock);
    });
    const auto start = std::chrono::steady_clock::now();
    auto taken = acquire_lock(lock, "timed out", timing);
    const auto waited = std::chrono::steady_clock::now() - start;
    others.join();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_GE(waited, 3 * timing.wait);
}

TEST(LockFile, OnlyLocksStrictlyOlderThanTheStaleAgeAreBroken) {
    struct Case {
        std::chrono::seconds age;
        bool broken;
    };
    const Case cases[] = {{31s, true}, {3600s, true}, {29s, false}, {-3600s, false}};
    for (const auto& c : cases) {
        TempDir dir;
        const auto lock = dir / "x.lock";
        test::write_file(lock, "");
        age_file(lock, c.age);
        auto taken = acquire_lock(lock, "timed out", kShortWait);
        EXPECT_EQ(static_cast<bool>(taken), c.broken) << c.age.count();
    }
}

TEST(LockFile, ALinkLeftAtTheLockPathAgesLikeAFile) {
    TempDir dir;
    const auto lock = dir / "x.lock";
    std::filesystem::create_symlink(dir / "missing-target", lock);
    age_file(lock, 60s);
    EXPECT_TRUE(acquire_lock(lock, "timed out", kShortWait));
}

TEST(LockFile, CreationFailuresOtherThanExistingAreReportedAtOnce) {
    TempDir dir;
    const auto started = std::chrono::steady_clock::now();
    // A wait long enough that only a failure reported without waiting comes in half of it,
    // however slow the machine.
    auto taken = acquire_lock(dir / "missing" / "x.lock", "timed out", LockTiming{.wait = 60s});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "No such file or directory (os error 2)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace tarnwick::base
