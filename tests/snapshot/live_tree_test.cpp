#include "snapshot/live_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

struct Project {
    TempDir tmp;
    fs::path root = tmp / "project";
    fs::path outside = tmp / "outside";

    Project() {
        write_file(root / "src/a.txt", "alpha");
        write_file(root / "src/lib/b.txt", "beta");
        write_file(root / "src/lib/deeper/c.txt", "gamma");
        write_file(root / "docs/d.md", "delta");
        write_file(root / "node_modules/pkg/index.js", "module");
        write_file(root / ".tarnwick/config.yaml", "x: 1");
        write_file(root / ".tarnwickignore", "*.log\n");
        write_file(outside / "moved/x.txt", "from outside");
        write_file(outside / "moved/inner/y.txt", "inner");
    }
};

// Field for field, in order: what every answer built on a snapshot is made of.
void expect_same(const Snapshot& got, const Snapshot& walked) {
    ASSERT_EQ(got.size(), walked.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(std::string(walked.relative_path(i)));
        EXPECT_EQ(got.relative_path(i), walked.relative_path(i));
        EXPECT_EQ(got.raw_path(i), walked.raw_path(i));
        EXPECT_EQ(got.file_size(i), walked.file_size(i));
        EXPECT_EQ(got.hash_hex(i), walked.hash_hex(i));
        EXPECT_EQ(got.mode(i), walked.mode(i));
    }
    const std::set<std::string> a(got.restore_temporaries().begin(), got.restore_temporaries().end());
    const std::set<std::string> b(walked.restore_temporaries().begin(), walked.restore_temporaries().end());
    EXPECT_EQ(a, b);
}

