/*
 * Tests the file walk behind snapshots. collect and collect_with_workers list every regular file
 * under a root as SnapshotFile records of relative path, full path, size and content hash, sorted
 * by relative-path bytes, and they leave out built-in folder names, engine files and parts of the
 * .tarnwick metadata folder. Most tests build a tree in a TempDir with write_file and compare the
 * listed paths, or whole records, against a literal list. hash_file and is_ignored_dir are checked
 * on their own. The permission tests run the walk in a forked child without root privileges and
 * skip when that cannot be arranged.
 */
#include "snapshot/snapshot.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Expected hex digests for a zero-byte file and for a file holding abc. They are compared as
// strings with what collect and hash_file report.
constexpr const char* kEmptyHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
constexpr const char* kAbcHash = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

std::vector<std::string> relative_paths(const std::vector<SnapshotFile>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(file.relative_path);
    return out;
}

// A failed collect is reported as a test failure and gives an empty list, so the caller's
// comparison fails too.
std::vector<std::string> collected_paths(const fs::path& root) {
    auto files = collect(root);
    EXPECT_TRUE(files.has_value()) << files.error();
    return files ? relative_paths(*files) : std::vector<std::string>{};
}

void touch_all(const fs::path& root, const std::vector<std::string>& relative) {
    for (const auto& path : relative) write_file(root / path, "x");
}

// A root that does not exist is not an error: collect succeeds with an empty list, as it does for
// an empty folder.
TEST(Snapshot, EmptyOrMissingRootYieldsNoFiles) {
    TempDir dir;
    EXPECT_TRUE(collected_paths(dir.path()).empty());
    EXPECT_TRUE(collected_paths(dir / "missing").empty());
}

TEST(Snapshot, RecordsPathSizeAndHashOfEveryFile) {
    TempDir dir;
    std::string big(200000, '\0');
    // Deterministic bytes: byte i is (i * 7919) % 251, so byte 1 is 138 and every value stays
    // below 251.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    write_file(dir / "empty", "");
    write_file(dir / "abc.txt", "abc");
    write_file(dir / "sub/big.bin", big);

    const auto files = collect(dir.path());
    ASSERT_TRUE(files.has_value()) << files.error();
    // Fields in order are relative path, full path, size and hex hash. The list is sorted by
    // relative path, which puts abc.txt before empty.
    const std::vector<SnapshotFile> expected = {
        {"abc.txt", dir / "abc.txt", 3, kAbcHash},
        {"empty", dir / "empty", 0, kEmptyHash},
        // Crosses several 64 KiB reads; the one-shot digest of the whole content must agree.
        {"sub/big.bin", dir / "sub/big.bin", big.size(), base::blake3_hex(big)},
    };
    EXPECT_EQ(*files, expected);
}

// Built-in folder names match in any letter case and at any depth, and only when the entry is a
// folder. Near misses such as builds and .env stay.
TEST(Snapshot, IgnoredDirectoriesAreLeftOutAtAnyDepthAndCase) {
    TempDir dir;
    touch_all(dir.path(), {
                              "src/main.c",
                              "node_modules/left.js",
                              "pkg/Node_Modules/left.js",
                              "a/b/BUILD/left.o",
                              "a/b/.git/HEAD",
                              "web/.Next/cache",
                              "deep/er/still/target/left",
                              "home/library/left",
                              "a/build",  // a file named like an ignored directory stays
                              "a/builds/kept",
                              "a/.env/kept",
                          });
    EXPECT_EQ(collected_paths(dir.path()),
              (std::vector<std::string>{"a/.env/kept", "a/build", "a/builds/kept", "src/main.c"}));
}

