/*
 * Tests `hash_entries`, the worker pool that fills each Snapshot entry's size, hash and metadata
 * by reading its file relative to an open directory descriptor. The fixture makes a temporary
 * folder holding "a" (one byte), "d" (two bytes) and an empty folder "c", opens it as `root`, and
 * builds Snapshots from plain names. Hooks replace the file reader or the thread starter to count
 * reads, throw, or refuse to start a thread. `MidRead` installs a process-wide hook that changes a
 * file while it is being read, which drives the settle retries and the commit of kept reads.
 */
#include "snapshot/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <system_error>

#include "base/fs.hpp"
#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The real reader, counting the files it is given.
PoolHooks counting_hooks(std::atomic<int>& hashed) {
    auto hooks = default_pool_hooks();
    // The real reader is copied into the lambda, so counting does not change what is read;
    // `hashed` is captured by reference and must outlive the hooks.
    hooks.hash_file = [&hashed, real = hooks.hash_file](int root, const char* relative, unsigned char* buffer,
                                                        std::size_t size, const ContentReader& keep) {
        ++hashed;
        return real(root, relative, buffer, size, keep);
    };
    return hooks;
}

class SnapshotPool : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "a", "a");
        write_file(dir / "d", "dd");
        fs::create_directory(dir / "c");
        // Every job is opened relative to this descriptor; `O_DIRECTORY` makes the open fail
        // unless the path is a folder.
        root = base::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    }
    Snapshot jobs(std::initializer_list<const char*> names) const {
        Snapshot out(dir.path());
        // Each name serves as both the relative and the raw path.
        for (const char* name : names) out.add(name, name);
        return out;
    }

    TempDir dir;
    base::UniqueFd root;
};

