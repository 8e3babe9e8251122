/*
 * Tests the watcher that tells a snapshot which folders, subtrees and files of a project may have
 * changed since its last answer, or that everything must be walked. Each test builds a fresh
 * Project, starts a Watcher on its root, changes the tree, waits with poll until the watcher's
 * descriptor is readable, and then calls take() to compare the Changes against what the change
 * could have touched. The randomized test checks the answers against two full walks made with
 * collect(). Watch-limit tests inject limited_add_watch through WatcherOptions, which shares the
 * global room counter.
 */
#include "snapshot/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "snapshot/snapshot.hpp"
#include "support/test_support.hpp"

namespace tarnwick::snapshot {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

using Entries = std::set<std::string>;

// Events are queued by the system call that causes them, so once the change is made they
// are all waiting; the deadline only guards against a watcher that hears nothing.
bool wait_readable(const Watcher& w) {
    // poll returns the number of ready descriptors, so only 1 means readable; a 30000 ms timeout
    // gives 0 and an error gives -1, and both read as not readable.
    pollfd p{w.fd(), POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
}

// The answer as "dir:", "tree:" and "file:" entries, without the metadata directory that
// stands in every answer.
Entries entries_of(const Changes& c) {
    // A set ignores order and duplicates, so answers compare equal however the watcher orders its
    // vectors.
    Entries out;
    for (const auto& d : c.directories) out.insert("dir:" + d);
    for (const auto& t : c.trees) {
        if (t != ".tarnwick") out.insert("tree:" + t);
    }
    for (const auto& f : c.files) out.insert("file:" + f);
    return out;
}

// A project with files at two depths, tool folders, metadata, and a folder outside it to
// move things in from and out to.
struct Project {
    // tmp is declared before root and outside, so it is built first and both paths can be formed
    // from it.
    TempDir tmp;
    fs::path root = tmp / "project";
    fs::path outside = tmp / "outside";

    // src, src/lib and docs are the folders the later tests expect to be watched; src/build,
    // node_modules, .git and .tarnwick are the ones they expect to be skipped.
    Project() {
        write_file(root / "src/a.txt", "alpha");
        write_file(root / "src/lib/b.txt", "beta");
        write_file(root / "src/build/out.o", "object");
        write_file(root / "docs/c.md", "gamma");
        write_file(root / "node_modules/pkg/index.js", "module");
        write_file(root / ".git/HEAD", "ref");
        write_file(root / ".tarnwick/config.yaml", "x: 1");
        write_file(root / ".tarnwick/rust_objects/blake3/ab/cd", "object");
        write_file(outside / "moved/x.txt", "from outside");
    }
};

// Writing at offset 0 without O_TRUNC changes bytes but not the size or any directory entry, so
// only the file itself should be reported. A failed ASSERT here returns from this helper only, not
// from the test.
void pwrite_at_start(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

using Change = std::function<void(const fs::path& root, const fs::path& outside)>;

// One change and what must follow from it: either everything, or an answer that holds all of must
// and nothing outside must and may together.
struct Step {
    Change change;
    bool everything = false;
    Entries must;  // reported, every one
    Entries may;   // reported or not; nothing else may be
};

// A Case whose then is left out gets an empty std::function, which the loop tests before running
// the second step.
struct Case {
    const char* name;
    Step first;
    Step then;  // on the same watcher, after the first answer; skipped without a change
};

// The order is change, wait, then take. For the "create" case an answer of {dir:src} passes,
// {dir:src, file:src/new.txt} passes, and anything naming docs fails.
void check(Watcher& w, const Step& step, const Project& p) {
    step.change(p.root, p.outside);
    ASSERT_TRUE(wait_readable(w));
    const Changes got = w.take();
    ASSERT_EQ(got.everything, step.everything);
    // When everything is expected, the detail of the answer is not checked.
    if (step.everything) return;
    const Entries reported = entries_of(got);
    for (const auto& e : step.must) EXPECT_TRUE(reported.count(e)) << "missing " << e;
    for (const auto& e : reported) EXPECT_TRUE(step.must.count(e) || step.may.count(e)) << "unexpected " << e;
}

TEST(WatcherTest, ReportsWhatEachChangeMayHaveTouched) {
    // The cases run in order, each on its own project. Cases with a second step check that the
    // watcher follows, or stops following, folders that the first change created, moved or
    // removed.
    const Case cases[] = {
        {"create",
         {[](auto& r, auto&) { write_file(r / "src/new.txt", "new"); }, false, {"dir:src"}, {"file:src/new.txt"}}},
        {"edit in place",
         {[](auto& r, auto&) { pwrite_at_start(r / "src/a.txt", "ALPHA"); }, false, {"file:src/a.txt"}, {}}},
        {"truncate",
         {[](auto& r, auto&) { ASSERT_EQ(::truncate((r / "src/a.txt").c_str(), 2), 0); },
          false,
          {"file:src/a.txt"},
          {}}},
        {"editor's save by rename",
         {[](auto& r, auto&) {
              // The save writes a temporary file and renames it over a.txt, which replaces the
              // directory entry, so the folder src must be named. The temporary name may be named
              // too.
              write_file(r / "src/.a.txt.swp", "alpha, edited");
              fs::rename(r / "src/.a.txt.swp", r / "src/a.txt");
          },
          false,
          {"dir:src"},
          {"file:src/.a.txt.swp"}}},
        {"delete", {[](auto& r, auto&) { fs::remove(r / "src/a.txt"); }, false, {"dir:src"}, {"file:src/a.txt"}}},
        {"mkdir -p deep, then a file deep inside",
         {[](auto& r, auto&) {
              // Folders x, y and z appear before any of them can be watched, so src/x must be
              // reported as a whole tree. The second step then shows that z is being watched.
              fs::create_directories(r / "src/x/y/z");
              write_file(r / "src/x/y/z/f.txt", "deep");
          },
          false,
          {"dir:src", "tree:src/x"},
          {"dir:src/x", "dir:src/x/y", "dir:src/x/y/z", "tree:src/x/y", "tree:src/x/y/z", "file:src/x/y/z/f.txt"}},
         {[](auto& r, auto&) { write_file(r / "src/x/y/z/g.txt", "deeper"); },
          false,
          {"dir:src/x/y/z"},
          {"file:src/x/y/z/g.txt"}}},
        {"removal of a whole tree",
         {[](auto& r, auto&) { fs::remove_all(r / "src"); },
          false,
          {"dir:", "tree:src"},
          {"dir:src", "dir:src/lib", "tree:src/lib", "file:src/a.txt", "file:src/lib/b.txt"}}},
        {"renamed folder, then a file in it",
         {[](auto& r, auto&) { fs::rename(r / "src/lib", r / "src/lib2"); },
          false,
          {"dir:src", "tree:src/lib", "tree:src/lib2"},
          {}},
         {[](auto& r, auto&) { write_file(r / "src/lib2/new.txt", "n"); },
          false,
          {"dir:src/lib2"},
          {"file:src/lib2/new.txt"}}},
        {"a folder renamed over an empty one, then a file in it",
         {[](auto& r, auto&) {
              // rename replaces an empty target folder, so src/empty now holds lib's contents
              // under a new name, and both names must be reported as trees.
              fs::create_directory(r / "src/empty");
              fs::rename(r / "src/lib", r / "src/empty");
          },
          false,
          {"dir:src", "tree:src/lib", "tree:src/empty"},
          {}},
         {[](auto& r, auto&) { write_file(r / "src/empty/new.txt", "n"); },
          false,
          {"dir:src/empty"},
          {"file:src/empty/new.txt"}}},
        {"move in from outside, then a file in it",
         {[](auto& r, auto& o) { fs::rename(o / "moved", r / "src/moved"); }, false, {"dir:src", "tree:src/moved"}, {}},
         {[](auto& r, auto&) { write_file(r / "src/moved/new.txt", "n"); },
          false,
          {"dir:src/moved"},
          {"file:src/moved/new.txt"}}},
        {"move out, then a file in it is not heard of",
         {[](auto& r, auto& o) { fs::rename(r / "src/lib", o / "lib"); }, false, {"dir:src", "tree:src/lib"}, {}},
         {[](auto& r, auto& o) {
              // The write outside lands in the folder that was moved out. The sentinel gives the
              // watcher an event to answer with, and the answer may name only docs.
              write_file(o / "lib/new.txt", "gone");
              write_file(r / "docs/sentinel.md", "s");
          },
          false,
          {"dir:docs"},
          {"file:docs/sentinel.md"}}},
        {"chmod",
         {[](auto& r, auto&) { fs::permissions(r / "src/a.txt", fs::perms::owner_read); },
          false,
          {"file:src/a.txt"},
          {}}},
        {"symlink created",
         {[](auto& r, auto&) { fs::create_symlink("a.txt", r / "src/link"); }, false, {"dir:src"}, {}}},
        {"hard link made: its other name is unknown, then both names stand in every answer",
         {[](auto& r, auto&) { fs::create_hard_link(r / "src/a.txt", r / "docs/a-link.txt"); }, true, {}, {}},
         {[](auto& r, auto&) { write_file(r / "src/lib/b.txt", "edited"); },
          false,
          {"file:src/lib/b.txt", "file:src/a.txt", "file:docs/a-link.txt"},
          {}}},
        {"ignored folders and metadata",
         {[](auto& r, auto&) {
              // Every write but the last lands in a tool folder, in .git or in the metadata. The
              // sentinel's folder is the only one that may be reported.
              write_file(r / "node_modules/pkg/index.js", "changed");
              write_file(r / ".git/HEAD", "other");
              write_file(r / "src/build/out.o", "relinked");
              write_file(r / ".tarnwick/config.yaml", "x: 2");
              write_file(r / ".tarnwick/rust_objects/blake3/ab/ef", "object");
              write_file(r / "docs/sentinel.md", "s");
          },
          false,
          {"dir:docs"},
          {"file:docs/sentinel.md"}}},
        {"a new ignored folder is not followed",
         {[](auto& r, auto&) { fs::create_directory(r / "src/dist"); }, false, {"dir:src"}, {}},
         {[](auto& r, auto&) {
              // The write in src/dist must go unheard because the new ignored folder was never
              // watched. The sentinel again ensures there is an answer to check.
              write_file(r / "src/dist/bundle.js", "b");
              write_file(r / "docs/sentinel.md", "s");
          },
          false,
          {"dir:docs"},
          {"file:docs/sentinel.md"}}},
        {"the root moved", {[](auto& r, auto&) { fs::rename(r, r.parent_path() / "elsewhere"); }, true, {}, {}}},
        {"the root removed", {[](auto& r, auto&) { fs::remove_all(r); }, true, {}, {}}},
    };
    // A fresh Project and Watcher per case keep one case's changes out of the next. SCOPED_TRACE
    // puts the case name on every failure inside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        auto w = Watcher::start(p.root);
        ASSERT_TRUE(w.has_value()) << w.error();
        check(*w, c.first, p);
        // The second step reuses the watcher, so it tests the watch set as the first change left
        // it.
        if (c.then.change) check(*w, c.then, p);
    }
}

TEST(WatcherTest, ARootRemovedWhileHeldOpenAndMadeAgainMeansEverything) {
    Project p;
    auto w = Watcher::start(p.root);
    ASSERT_TRUE(w.has_value()) << w.error();
    // While a descriptor holds it, the old root is not reported as removed.
    const int held = ::open(p.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The root is removed and made again at the same path while the descriptor keeps the old
    // directory alive, and the watcher must still answer everything.
    fs::remove_all(p.root);
    write_file(p.root / "src/a.txt", "a new project");
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_TRUE(w->take().everything);
    ::close(held);

    // Watching the new root from then on.
    write_file(p.root / "src/b.txt", "b");
    ASSERT_TRUE(wait_readable(*w));
    const Changes next = w->take();
    // Exact equality: after the restart the answer names only the new folder and file, with no
    // leftover trees.
    EXPECT_EQ(entries_of(next), (Entries{"dir:src", "file:src/b.txt"}));
}

// Takes the parent as the text before the last slash, or "" for a top-level name. "src/lib/b.txt"
// is covered by that file, by directory "src/lib", or by tree "", "src", "src/lib" or itself. The
// "/" in the prefix test keeps tree "src/l" from covering it.
bool covers(const Changes& c, const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    for (const auto& f : c.files) {
        if (f == path) return true;
    }
    for (const auto& d : c.directories) {
        if (d == parent) return true;
    }
    for (const auto& t : c.trees) {
        if (t.empty() || path == t || path.starts_with(t + "/")) return true;
    }
    return false;
}

// Maps each relative path to its hash. If collect fails, the failure is recorded and an empty map
// comes back.
std::map<std::string, std::string> walked(const fs::path& root) {
    std::map<std::string, std::string> out;
    auto files = collect(root);
    EXPECT_TRUE(files.has_value()) << files.error();
    if (files) {
        for (const auto& f : *files) out[f.relative_path] = f.hash;
    }
    return out;
}

// Rounds of random changes (the same for every run): whatever a full walk finds different
// after a round must lie in the watcher's answer for it.
TEST(WatcherTest, EveryDifferenceBetweenTwoWalksLiesInTheAnswer) {
    Project p;
    const std::vector<std::string> dirs = {"", "src", "src/lib", "docs", "src/x", "src/x/y", "n", "n/m", "n/m/k"};
    // A fixed seed gives the same operations on every run, so a failing round can be reproduced by
    // its number.
    std::mt19937 rng(25);
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto w = Watcher::start(p.root);
    ASSERT_TRUE(w.has_value()) << w.error();
    auto before = walked(p.root);
    int moved_out = 0, rounds = 0, unsure = 0;
    for (int round = 0; round < 300; ++round) {
        bool changed = false;
        // Each round makes 1 to 4 operations before the watcher is asked.
        const std::size_t ops = 1 + pick(4);
        for (std::size_t op = 0; op < ops; ++op) {
            // src/x, n and its subfolders do not exist at first; they only appear once case 4 or a
            // rename creates them.
            const std::string& rel = dirs[pick(dirs.size())];
            const bool top = rel.empty();  // the root itself stays where it is
            const fs::path dir = top ? p.root : p.root / rel;
            const fs::path file = dir / ("f" + std::to_string(pick(4)));
            std::error_code ec;
            // symlink_status does not follow links, and with ec a missing folder yields false
            // instead of throwing.
            const bool is_dir = fs::is_directory(fs::symlink_status(dir, ec));
            // Cases 0 and 1 both write, so writes are twice as likely as each other operation.
            switch (pick(9)) {
                case 0:
                case 1:
                    if (is_dir) write_file(file, std::to_string(rng())), changed = true;
                    break;
                case 2:
                    if (fs::is_regular_file(fs::symlink_status(file, ec))) {
                        pwrite_at_start(file, std::to_string(rng()));
                        changed = true;
                    }
                    break;
                // remove returns true only when a file was actually there.
                case 3: changed |= fs::remove(file, ec); break;
                // create_directories returns true only when it made at least one folder.
                case 4: changed |= fs::create_directories(dir, ec); break;
                case 5:
                    if (!top) changed |= fs::remove_all(dir, ec) > 0;
                    break;
                case 6: {
                    const std::string& to_rel = dirs[pick(dirs.size())];
                    const fs::path to = p.root / to_rel;
                    // Into itself or onto a folder that is not empty fails, and changes nothing; onto
                    // its own name it succeeds and changes nothing either.
                    if (is_dir && !top && !to_rel.empty() && to_rel != rel) {
                        fs::rename(dir, to, ec);
                        changed |= !ec;
                    }
                    break;
                }
                case 7:
                    if (is_dir && !top) {
                        // moved_out++ gives each folder moved out a fresh name, so those renames
                        // never collide.
                        fs::rename(dir, p.outside / ("out" + std::to_string(moved_out++)), ec);
                        changed |= !ec;
                    }
                    break;
                case 8:
                    // A picked folder that has already come back no longer exists, so its rename
                    // fails, sets ec, and leaves changed as it was.
                    if (moved_out > 0 && is_dir) {
                        const fs::path from = p.outside / ("out" + std::to_string(pick(moved_out)));
                        fs::rename(from, dir / ("in" + std::to_string(round)), ec);
                        changed |= !ec;
                    }
                    break;
            }
        }
        // A round that changed nothing would produce no event, so waiting would time out and fail.
        if (!changed) continue;
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(wait_readable(*w));
        const Changes c = w->take();
        auto after = walked(p.root);
        ++rounds;
        unsure += c.everything;
        if (!c.everything) {
            // Every file that is new or has a different hash must be covered by the answer.
            for (const auto& [path, hash] : after) {
                const auto old = before.find(path);
                if (old == before.end() || old->second != hash) EXPECT_TRUE(covers(c, path)) << path;
            }
            // Every file that has gone away must be covered too.
            for (const auto& [path, hash] : before) {
                if (!after.count(path)) EXPECT_TRUE(covers(c, path)) << path;
            }
        }
        // This round's walk becomes the baseline for the next round.
        before = std::move(after);
    }
    // None of these changes leaves the watcher unsure.
    EXPECT_GT(rounds, 100);
    EXPECT_EQ(unsure, 0);
}

TEST(WatcherTest, WatchesExactlyTheFoldersTheWalkEnters) {
    Project p;
    auto w = Watcher::start(p.root);
    ASSERT_TRUE(w.has_value()) << w.error();
    // The root, src, src/lib and docs; not src/build, node_modules, .git or .tarnwick.
    EXPECT_EQ(w->watched(), 4u);
}

TEST(WatcherTest, FollowsTheIgnoreFileAndStartsAfreshWhenItChanges) {
    Project p;
    write_file(p.root / "docs/api/d.md", "delta");
    // The first line leaves out docs; the second brings back build, which is otherwise skipped.
    write_file(p.root / ".tarnwickignore", "docs/\n!build/\n");
    auto w = Watcher::start(p.root);
    ASSERT_TRUE(w.has_value()) << w.error();
    // The root, src, src/lib and the src/build the file brings back; not docs.
    EXPECT_EQ(w->watched(), 4u);
    EXPECT_EQ(walked(p.root).count("src/build/out.o"), 1u);
    EXPECT_EQ(walked(p.root).count("docs/c.md"), 0u);

    // A write inside the brought-back folder is reported, so that folder is watched.
    write_file(p.root / "src/build/new.o", "object");
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_TRUE(entries_of(w->take()).count("dir:src/build"));

    // Every folder may hold other files for the walk now.
    write_file(p.root / ".tarnwickignore", "src/\n");
    // Changing the ignore file changes what the walk enters, so the watcher answers everything and
    // rebuilds its watches.
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_TRUE(w->take().everything);
    // The root, docs and docs/api, as the walk now enters them.
    EXPECT_EQ(w->watched(), 3u);
    EXPECT_EQ(walked(p.root).count("docs/api/d.md"), 1u);
    write_file(p.root / "docs/api/e.md", "epsilon");
    ASSERT_TRUE(wait_readable(*w));
    const Changes next = w->take();
    EXPECT_FALSE(next.everything);
    EXPECT_TRUE(entries_of(next).count("dir:docs/api"));

    fs::remove(p.root / ".tarnwickignore");
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_TRUE(w->take().everything);
    // With no ignore file, src/build is skipped again while docs and docs/api are entered.
    EXPECT_EQ(w->watched(), 5u);  // the root, src, src/lib, docs, docs/api
}

TEST(WatcherTest, EveryAnswerHoldsTheMetadataFolderAndTheNamesOfLinkedFiles) {
    Project p;
    fs::create_hard_link(p.root / "src/a.txt", p.root / "src/lib/a-link.txt");
    auto w = Watcher::start(p.root);
    ASSERT_TRUE(w.has_value()) << w.error();
    // take() is called without waiting, and still returns the entries that stand in every answer.
    const Changes quiet = w->take();
    EXPECT_FALSE(quiet.everything);
    EXPECT_TRUE(quiet.directories.empty());
    EXPECT_EQ(quiet.trees, std::vector<std::string>{".tarnwick"});
    EXPECT_EQ(quiet.files, (std::vector<std::string>{"src/a.txt", "src/lib/a-link.txt"}));

    // Once one name is gone the other is a plain file again.
    fs::remove(p.root / "src/lib/a-link.txt");
    ASSERT_TRUE(wait_readable(*w));
    const Changes after = w->take();
    EXPECT_EQ(after.directories, std::vector<std::string>{"src/lib"});
    const Changes later = w->take();
    // The message after << is only built when the expectation fails, so front() is only called on
    // a non-empty vector.
    EXPECT_TRUE(later.files.empty()) << later.files.front();
}

long queue_limit() {
    // Reads the kernel's bound on queued inotify events.
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long limit = 16384;
    in >> limit;
    return limit;
}

TEST(WatcherTest, ADroppedEventMeansEverythingAndWatchingStartsAfresh) {
    Project p;
    auto w = Watcher::start(p.root);
    ASSERT_TRUE(w.has_value()) << w.error();
    // Each empty file makes two events (made, closed after writing); nothing is read
    // until the queue has long overflowed.
    const long files = queue_limit() / 2 + 2000;
    for (long i = 0; i < files; ++i) {
        // O_EXCL makes each open create a new file rather than reuse one.
        const int fd = ::open((p.root / "src/lib" / ("f" + std::to_string(i))).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << errno;
        ::close(fd);
    }
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_TRUE(w->take().everything);

    // Afresh: precise again, under the same descriptor.
    write_file(p.root / "docs/after.md", "a");
    ASSERT_TRUE(wait_readable(*w));
    // The answer after the restart is precise again and names only the new file and its folder.
    const Changes next = w->take();
    EXPECT_FALSE(next.everything);
    EXPECT_EQ(entries_of(next), (Entries{"dir:docs", "file:docs/after.md"}));
}

TEST(WatcherTest, ARecordGrownPastItsBoundMeansEverything) {
    Project p;
    // Allows at most 3 recorded entries before the answer becomes everything.
    auto w = Watcher::start(p.root, WatcherOptions{.max_recorded = 3});
    ASSERT_TRUE(w.has_value()) << w.error();
    write_file(p.root / "src/a.txt", "1");
    write_file(p.root / "docs/c.md", "2");
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_FALSE(w->take().everything);  // two files: within the bound
    // Four distinct files are more than the bound of 3.
    for (const char* name : {"src/a.txt", "docs/c.md", "src/lib/b.txt", "src/d.txt"}) {
        write_file(p.root / name, "3");
    }
    ASSERT_TRUE(wait_readable(*w));
    EXPECT_TRUE(w->take().everything);
}

// Stands in for a system whose watch table has room for `room` more watches.
int room = 0;
// Fails with ENOSPC, as inotify_add_watch does when the watch table is full, once room reaches 0.
// Otherwise it uses up one slot and adds the real watch.
int limited_add_watch(int fd, const char* path, std::uint32_t mask) {
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    --room;
    return ::inotify_add_watch(fd, path, mask);
}

// The notice names the sysctl and how to raise it, and a second call returns nothing. The watcher
// is left with no watches, and every later answer is everything.
void expect_limit_reported_once(Watcher& w) {
    EXPECT_TRUE(w.take().everything);
    const auto notice = w.notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->find("fs.inotify.max_user_watches"), std::string::npos) << *notice;
    EXPECT_NE(notice->find("sysctl fs.inotify.max_user_watches="), std::string::npos) << *notice;
    EXPECT_FALSE(w.notice().has_value());
    // From then on every snapshot walks everything, and nothing is watched.
    EXPECT_EQ(w.watched(), 0u);
    EXPECT_TRUE(w.take().everything);
}

TEST(WatcherTest, AWatchLimitReachedAtStartIsReportedOnceAndEveryAnswerIsEverything) {
    Project p;
    // Two slots are fewer than the four folders the walk enters, so start runs out partway
    // through.
    room = 2;
    auto w = Watcher::start(p.root, WatcherOptions{.add_watch = &limited_add_watch});
    ASSERT_TRUE(w.has_value()) << w.error();
    expect_limit_reported_once(*w);
}

TEST(WatcherTest, AWatchLimitReachedWhileFollowingANewFolderIsReportedOnce) {
    Project p;
    // Start uses up every slot, so following src/new needs a fifth slot, which fails.
    room = 4;  // the four folders there are now
    auto w = Watcher::start(p.root, WatcherOptions{.add_watch = &limited_add_watch});
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_FALSE(w->notice().has_value());
    fs::create_directory(p.root / "src/new");
    ASSERT_TRUE(wait_readable(*w));
    expect_limit_reported_once(*w);
}

TEST(WatcherTest, ARootThatCannotBeOpenedFailsToStart) {
    TempDir tmp;
    const auto missing = Watcher::start(tmp / "missing");
    ASSERT_FALSE(missing.has_value());
    // The missing path makes the open fail with ENOENT, errno 2, and that number appears in the
    // error text.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tarnwick::snapshot