// A root whose own last name is a built-in folder yields nothing, however the path spells it:
// dist, dist/ and dist/. all count, as does the mixed-case Build.
TEST(Snapshot, RootNamedLikeAnIgnoredDirectoryYieldsNoFiles) {
    TempDir dir;
    write_file(dir / "dist/app.js", "x");
    write_file(dir / "Build/app.o", "x");
    for (const std::string root : {"dist", "dist/", "dist/.", "Build"}) {
        EXPECT_TRUE(collected_paths(dir.path().string() + "/" + root).empty()) << root;
    }
    // Only the root's own name counts, not the folders above it.
    write_file(dir / "dist/project/app.js", "x");
    EXPECT_EQ(collected_paths(dir / "dist/project"), std::vector<std::string>{"app.js"});
}

TEST(Snapshot, RootReachedThroughALinkIsFollowed) {
    TempDir dir;
    write_file(dir / "real/a.txt", "abc");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const auto files = collect(dir / "link");
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().relative_path, "a.txt");
    // The full path keeps the link's spelling rather than the resolved target.
    EXPECT_EQ(files->front().path, dir / "link/a.txt");
}

// A root that is a regular file lists nothing, not even itself, and this is not an error.
TEST(Snapshot, RootThatIsAFileYieldsNoFiles) {
    TempDir dir;
    write_file(dir / "file", "abc");
    EXPECT_TRUE(collected_paths(dir / "file").empty());
}

// Engine names match exactly. state.json and TARNWICK_GUARD.md are dropped inside folders and
// engine.log at the root. In the root's .tarnwick, the database with its wal and journal files,
// lock files, stat_cache, dotted .tmp temporaries and several store folders are dropped as well.
TEST(Snapshot, EngineFilesAndMetadataSubtreesAreLeftOut) {
    TempDir dir;
    touch_all(dir.path(), {
                              "src/state.json",
                              "docs/TARNWICK_GUARD.md",
                              "engine.log",
                              ".tarnwick/tarnwick.db",
                              ".tarnwick/tarnwick.db-wal",
                              ".tarnwick/rust_objects/blake3/ab/cdef",
                              ".tarnwick/rust_checkpoints/1/files/a.txt",
                              ".tarnwick/checkpoints/old",
                              ".tarnwick/logs/today.log",
                              ".tarnwick/reports/r.md",
                              ".tarnwick/bad\xFF",
                              ".tarnwick/tarnwick.db-journal",
                              ".tarnwick/memory_audit.jsonl.lock",
                              ".tarnwick/engine.lock",
                              ".tarnwick/.config.yaml.4242.1765900000000000000.tmp",
                              ".tarnwick/stat_cache",
                              ".tarnwick/.stat_cache.4242.1765900000000000000.tmp",
                              // kept
                              "src/stat_cache",
                              ".tarnwick/sub/x.lock",
                              ".tarnwick/config.tmp",
                              "src/tarnwick.db-journal",
                              "src/.a.tmp",
                              "src/State.json",
                              "src/bad\xFF",
                              ".tarnwick/notes.txt",
                              ".tarnwick/rust_objects_old/x",
                              "sub/.tarnwick/rust_objects/x",
                          });
    // Each kept path is a near miss of a dropped one: another letter case, a deeper folder, a name
    // without the leading dot, a longer folder name, or a .tarnwick that is not the root's own. An
    // unreadable name inside .tarnwick is dropped, but in src it is kept with its bad byte
    // replaced as shown.
    EXPECT_EQ(collected_paths(dir.path()), (std::vector<std::string>{
                                               ".tarnwick/config.tmp",
                                               ".tarnwick/notes.txt",
                                               ".tarnwick/rust_objects_old/x",
                                               ".tarnwick/sub/x.lock",
                                               "src/.a.tmp",
                                               "src/State.json",
                                               "src/bad\xEF\xBF\xBD",
                                               "src/stat_cache",
                                               "src/tarnwick.db-journal",
                                               "sub/.tarnwick/rust_objects/x",
                                           }));
}