void pwrite_at_start(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Lets the clock move past every change made so far: `still` vouches only for files
// written before the snapshot that read them began. A clock tick has no event to wait
// for, so this sleeps; 30 ms is many ticks of any clock a file system keeps.
void let_the_clock_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

using Change = std::function<void(const fs::path& root, const fs::path& outside)>;

struct Case {
    const char* name;
    Change change;
    bool whole = false;  // the watcher cannot tell, so the whole tree is walked
    Change then;         // a second change on the same live tree, after the first answer
};

// Takes the snapshot through the live tree after `change` and compares it with a walk of
// the whole tree made just after.
void check(LiveTree& tree, const Change& change, bool whole, const Project& p) {
    change(p.root, p.outside);
    const auto before = tree.counts();
    auto got = tree.take(TakeOptions{.stat_cache = true});
    ASSERT_TRUE(got.has_value()) << got.error();
    auto walked = take_whole(p.root, TakeOptions{});
    ASSERT_TRUE(walked.has_value()) << walked.error();
    expect_same(*got, *walked);
    const auto after = tree.counts();
    EXPECT_EQ(after.whole - before.whole, whole ? 1u : 0u);
    EXPECT_EQ(after.partial - before.partial, whole ? 0u : 1u);
}

TEST(LiveTreeTest, EveryChangeKindGivesWhatAWalkOfTheWholeTreeGives) {
    const Case cases[] = {
        {"create", [](auto& r, auto&) { write_file(r / "src/new.txt", "new"); }},
        {"edit in place, same size", [](auto& r, auto&) { pwrite_at_start(r / "src/a.txt", "ALPHA"); }},
        {"truncate", [](auto& r, auto&) { ASSERT_EQ(::truncate((r / "src/a.txt").c_str(), 2), 0); }},
        {"editor's save by rename",
         [](auto& r, auto&) {
             write_file(r / "src/.a.txt.swp", "alpha, edited");
             fs::rename(r / "src/.a.txt.swp", r / "src/a.txt");
         }},
        {"delete", [](auto& r, auto&) { fs::remove(r / "src/a.txt"); }},
        {"mkdir -p deep with files",
         [](auto& r, auto&) {
             fs::create_directories(r / "src/x/y/z");
             write_file(r / "src/x/y/z/f.txt", "deep");
             write_file(r / "src/x/g.txt", "less deep");
         },
         false, [](auto& r, auto&) { write_file(r / "src/x/y/z/f.txt", "deeper"); }},
        {"rm -r a tree", [](auto& r, auto&) { fs::remove_all(r / "src/lib"); }},
        {"renamed folder", [](auto& r, auto&) { fs::rename(r / "src/lib", r / "src/lib2"); }, false,
         [](auto& r, auto&) { write_file(r / "src/lib2/deeper/c.txt", "changed in the renamed folder"); }},
        {"move in from outside", [](auto& r, auto& o) { fs::rename(o / "moved", r / "src/moved"); }, false,
         [](auto& r, auto&) { write_file(r / "src/moved/inner/y.txt", "edited after the move"); }},
        {"move out", [](auto& r, auto& o) { fs::rename(r / "src/lib", o / "lib"); }, false,
         [](auto&, auto& o) { write_file(o / "lib/b.txt", "changed outside, not a project file"); }},
        {"chmod +x",
         [](auto& r, auto&) { fs::permissions(r / "src/a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
        {"symlink created (left out)", [](auto& r, auto&) { fs::create_symlink("a.txt", r / "src/link"); }},
        {"hard link made", [](auto& r, auto&) { fs::create_hard_link(r / "src/a.txt", r / "docs/a-link.txt"); }, true,
         [](auto& r, auto&) { pwrite_at_start(r / "src/a.txt", "ALPHA"); }},
        {"ignored by name and by the ignore file",
         [](auto& r, auto&) {
             write_file(r / "src/run.log", "left out");
             write_file(r / "src/state.json", "left out");
             write_file(r / "node_modules/pkg/index.js", "changed");
         }},
        {"the ignore file edited", [](auto& r, auto&) { write_file(r / ".tarnwickignore", "docs/\n"); }, true},
        {"metadata directory", [](auto& r, auto&) { write_file(r / ".tarnwick/notes.txt", "kept"); }},
        {"many changes at once",
         [](auto& r, auto& o) {
             write_file(r / "src/lib/b.txt", "edited");
             fs::remove(r / "docs/d.md");
             fs::rename(o / "moved", r / "docs/moved");
             fs::rename(r / "src/lib/deeper", r / "docs/deeper");
             write_file(r / "top.txt", "top");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        auto tree = LiveTree::start(p.root);
        ASSERT_TRUE(tree.has_value()) << tree.error();
        // The first snapshot walks the whole tree; the ones after it need not.
        check(
            **tree, [](auto&, auto&) {}, true, p);
        check(**tree, c.change, c.whole, p);
        if (c.then) check(**tree, c.then, false, p);
        check(
            **tree, [](auto&, auto&) {}, false, p);
    }
}

TEST(LiveTreeTest, StillTellsWhetherASnapshotNowWouldBeTheLastOneAgain) {
    Project p;
    // A second name of one file: the watcher hears of writes only through the name used.
    fs::create_hard_link(p.root / "src/a.txt", p.root / "docs/a-link.txt");
    auto started = LiveTree::start(p.root);
    ASSERT_TRUE(started.has_value()) << started.error();
    LiveTree& tree = **started;
    EXPECT_FALSE(tree.still(tree.generation()));  // nothing taken yet
    let_the_clock_pass();
    check(
        tree, [](auto&, auto&) {}, true, p);
    const auto first = tree.generation();
    EXPECT_TRUE(tree.still(first));
    EXPECT_TRUE(tree.still(first));

    // Unheard: a file of the metadata folder. Found by looking, and kept for the next snapshot.
    write_file(p.root / ".tarnwick/notes.txt", "kept");
    EXPECT_FALSE(tree.still(first));
    let_the_clock_pass();
    check(
        tree, [](auto&, auto&) {}, false, p);
    const auto second = tree.generation();
    EXPECT_NE(second, first);
    EXPECT_FALSE(tree.still(first));
    EXPECT_TRUE(tree.still(second));

    // Heard: an edit in place.
    pwrite_at_start(p.root / "src/a.txt", "ALPHA");
    EXPECT_FALSE(tree.still(second));
    let_the_clock_pass();
    check(
        tree, [](auto&, auto&) {}, false, p);
    EXPECT_TRUE(tree.still(tree.generation()));

    // A change of mode made through the second name.
    fs::permissions(p.root / "docs/a-link.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_FALSE(tree.still(tree.generation()));
    let_the_clock_pass();
    check(
        tree, [](auto&, auto&) {}, false, p);
    EXPECT_TRUE(tree.still(tree.generation()));

    // A walk of the whole tree comes next after `forget`.
    tree.forget();
    EXPECT_FALSE(tree.still(tree.generation()));
    check(
        tree, [](auto&, auto&) {}, true, p);
}

long queue_limit() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long limit = 16384;
    in >> limit;
    return limit;
}

TEST(LiveTreeTest, AQueueOverflowWalksTheWholeTree) {
    Project p;
    auto tree = LiveTree::start(p.root);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    check(
        **tree, [](auto&, auto&) {}, true, p);
    // Two events per empty file, none read until the queue has long overflowed.
    check(
        **tree,
        [](auto& r, auto&) {
            const long files = queue_limit() / 2 + 2000;
            for (long i = 0; i < files; ++i) {
                const int fd = ::open((r / "src/lib" / ("f" + std::to_string(i))).c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0) << errno;
                ::close(fd);
            }
        },
        true, p);
    check(
        **tree, [](auto& r, auto&) { write_file(r / "docs/after.md", "precise again"); }, false, p);
}

TEST(LiveTreeTest, SnapshotsOfTheServedRootGoThroughIt) {
    Project p;
    auto tree = LiveTree::start(p.root);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    LiveTree::serve(*tree);
    ASSERT_TRUE(take(p.root, TakeOptions{.stat_cache = true}).has_value());
    write_file(p.root / "src/a.txt", "edited");
    // The same folder by another spelling.
    auto got = take(p.root / "src" / "..", TakeOptions{.stat_cache = true});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*tree)->counts().partial, 1u);
    // The edited file, and the one file of the metadata folder, which is never watched.
    EXPECT_EQ((*tree)->counts().looked_at, 2u);
    // Without the stat cache a snapshot always walks.
    ASSERT_TRUE(take(p.root, TakeOptions{}).has_value());
    EXPECT_EQ((*tree)->counts().whole + (*tree)->counts().partial, 2u);
    LiveTree::stop_serving();
    ASSERT_TRUE(take(p.root, TakeOptions{.stat_cache = true}).has_value());
    EXPECT_EQ((*tree)->counts().whole + (*tree)->counts().partial, 2u);
}

TEST(LiveTreeTest, AFileThatCannotBeReadFailsAndTheNextSnapshotWalksEverything) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Project p;
    auto tree = LiveTree::start(p.root);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    check(
        **tree, [](auto&, auto&) {}, true, p);
    fs::permissions(p.root / "src/a.txt", fs::perms::none);
    EXPECT_FALSE((*tree)->take(TakeOptions{.stat_cache = true}).has_value());
    fs::permissions(p.root / "src/a.txt", fs::perms::owner_all);
    check(
        **tree, [](auto&, auto&) {}, true, p);
}

}  // namespace
}  // namespace tarnwick::snapshot
