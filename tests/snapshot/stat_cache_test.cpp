/*
 * Tests the stat cache, which lets a cached snapshot reuse the hash of a file whose metadata has
 * not changed since a previous snapshot recorded it in .tarnwick/stat_cache. plant saves a cache
 * with a made-up hash for every file. A made-up hash in a later cached snapshot therefore marks a
 * file taken from the cache, and a real hash marks a full read. The tests compare cached snapshots
 * with full ones after files change, after the cache file is damaged or replaced, and under
 * concurrent snapshots. Because the cache only vouches for files older than itself, the tests
 * sleep between writes.
 */
#include "snapshot/stat_cache.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "snapshot/snapshot.hpp"
#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Takes a snapshot with or without the stat cache and returns its file records. A failure is
// reported and gives an empty list.
std::vector<SnapshotFile> taken(const fs::path& root, bool cache) {
    auto out = take(root, TakeOptions{.stat_cache = cache});
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? out->files() : std::vector<SnapshotFile>{};
}

std::vector<SnapshotFile> full(const fs::path& root) { return taken(root, false); }
std::vector<SnapshotFile> cached(const fs::path& root) { return taken(root, true); }

// Linear search by relative path; returns null when the snapshot has no such file.
const SnapshotFile* find(const std::vector<SnapshotFile>& files, const std::string& path) {
    for (const auto& f : files) {
        if (f.relative_path == path) return &f;
    }
    return nullptr;
}

// This hash differs from each test file's real content hash, so seeing it proves the record came
// from a planted cache.
std::string planted_hash(const std::string& path) { return base::blake3_hex("planted " + path); }

// Whole nanoseconds since the epoch. Seconds are widened to 64 bits before multiplying, so 2 s and
// 5 ns give 2000000005 without overflow.
std::int64_t nanos(const struct timespec& ts) { return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// Uses lstat, so a link is described as itself rather than its target. The call must succeed.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The file system's clock now, read off a file made for the purpose.
std::int64_t file_system_now(const fs::path& root) {
    // The probe's change time is stamped by the file system at creation, which gives a now on the
    // same clock and scale as the files' own times.
    const fs::path probe = root / ".tarnwick/.probe.tmp";
    write_file(probe, "");
    const auto now = nanos(stat_of(probe).st_ctim);
    fs::remove(probe);
    return now;
}

// Lets the clock move past every change made so far: the cache only vouches for files
// whose times are older than the snapshot that read them. A clock tick has no event to
// wait for, so this sleeps; 30 ms is many ticks of any clock a file system keeps.
void let_the_clock_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

// A cache that vouches for every file of the project with a made-up hash, taken at
// `taken_ns` (now by default). A snapshot that shows a made-up hash took that file from
// the cache without reading it.
void plant(const fs::path& root, std::optional<std::int64_t> taken_ns = std::nullopt) {
    // A full snapshot without the cache supplies the real metadata, and only each hash is replaced
    // before saving.
    auto snapshot = take(root);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    for (std::size_t i = 0; i < snapshot->size(); ++i) {
        const auto digest = base::digest_from_hex(planted_hash(std::string(snapshot->relative_path(i))));
        snapshot->entry(i).hash = *digest;
    }
    // Passing taken_ns lets a test claim the cache was taken at a chosen moment, such as a file's
    // own change time.
    const std::int64_t when = taken_ns ? *taken_ns : file_system_now(root);
    ASSERT_TRUE(stat_cache::save(root, *snapshot, when));
}

// Lists leftover cache temporaries in .tarnwick, whose names start with .stat_cache.; a finished
// snapshot must leave none.
std::vector<std::string> temporary_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / ".tarnwick")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".stat_cache.")) out.push_back(name);
    }
    return out;
}

// Sets a variable for a scope and removes it afterwards, whatever it held before. name must
// outlive the object, as the string literals used here do.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