// Links (to a file, a folder or nowhere), named pipes and sockets are all skipped without failing
// the walk, and dir_link is not followed out of the tree.
TEST(Snapshot, OnlyRegularFilesAreListed) {
    TempDir dir;
    write_file(dir / "real.txt", "x");
    write_file(dir / "outside/secret.txt", "x");
    fs::create_directory(dir / "tree");
    fs::create_symlink(dir / "real.txt", dir / "tree/file_link");
    fs::create_directory_symlink(dir / "outside", dir / "tree/dir_link");
    fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
    ASSERT_EQ(::mkfifo((dir / "tree/pipe").c_str(), 0644), 0);
    // A socket bound to a path leaves a socket entry behind.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "tree/sock").string();
    // addr is zero-filled, so the copy, which adds no terminator, still leaves the path ending in
    // a zero byte. The size check keeps room for that byte.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sock_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);

    EXPECT_TRUE(collected_paths(dir / "tree").empty());
}

// Names are reported in composed form with invalid byte sequences replaced, so the sort runs on
// the converted names, while path still names the file as it is on disk.
TEST(Snapshot, NamesAreListedAsComposedUtf8WhileThePathKeepsTheRawBytes) {
    TempDir dir;
    write_file(dir / "cafe\xCC\x81.txt", "x");  // decomposed
    write_file(dir / "Re\xCC\x81sume\xCC\x81/cv", "x");
    write_file(dir /
                   "n\xE2\x80"
                   "o/x",
               "x");  // truncated sequence in a directory name

    const auto files = collect(dir.path());
    ASSERT_TRUE(files.has_value()) << files.error();
    EXPECT_EQ(relative_paths(*files), (std::vector<std::string>{
                                          "R\xC3\xA9sum\xC3\xA9/cv",
                                          "caf\xC3\xA9.txt",
                                          "n\xEF\xBF\xBDo/x",
                                      }));
    // Index order follows the converted names: R sorts before c, which sorts before n.
    EXPECT_EQ((*files)[0].path, dir / "Re\xCC\x81sume\xCC\x81/cv");
    EXPECT_EQ((*files)[1].path, dir / "cafe\xCC\x81.txt");
    EXPECT_EQ((*files)[2].path, dir /
                                    "n\xE2\x80"
                                    "o/x");
}

// Plain byte order, not locale order. B (0x42) comes first, the bytes -, . and / (0x2D, 0x2E,
// 0x2F) order the three a-names, and the two-byte name starting 0xC3 comes last.
TEST(Snapshot, SortsByRelativePathBytes) {
    TempDir dir;
    touch_all(dir.path(), {"z", "\xC3\xA9", "b", "a/b", "a.txt", "a-b", "B"});
    EXPECT_EQ(collected_paths(dir.path()),
              (std::vector<std::string>{"B", "a-b", "a.txt", "a/b", "b", "z", "\xC3\xA9"}));
}

// Twelve leaf folders spread over d0 to d3 hold 25 files each, 300 in all, of differing sizes: f0
// in s0 is empty, and f24 in s11 holds 24 * 997 + 11 = 23939 bytes.
TEST(Snapshot, UnchangedTreeGivesTheSameSnapshotWhateverTheWorkers) {
    TempDir dir;
    for (int d = 0; d < 12; ++d) {
        for (int f = 0; f < 25; ++f) {
            const std::string name = "d" + std::to_string(d % 4) + "/s" + std::to_string(d) + "/f" + std::to_string(f);
            write_file(dir / name, std::string(static_cast<std::size_t>(f * 997 + d), static_cast<char>('a' + f)));
        }
    }
    const auto reference = collect_with_workers(dir.path(), 1);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    EXPECT_EQ(reference->size(), 300u);
    // Each worker count must give exactly the one-worker result, order included, and so must
    // collect with its default count.
    for (const std::size_t workers : {2u, 3u, 8u}) {
        EXPECT_EQ(collect_with_workers(dir.path(), workers), reference) << workers;
    }
    EXPECT_EQ(collect(dir.path()), reference);
}

TEST(Snapshot, WorkerCountStaysWithinOneToEight) {
    const auto workers = worker_count();
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, 8u);
}

