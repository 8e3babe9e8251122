// Pieces of the daemon's start-up that need no process: the idle time-out read from the
// environment and the guard that removes the daemon's artifacts.
#include "ipc/daemon_startup.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tarnwick::ipc {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace fs = std::filesystem;

TEST(DaemonIdleTimeout, ReadsWholeDecimalNumbersAboveZero) {
    struct Case {
        const char* text;
        nanoseconds expected;
    };
    const Case cases[] = {
        {"30", 30s},
        {"0.5", 500ms},
        {"1e2", 100s},
        {"+2", 2s},
        {".25", 250ms},
        {"7.", 7s},
        {"1.0000000004", 1s},
        {"1.0000000006", 1s + 1ns},
        {"0.000000001", 1ns},
        {"1e30", nanoseconds::max()},
        {"9223372037", nanoseconds::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(idle_timeout_from(c.text), c.expected) << c.text;
}

TEST(DaemonIdleTimeout, AnythingElseGivesTheDefault) {
    const char* cases[] = {nullptr, "",       "0",    "-0",  "0.0",  "-1",       "-0.5", "abc",
                           " 1",    "1 ",     "1s",   "inf", "-inf", "infinity", "nan",  "NaN",
                           "1e400", "1e-400", "0x10", "1e",  "++1",  "1,5",      "\xff"};
    for (const char* text : cases) {
        EXPECT_EQ(idle_timeout_from(text), default_idle_timeout) << (text ? text : "(unset)");
    }
}

TEST(DaemonArtifactCleanup, RemovesItsOwnFilesOnly) {
    test::TempDir dir;
    const fs::path sock = dir / "engine.sock", pid = dir / "engine.pid";
    test::write_file(sock, "");
    test::write_file(pid, "1\n");
    {
        DaemonArtifactCleanup cleanup(sock, pid);
        DaemonArtifactCleanup moved(std::move(cleanup));
    }
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(fs::exists(pid));

    // Another daemon's files at the same paths stay where they are.
    test::write_file(sock, "");
    test::write_file(pid, "1\n");
    {
        DaemonArtifactCleanup cleanup(sock, pid);
        fs::remove(pid);
        test::write_file(dir / "newer.pid", "2\n");
        fs::rename(dir / "newer.pid", pid);
    }
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_EQ(test::read_file(pid), "2\n");

    // A newer daemon that replaced the pid file before this one was told it had written
    // its own keeps its file; a file still holding this daemon's pid goes.
    fs::remove(pid);
    for (const bool replaced : {true, false}) {
        {
            DaemonArtifactCleanup cleanup(dir / "none.sock", pid);
            test::write_file(pid, replaced ? "2\n" : "1\n");
            cleanup.pid_written("1\n");
        }
        EXPECT_EQ(fs::exists(pid), replaced);
    }

    // Already gone is fine.
    { DaemonArtifactCleanup cleanup(dir / "none.sock", dir / "none.pid"); }
}

}  // namespace
}  // namespace tarnwick::ipc

namespace tarnwick::ipc {
namespace {

// A `.tarnwick` that is a link would put the daemon's socket, lock and pid file into the
// folder it names.
TEST(DaemonStartup, AMetadataFolderThatIsALinkIsRefused) {
    test::TempDir dir, elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), dir / ".tarnwick");
    auto started = start_daemon(dir.path().string());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              "daemon metadata directory create failed: metadata directory .tarnwick is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace tarnwick::ipc