// A project of two files, `b.txt` older than `a.txt`, both older than what follows.
void two_files(const fs::path& root) {
    // The metadata folder must exist to hold the cache file.
    fs::create_directories(root / ".tarnwick");
    write_file(root / "b.txt", "untouched");
    // The pauses give the two files different times and put both before anything the test does
    // next.
    let_the_clock_pass();
    write_file(root / "a.txt", "original content");
    let_the_clock_pass();
}

TEST(StatCache, FilesWhoseMetadataIsUnchangedAreNotReadAgain) {
    TempDir dir;
    two_files(dir.path());
    write_file(dir / "sub/c.bin", std::string(100000, 'c'));
    let_the_clock_pass();

    // The first snapshot reads everything and records it.
    EXPECT_EQ(cached(dir.path()), full(dir.path()));
    const auto recorded = stat_cache::load(dir.path());
    ASSERT_TRUE(recorded.has_value());
    // Records are sorted by path (a.txt, b.txt, sub/c.bin), so the large file is at index 2.
    ASSERT_EQ(recorded->records.size(), 3u);
    EXPECT_EQ(recorded->records[2].first, "sub/c.bin");
    EXPECT_EQ(recorded->records[2].second.size, 100000u);
    EXPECT_EQ(base::to_hex(recorded->records[2].second.hash), base::blake3_hex(std::string(100000, 'c')));

    // Then only the metadata is looked at: made-up hashes come back as they were recorded.
    plant(dir.path());
    // Every file shows its made-up hash, so none was read, since none changed after the planted
    // cache.
    for (const auto& file : cached(dir.path())) EXPECT_EQ(file.hash, planted_hash(file.relative_path));
    // A snapshot that found nothing new leaves the cache file as it is.
    const auto before = stat_of(dir / ".tarnwick/stat_cache");
    cached(dir.path());
    const auto after = stat_of(dir / ".tarnwick/stat_cache");
    // The inode and modification time are the same, so the cache was neither rewritten nor
    // replaced by a rename.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(nanos(after.st_mtim), nanos(before.st_mtim));
    EXPECT_TRUE(temporary_files(dir.path()).empty());

    // Turned off, every file is read.
    {
        ScopedEnv off("TARNWICK_NO_STAT_CACHE", "1");
        // Set to 1, the variable turns the cache off, so real hashes come back.
        EXPECT_EQ(cached(dir.path()), full(dir.path()));
    }
    {
        // The value 0 leaves the cache on, so a.txt still shows its planted hash.
        ScopedEnv on("TARNWICK_NO_STAT_CACHE", "0");
        EXPECT_EQ(find(cached(dir.path()), "a.txt")->hash, planted_hash("a.txt"));
    }
}