// is_ignored_dir takes a name and whether the entry is a folder. The same name as a file, a name
// with an invalid byte and the empty name are not ignored.
TEST(Snapshot, IgnoredDirectoryNames) {
    struct Case {
        const char* name;
        bool is_directory;
        bool ignored;
    };
    const Case cases[] = {
        {"node_modules", true, true}, {"Node_Modules", true, true},
        {"BUILD", true, true},        {".git", true, true},
        {"library", true, true},      {".TRASH", true, true},
        {"cloudstorage", true, true}, {"__pycache__", true, true},
        {"build", false, false},      {"builds", true, false},
        {".env", true, false},        {"git", true, false},
        {"bu\xFFild", true, false},   {"", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ignored_dir({c.name, c.is_directory}), c.ignored) << c.name;
    }
}

// Errors come back as the system's message followed by the error number in brackets.
TEST(HashFile, GivesHashAndSizeOrTheOsError) {
    TempDir dir;
    write_file(dir / "abc", "abc");
    EXPECT_EQ(hash_file(dir / "abc"), (std::pair<std::string, std::uint64_t>{kAbcHash, 3}));
    EXPECT_EQ(hash_file(dir / "missing").error(), "No such file or directory (os error 2)");
    // A directory opens but cannot be read.
    EXPECT_EQ(hash_file(dir.path()).error(), "Is a directory (os error 21)");
}

// Permission bits do not bind root. When the tests run as root, `collect` runs in a child
// process that has dropped to the unprivileged user "nobody". Gives "ok" and the relative
// paths one per line, or "failed" and the failure text; nothing when privileges cannot be
// dropped.
std::optional<std::string> collect_unprivileged(const fs::path& root) {
    // The child reports back through a pipe. Any setup failure gives nullopt, which the callers
    // turn into a skip.
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        // The group is dropped first, because a process that has given up root can no longer
        // change its group. Exit code 2 marks a failed drop.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto files = collect(root);
        // On success the output is ok, then one relative path per line. On failure it is failed,
        // then the error text on the next line.
        std::string out = files ? "ok" : "failed\n" + files.error();
        if (files) {
            for (const auto& file : *files) out += "\n" + file.relative_path;
        }
        // The output goes out in one write, and exit code 3 marks a short write. _exit leaves
        // without running the exit handlers the child inherited through the fork.
        const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    // With the parent's write end closed, the read loop sees end of file once the child exits.
    // Reading everything before waiting means a child with more output than the pipe holds is
    // never left blocked.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal or a nonzero exit, including a failed privilege drop, counts as unable to run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// The fixture opens the temporary root to every user so the dropped child can enter it, and
// open.txt gives the walk one readable file.
class SnapshotPermissions : public ::testing::Test {
protected:
    void SetUp() override {
        // The unprivileged child must be able to reach the tree.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        write_file(dir / "open.txt", "x");
    }
    TempDir dir;
};

// A regular file with mode 0 cannot be opened for hashing. That fails the whole snapshot with the
// system error rather than dropping the file.
TEST_F(SnapshotPermissions, UnreadableFileFailsTheSnapshotWithTheOsError) {
    write_file(dir / "locked.txt", "x");
    ASSERT_EQ(::chmod((dir / "locked.txt").c_str(), 0), 0);
    const auto out = collect_unprivileged(dir.path());
    if (!out) GTEST_SKIP() << "cannot run without privileges here";
    EXPECT_EQ(*out, "failed\nPermission denied (os error 13)");
}

// Folders that cannot be listed drop out with everything below them: one has no permission bits
// and one has only write and execute. The walk still succeeds.
TEST_F(SnapshotPermissions, UnreadableDirectoryIsLeftOutSilently) {
    write_file(dir / "locked/inner.txt", "x");
    write_file(dir / "shut/deeper/inner.txt", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "shut").c_str(), 0311), 0);  // enterable, not listable
    const auto out = collect_unprivileged(dir.path());
    if (!out) GTEST_SKIP() << "cannot run without privileges here";
    EXPECT_EQ(*out, "ok\nopen.txt");
}

}  // namespace
}  // namespace tarnwick::snapshot