TEST_F(SnapshotPool, FillsInEveryFilesSizeHashAndMetadata) {
    auto files = jobs({"d", "a"});
    const auto hashed = hash_entries(files, root.get(), 1);
    ASSERT_TRUE(hashed.has_value()) << hashed.error();
    EXPECT_EQ(files.relative_path(0), "d");
    EXPECT_EQ(files.file_size(0), 2u);
    // Entries keep their given order: "d" stays at index 0 although "a" sorts before it.
    EXPECT_EQ(files.hash_hex(0), base::blake3_hex("dd"));
    EXPECT_EQ(files.hash_hex(1), base::blake3_hex("a"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
    EXPECT_EQ(files.entry(0).inode, st.st_ino);
    EXPECT_EQ(files.entry(0).mode, st.st_mode);
    // The ctime is compared in nanoseconds, seconds times 1000000000 plus the nanosecond part.
    EXPECT_EQ(files.entry(0).ctime_ns, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
}

TEST_F(SnapshotPool, FilesTakenFromTheStatCacheAreNotRead) {
    std::atomic<int> hashed{0};
    auto files = jobs({"a", "missing", "d"});
    // Only "a" and "d" reach the reader, so the count below is 2.
    files.entry(1).from_cache = true;  // would fail if it were read
    const auto out = hash_entries(files, root.get(), 2, counting_hooks(hashed));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(hashed, 2);
}

TEST_F(SnapshotPool, EveryFileIsHashedAndTheFirstRecordedFailureWins) {
    // One worker records in queue order: the missing file fails before the directory does.
    std::atomic<int> hashed{0};
    auto files = jobs({"a", "missing", "c", "d"});
    auto out = hash_entries(files, root.get(), 1, counting_hooks(hashed));
    ASSERT_FALSE(out.has_value());
    // A failure does not stop the queue: all four jobs reach the reader, and the error kept is the
    // missing file's, recorded before the directory's.
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(hashed, 4);

    // With several workers the order is theirs, but nothing is skipped.
    hashed = 0;
    files = jobs({"a", "missing", "c", "d"});
    out = hash_entries(files, root.get(), 4, counting_hooks(hashed));
    ASSERT_FALSE(out.has_value());
    // With four workers either failure may be recorded first.
    EXPECT_TRUE(out.error() == "No such file or directory (os error 2)" ||
                out.error() == "Is a directory (os error 21)")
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
    auto files = jobs({});
    const auto out = hash_entries(files, root.get(), 3, hooks);
    ASSERT_TRUE(out.has_value()) << out.error();
    // One start per requested worker, even with an empty job list.
    EXPECT_EQ(started, 3);
}

TEST_F(SnapshotPool, ThreadThatCannotStartFailsTheSnapshotCleanly) {
    // 0 fails the very first start; 1 fails the second, after one worker is already running.
    for (const int fail_at : {0, 1}) {
        int attempts = 0;
        auto hooks = default_pool_hooks();
        hooks.start_thread = [&attempts, fail_at](std::function<void()> body) {
            if (attempts++ == fail_at) throw std::system_error(EAGAIN, std::generic_category());
            return std::thread(std::move(body));
        };
        Snapshot files(dir.path());
        // Fifty jobs, so a worker that did start still has files to read when a later start fails.
        for (int i = 0; i < 50; ++i) files.add("a", "a");
        const auto out = hash_entries(files, root.get(), 4, hooks);
        ASSERT_FALSE(out.has_value()) << fail_at;
        EXPECT_EQ(out.error(), "snapshot worker could not start: Resource temporarily unavailable (os error 11)");
        EXPECT_EQ(attempts, fail_at + 1);  // no further start is tried
    }
}

TEST_F(SnapshotPool, WorkerEndingAbnormallyFailsTheSnapshot) {
    std::atomic<int> hashed{0};
    auto hooks = default_pool_hooks();
    hooks.hash_file = [&hashed, real = hooks.hash_file](int root_fd, const char* relative, unsigned char* buffer,
                                                        std::size_t size,
                                                        const ContentReader& keep) -> Result<HashedFile> {
        ++hashed;
        // The exception escapes the reader; the pool reports it as an abnormal end, and the other
        // worker still reads both copies of "a".
        if (std::string_view(relative) == "d") throw std::bad_alloc();
        return real(root_fd, relative, buffer, size, keep);
    };
    auto files = jobs({"d", "a", "a"});
    const auto out = hash_entries(files, root.get(), 2, hooks);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "snapshot worker ended abnormally");
    EXPECT_EQ(hashed, 3);  // the other worker went on
}

// Changes the named file while it is being read, on every read of it.
class MidRead {
public:
    // The hook stays set for this object's lifetime and is cleared on destruction, so later reads
    // run without it.
    explicit MidRead(std::function<void(std::string_view)> hook) { set_mid_read_hook(std::move(hook)); }
    ~MidRead() { set_mid_read_hook({}); }
};

TEST_F(SnapshotPool, FileChangingOrGoneOnEveryReadIsTriedThriceThenMarkedUnsettled) {
    struct Case {
        const char* name;
        const char* trigger;  // the file whose read changes "busy"
        std::function<void(const fs::path&)> change;
        Unsettled expected;
        int triggered;
    };
    const Case cases[] = {
        {"grows while read", "busy", [](const fs::path& p) { test::write_file(p, test::read_file(p) + "x"); },
         Unsettled::changed, kSettleAttempts},
        {"gone before its open", "a", [](const fs::path& p) { fs::remove(p); }, Unsettled::vanished, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "busy", "busy");
        std::atomic<int> hashed{0};
        int triggered = 0;
        MidRead hook([&](std::string_view relative) {
            if (relative != c.trigger) return;
            ++triggered;
            c.change(dir / "busy");
        });
        auto files = jobs({"a", "busy"});
        // `ReadMode{true, {}}` turns settling on with no keeping reader.
        const auto out = hash_entries(files, root.get(), 1, counting_hooks(hashed), nullptr, ReadMode{true, {}});
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(files.entry(0).unsettled, Unsettled::no);
        EXPECT_EQ(files.hash_hex(0), base::blake3_hex("a"));
        EXPECT_EQ(files.entry(1).unsettled, c.expected);
        // An unsettled entry keeps a zero size and a zero mode.
        EXPECT_EQ(files.file_size(1), 0u);
        EXPECT_EQ(files.entry(1).mode, 0u);  // nothing a cache could vouch for
        // One read for "a" plus `kSettleAttempts` reads for "busy".
        EXPECT_EQ(hashed, 1 + kSettleAttempts);
        EXPECT_EQ(triggered, c.triggered);
    }
}

TEST_F(SnapshotPool, FileThatSettlesOnASecondReadGetsThatReadsContent) {
    write_file(dir / "busy", "first");
    int reads = 0;
    MidRead hook([&](std::string_view relative) {
        // Only the first read rewrites the file; the second sees "second, longer", 14 bytes,
        // unchanged, and is kept.
        if (relative == "busy" && reads++ == 0) write_file(dir / "busy", "second, longer");
    });
    auto files = jobs({"busy"});
    ASSERT_TRUE(hash_entries(files, root.get(), 1, default_pool_hooks(), nullptr, ReadMode{true, {}}));
    EXPECT_EQ(files.entry(0).unsettled, Unsettled::no);
    EXPECT_EQ(files.hash_hex(0), base::blake3_hex("second, longer"));
    EXPECT_EQ(files.file_size(0), 14u);
}

TEST_F(SnapshotPool, WithoutSettlingAChangingFileIsReadOnceAndAVanishedOneFails) {
    write_file(dir / "busy", "busy");
    std::atomic<int> hashed{0};
    {
        MidRead hook([&](std::string_view relative) {
            if (relative == "busy") write_file(dir / "busy", "busy and more");
        });
        auto files = jobs({"busy"});
        // Without a ReadMode there is no settling: one read, and the hash is of whatever that read
        // saw.
        ASSERT_TRUE(hash_entries(files, root.get(), 1, counting_hooks(hashed)));
        EXPECT_EQ(hashed, 1);
        EXPECT_EQ(files.entry(0).unsettled, Unsettled::no);
        EXPECT_EQ(files.hash_hex(0), base::blake3_hex("busy and more"));
    }
    MidRead hook([&](std::string_view) {});
    // "gone" never existed; without settling a missing file fails the snapshot instead of being
    // marked vanished.
    auto files = jobs({"gone"});
    const auto out = hash_entries(files, root.get(), 1, default_pool_hooks());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

// A reader that keeps what it reads is committed only for a read that proved whole.
TEST_F(SnapshotPool, KeptReadsAreCommittedOnlyWhenTheFileHeldStill) {
    write_file(dir / "busy", "busy");
    int reads = 0;
    MidRead hook([&](std::string_view relative) {
        // `reads` is bumped in the test: the first read leaves "busy!", the second "busy!!", and
        // the third finds "busy!!" unchanged.
        if (relative == "busy" && reads++ < 2) write_file(dir / "busy", "busy" + std::string(reads, '!'));
    });
    std::vector<std::string> committed;
    std::mutex mutex;
    ContentReader keep = [&](int fd, std::string_view relative, std::uint64_t, unsigned char* buffer,
                             std::size_t size) -> Result<ReadContent> {
        base::Blake3 hasher;
        ReadContent out;
        for (;;) {
            auto n = base::read_some(fd, buffer, size);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            hasher.update(buffer, *n);
            out.size += *n;
        }
        out.hash = hasher.digest();
        // The commit keeps the name and hex by value and the list and mutex by reference; the lock
        // guards against workers committing at once.
        out.commit = [&, name = std::string(relative), hex = base::to_hex(out.hash)]() -> Status {
            std::lock_guard lock(mutex);
            committed.push_back(name + ":" + hex);
            return {};
        };
        return out;
    };
    auto files = jobs({"a", "busy"});
    ASSERT_TRUE(hash_entries(files, root.get(), 1, default_pool_hooks(), nullptr, ReadMode{true, keep}));
    EXPECT_EQ(files.hash_hex(1), base::blake3_hex("busy!!"));
    // One commit per file: the two disturbed reads of "busy" are never committed, only the one
    // that held still.
    EXPECT_EQ(committed,
              (std::vector<std::string>{"a:" + base::blake3_hex("a"), "busy:" + base::blake3_hex("busy!!")}));
}

}  // namespace
}  // namespace tarnwick::snapshot