TEST(StatCache, EveryChangeToAFileIsSeenAsAFullReadWouldSeeIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const struct stat& original)> change;
    };
    // Restores the access and modification times given. The change time cannot be set this way, so
    // it moves on with any change.
    auto keep_times = [](const fs::path& path, const struct stat& original) {
        const struct timespec times[2] = {original.st_atim, original.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // Every replacement content is 16 bytes, the same as original content, so size alone never
    // gives a change away.
    const Case cases[] = {
        {"content changed, size and modification time kept",
         [&](const fs::path& root, const struct stat& original) {
             write_file(root / "a.txt", "ORIGINAL CONTENT");
             keep_times(root / "a.txt", original);
         }},
        {"content changed, modification time set back an hour",
         [&](const fs::path& root, const struct stat& original) {
             write_file(root / "a.txt", "changed content!");
             struct stat earlier = original;
             earlier.st_mtim.tv_sec -= 3600;
             keep_times(root / "a.txt", earlier);
         }},
        {"changed in the clock tick the cache was taken in",
         [&](const fs::path& root, const struct stat& original) {
             // The cache claims to describe the moment of the file's last change: a change
             // right after it, in the same tick, would keep every time.
             plant(root, nanos(original.st_ctim));
         }},
        {"replaced by a new file of the same size and times",
         [&](const fs::path& root, const struct stat& original) {
             // The new file has a new inode, while its size and both settable times match the old
             // one.
             write_file(root / "a.txt.new", "replaced content");
             keep_times(root / "a.txt.new", original);
             fs::rename(root / "a.txt.new", root / "a.txt");
         }},
        {"permissions changed",
         [&](const fs::path& root, const struct stat&) { fs::permissions(root / "a.txt", fs::perms::owner_read); }},
        {"became a symbolic link",
         [&](const fs::path& root, const struct stat&) {
             fs::remove(root / "a.txt");
             // A link is not a regular file, so both snapshots drop a.txt.
             fs::create_symlink("b.txt", root / "a.txt");
         }},
        {"removed", [&](const fs::path& root, const struct stat&) { fs::remove(root / "a.txt"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh project and a fresh planted cache, so no case can affect another.
        TempDir dir;
        two_files(dir.path());
        plant(dir.path());
        const struct stat original = stat_of(dir / "a.txt");
        c.change(dir.path(), original);

        const auto seen = cached(dir.path());
        const auto truth = full(dir.path());
        const SnapshotFile* a = find(seen, "a.txt");
        const SnapshotFile* real = find(truth, "a.txt");
        // Either both snapshots list a.txt or neither does. When it is listed, every field must
        // match the full read.
        ASSERT_EQ(a == nullptr, real == nullptr);
        if (a != nullptr) EXPECT_EQ(*a, *real);
        // The untouched file still comes from the cache, so the cache was in use.
        ASSERT_NE(find(seen, "b.txt"), nullptr);
        EXPECT_EQ(find(seen, "b.txt")->hash, planted_hash("b.txt"));
    }
}

TEST(StatCache, DamagedForeignOrOddCacheFilesAreIgnored) {
    struct Case {
        const char* name;
        // Damages the planted cache of `root`; returns the project to look at.
        std::function<fs::path(const fs::path& root, const fs::path& outside, const fs::path& elsewhere)> damage;
        bool rebuilt = true;  // a good cache stands at the name afterwards
    };
    const fs::path cache_name = ".tarnwick/stat_cache";
    // Reads the cache file, edits its bytes and writes them back in its place.
    auto rewrite = [&](const fs::path& root, const std::function<void(std::string&)>& edit) {
        std::string bytes = read_file(root / cache_name);
        edit(bytes);
        write_file(root / cache_name, bytes);
    };
    const Case cases[] = {
        {"missing",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             fs::remove(root / cache_name);
             return root;
         }},
        {"empty",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             write_file(root / cache_name, "");
             return root;
         }},
        {"truncated",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             rewrite(root, [](std::string& b) { b.resize(b.size() / 2); });
             return root;
         }},
        {"one byte flipped",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             rewrite(root, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
             return root;
         }},
        {"random bytes",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             // A fixed seed makes the random bytes the same on every run.
             std::mt19937 gen(7);
             rewrite(root, [&](std::string& b) {
                 for (auto& c : b) c = static_cast<char>(gen());
             });
             return root;
         }},
        {"an older format, otherwise intact",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             rewrite(root, [](std::string& b) {
                 b[8] = 0;  // the format number; the trailing digest made to match again
                 base::Blake3 sum;
                 // The digest covers every byte except the trailing 32, which hold it.
                 sum.update(b.data(), b.size() - 32);
                 const base::Digest d = sum.digest();
                 b.replace(b.size() - 32, 32, reinterpret_cast<const char*>(d.data()), d.size());
             });
             return root;
         }},
        {"copied with the project",
         [&](const fs::path& root, const fs::path&, const fs::path& elsewhere) {
             // The copy carries the planted cache to a different root, where it must not be
             // trusted.
             const fs::path copy = elsewhere / "copy";
             fs::copy(root, copy, fs::copy_options::recursive);
             return copy;
         }},
        {"a link to a cache elsewhere",
         [&](const fs::path& root, const fs::path& outside, const fs::path&) {
             // The real cache moves outside the project and a link is left at its name. The check
             // at the end proves nothing was written through the link.
             fs::rename(root / cache_name, outside / "kept_cache");
             fs::create_symlink(outside / "kept_cache", root / cache_name);
             return root;
         }},
        {"a directory",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             fs::remove(root / cache_name);
             // A directory at the name cannot be replaced, so this case expects it left untouched
             // rather than rebuilt.
             write_file(root / cache_name / "inside", "x");
             return root;
         },
         false},
        {"a named pipe",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             fs::remove(root / cache_name);
             // Opening a named pipe for reading waits for a writer, so the test only finishes if
             // the cache is not read that way.
             EXPECT_EQ(::mkfifo((root / cache_name).c_str(), 0644), 0);
             return root;
         }},
        {"a socket, which cannot be opened",
         [&](const fs::path& root, const fs::path&, const fs::path&) {
             fs::remove(root / cache_name);
             const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string path = (root / cache_name).string();
             EXPECT_LT(path.size(), sizeof addr.sun_path);
             path.copy(addr.sun_path, path.size());
             EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(sock);
             return root;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir outside;
        TempDir elsewhere;
        two_files(dir.path());
        plant(dir.path());
        const fs::path project = c.damage(dir.path(), outside.path(), elsewhere.path());
        // A record of the outside folder, compared after the cached read to show nothing there
        // changed.
        const auto outside_before = test::tree_contents(outside.path());
        // Lets every file's times fall before the snapshot below, so the cache it rebuilds can
        // vouch for both files.
        let_the_clock_pass();

        // A damaged cache must act like no cache: real hashes come back and no temporaries are
        // left behind.
        EXPECT_EQ(cached(project), full(project));
        EXPECT_TRUE(temporary_files(project).empty());
        // Nothing outside the metadata directory was written, nor anything a link points to.
        EXPECT_EQ(test::tree_contents(outside.path()), outside_before);
        if (c.rebuilt) {
            const auto rebuilt = stat_cache::load(project);
            ASSERT_TRUE(rebuilt.has_value());
            ASSERT_EQ(rebuilt->records.size(), 2u);
            // Index 0 is a.txt, now with its real hash rather than the planted one.
            EXPECT_EQ(base::to_hex(rebuilt->records[0].second.hash), base::blake3_hex("original content"));
        } else {
            EXPECT_EQ(read_file(project / cache_name / "inside"), "x");
        }
    }
}

TEST(StatCache, SnapshotsSharingARootNeverLeaveABrokenCache) {
    TempDir dir;
    fs::create_directories(dir / ".tarnwick");
    // Writes 200 files, with file i in folder d(i % 10).
    for (int i = 0; i < 200; ++i)
        write_file(dir / ("d" + std::to_string(i % 10) + "/f" + std::to_string(i)), "file " + std::to_string(i));
    let_the_clock_pass();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            // Rewrite n always hits an existing file, because n % 200 and n % 10 agree on the
            // folder: n = 213 rewrites d3/f13, which was made as file 13.
            write_file(dir / ("d" + std::to_string(n % 10) + "/f" + std::to_string(n % 200)),
                       "rewritten " + std::to_string(n));
            // Spreads the rewrites over the snapshots' runs rather than the first moments.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> takers;
    std::atomic<int> failures{0};
    // Three threads take 15 cached snapshots each, 45 in all, racing one another and the writer
    // over the same cache file.
    for (int t = 0; t < 3; ++t) {
        takers.emplace_back([&] {
            for (int round = 0; round < 15; ++round) {
                if (!take(dir.path(), TakeOptions{.stat_cache = true})) ++failures;
            }
        });
    }
    for (auto& t : takers) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(failures, 0);
    // Once writes stop and the clock has passed, the surviving cache must load and give the same
    // files as a full read.
    let_the_clock_pass();
    EXPECT_TRUE(stat_cache::load(dir.path()).has_value());
    EXPECT_EQ(cached(dir.path()), full(dir.path()));
    EXPECT_TRUE(temporary_files(dir.path()).empty());
}

}  // namespace
}  // namespace tarnwick::snapshot
