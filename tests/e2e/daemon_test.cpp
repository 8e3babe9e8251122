// The engine executable in daemon mode, driven over its socket: start-up and its
// failures, stale and live artifacts, envelope round trips, the root check, the ways it
// stops (shutdown, signals, idle time-out) and clients that misbehave, which cost only
// their own connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_socket.hpp"
#include "ipc/handler.hpp"
#include "support/daemon_support.hpp"
#include "support/listing_history.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string version_line = envelope("v", R"({"command":"engine_version"})");
const std::string shutdown_line = envelope("s", R"({"command":"shutdown"})");
const std::string info_line = envelope("i", R"({"command":"engine_info"})");

std::string list_payload(const std::string& root) {
    return R"({"command":"checkpoint_list","root":)" + json_quote(root) + "}";
}

fs::path daemon_lock_path(const fs::path& root) { return root / ".tarnwick" / "engine.lock"; }

bool artifacts_gone(const fs::path& root) {
    return !fs::exists(fs::symlink_status(daemon_socket_path(root))) && !fs::exists(daemon_pid_path(root));
}

// A daemon for a fresh root, ready for clients.
struct Running {
    explicit Running(const std::map<std::string, std::string>& env = {}) : daemon(dir.path(), env) {
        EXPECT_TRUE(daemon.wait_ready());
    }
    fs::path root() const { return fs::canonical(dir.path()); }
    DaemonProcess::Exit stop() {
        DaemonClient(dir.path()).request(shutdown_line);
        auto exit = daemon.wait_exit();
        EXPECT_TRUE(exit.has_value());
        return exit.value_or(DaemonProcess::Exit{});
    }

    TempDir dir;
    DaemonProcess daemon;
};

// A misbehaving client must cost nothing but its own connection: after each probe another
// client is served, and the socket and pid file are still there with their owner-only modes.
void expect_still_serving(Running& d) {
    EXPECT_TRUE(d.daemon.running());
    struct stat sock {};
    ASSERT_EQ(::lstat(daemon_socket_path(d.dir.path()).c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(daemon_pid_path(d.dir.path())), std::to_string(d.daemon.pid()) + "\n");
    EXPECT_EQ(DaemonClient(d.dir.path()).request(version_line)["result"], "engine_version");
}

const std::string utf8_refusal = R"({"request_id":"","status":"error","code":"INVALID_DAEMON_JSON",)"
                                 R"("message":"daemon stream read failed: stream did not contain valid UTF-8"})";

TEST(Daemon, StartsWithOwnerOnlyArtifactsAndShutdownRemovesThem) {
    Running d;
    struct stat sock {};
    ASSERT_EQ(::lstat(daemon_socket_path(d.dir.path()).c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 07777, 0600u);
    struct stat pid {};
    ASSERT_EQ(::lstat(daemon_pid_path(d.dir.path()).c_str(), &pid), 0);
    EXPECT_EQ(pid.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(daemon_pid_path(d.dir.path())), std::to_string(d.daemon.pid()) + "\n");

    DaemonClient client(d.dir.path());
    client.send(shutdown_line + "\n");
    EXPECT_EQ(client.read_line(), R"({"request_id":"s","status":"ok","result":"shutdown","payload":null})");
    EXPECT_TRUE(client.at_eof());
    const auto exit = d.daemon.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(exit->out, "");
    EXPECT_EQ(exit->err, "");
    EXPECT_TRUE(artifacts_gone(d.dir.path()));
}

TEST(Daemon, SocketIsNeverCreatedWithLooserPermissions) {
    // A permissive umask must not leak into the socket's mode, even for an instant: the
    // mode is checked as soon as the file shows up.
    TempDir dir;
    const mode_t previous = ::umask(0);
    DaemonProcess daemon(dir.path());
    ::umask(previous);
    const auto deadline = Clock::now() + 5s;
    struct stat st {};
    while (::lstat(daemon_socket_path(dir.path()).c_str(), &st) != 0 && Clock::now() < deadline) {}
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    ASSERT_TRUE(daemon.wait_ready());
}

TEST(Daemon, EnvelopesAreAnsweredInOrder) {
    Running d;
    const std::string root = d.root().string();
    const fs::path other = d.dir / "other";
    fs::create_directory(other);
    fs::create_directory_symlink(d.root(), d.dir / "link");

    DaemonClient client(d.dir.path());
    const json version = client.request(version_line);
    EXPECT_EQ(version["request_id"], "v");
    EXPECT_EQ(version["status"], "ok");
    EXPECT_EQ(version["result"], "engine_version");
    EXPECT_EQ(version["payload"]["status"], "ok");
    EXPECT_EQ(version["payload"]["result"], "engine_version");
    EXPECT_EQ(version["payload"]["message"], "2.2.17");
    EXPECT_EQ(version["payload"].size(), 16u);

    const json info = client.request(info_line);
    EXPECT_EQ(info["result"], "handled");
    EXPECT_EQ(info["payload"]["result"], "engine_info");

    // The same directory however it is spelled reaches the dispatcher.
    for (const std::string& spelling :
         {root, root + "/", root + "//", root + "/./", (d.dir / "link").string(), (d.dir / "link/").string()}) {
        const json r = client.request(envelope("l", list_payload(spelling)));
        EXPECT_EQ(r["status"], "ok") << spelling << " " << r;
        EXPECT_EQ(r["result"], "handled") << spelling;
        EXPECT_EQ(r["request_id"], "l");
    }

    const std::string missing = (d.dir / "missing").string();
    struct Refused {
        std::string root, message;
    };
    const Refused refused[] = {
        {other.string(),
         "daemon root mismatch: daemon_root=" + root + ", request_root=" + fs::canonical(other).string()},
        {missing, "daemon root mismatch: daemon_root=" + root + ", request_root=" + missing},
        {root + "/..",
         "daemon root mismatch: daemon_root=" + root + ", request_root=" + d.root().parent_path().string()},
    };
    for (const auto& c : refused) {
        const json r = client.request(envelope("m", list_payload(c.root)));
        EXPECT_EQ(
            r,
            json({{"request_id", "m"}, {"status", "error"}, {"code", "DAEMON_ROOT_MISMATCH"}, {"message", c.message}}));
    }

    const char* invalid[] = {
        R"({"request_id":"o","payload":{"command":"meaningful_overlap","request_tokens":[],"candidate_tokens":[]}})",
        "   ",
        R"({"request_id":"t","payload":{"command":"engine_info"}} x)",
        R"({"payload":{"command":"shutdown"}})",
    };
    for (const char* line : invalid) {
        const json r = client.request(line);
        EXPECT_EQ(r["request_id"], "") << line;
        EXPECT_EQ(r["status"], "error") << line;
        EXPECT_EQ(r["code"], "INVALID_DAEMON_JSON") << line;
        EXPECT_NE(r["message"].get<std::string>().find(" at line 1 column "), std::string::npos) << line;
    }
    EXPECT_EQ(d.stop().code, 0);
}

TEST(Daemon, BlankLinesGetNoAnswerAndTheLastLineMayEndTheStream) {
    Running d;
    DaemonClient client(d.dir.path());
    client.send("\n\r\n\r\r\n" + envelope("a", R"({"command":"engine_version"})") + "\r\n" +
                envelope("b", R"({"command":"engine_info"})") + "\n\n" +
                envelope("c", R"({"command":"engine_version"})"));
    client.close_write();
    std::vector<std::string> ids;
    while (auto line = client.read_line()) ids.push_back(json::parse(*line)["request_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

    // The connection ended; the daemon goes on serving.
    EXPECT_TRUE(d.daemon.running());
    EXPECT_EQ(DaemonClient(d.dir.path()).request(version_line)["result"], "engine_version");
    EXPECT_EQ(d.stop().code, 0);
}

TEST(Daemon, LongLinesAreReadWhole) {
    Running d;
    DaemonClient client(d.dir.path());
    const std::string padding(4 * 1024 * 1024, 'x');
    const json r =
        client.request(R"({"request_id":"big","payload":{"command":"engine_info","padding":")" + padding + R"("}})");
    EXPECT_EQ(r["request_id"], "big");
    EXPECT_EQ(r["payload"]["result"], "engine_info");
    EXPECT_EQ(d.stop().code, 0);
}

TEST(Daemon, IdleTimeOutStopsTheDaemonAndRemovesItsArtifacts) {
    TempDir dir;
    const auto started = Clock::now();
    DaemonProcess daemon(dir.path(), {{"TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS", "0.5"}});
    const auto exit = daemon.wait_exit(60s);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(exit->err, "");
    EXPECT_GE(took, 500ms);
    // Far below the default of 300 s: the configured time-out stopped it. How far above
    // 0.5 s depends on how busy the machine is.
    EXPECT_LT(took, 60s);
    EXPECT_TRUE(artifacts_gone(dir.path()));
}

TEST(Daemon, UnusableOrHugeIdleTimeOutsKeepItServing) {
    for (const char* value : {"1e300", "18446744073709551616", "abc", "0", "-1", " 0.1", "inf"}) {
        Running d(std::map<std::string, std::string>{{"TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS", value}});
        // Time passing is the point: a value misread as a tiny time-out would have stopped
        // it by now.
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(d.daemon.running()) << value;
        EXPECT_EQ(DaemonClient(d.dir.path()).request(version_line)["result"], "engine_version") << value;
        EXPECT_EQ(d.stop().code, 0) << value;
    }
}

TEST(Daemon, IdleClockWaitsWhileAConnectionIsOpen) {
    Running d(std::map<std::string, std::string>{{"TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS", "0.3"}});
    {
        DaemonClient client(d.dir.path());
        // Idle time passing is the point: more than the time-out, with a client connected.
        std::this_thread::sleep_for(800ms);
        EXPECT_TRUE(d.daemon.running());
        EXPECT_EQ(client.request(version_line)["result"], "engine_version");
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(d.daemon.running());
    }
    const auto closed = Clock::now();
    const auto exit = d.daemon.wait_exit(60s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_GE(Clock::now() - closed, 250ms);
    EXPECT_TRUE(artifacts_gone(d.dir.path()));
}

TEST(Daemon, StopSignalsStopItLikeShutdown) {
    for (const int signo : {SIGTERM, SIGINT}) {
        Running d;
        // An idle connection must not delay the stop.
        DaemonClient client(d.dir.path());
        EXPECT_EQ(client.request(version_line)["result"], "engine_version");
        d.daemon.signal(signo);
        const auto exit = d.daemon.wait_exit();
        ASSERT_TRUE(exit) << signo;
        EXPECT_EQ(exit->code, 0) << signo;
        EXPECT_EQ(exit->err, "") << signo;
        EXPECT_TRUE(artifacts_gone(d.dir.path())) << signo;
        EXPECT_TRUE(client.at_eof());
    }
}

TEST(Daemon, StaleArtifactsAreReplaced) {
    enum class Stale { closed_socket, plain_file, pid_only };
    for (const Stale kind : {Stale::closed_socket, Stale::plain_file, Stale::pid_only}) {
        TempDir dir;
        const fs::path sock = daemon_socket_path(dir.path());
        write_file(daemon_pid_path(dir.path()), "999999\n");
        if (kind == Stale::closed_socket) {
            // A socket file whose daemon died without cleaning up: nobody listens on it.
            auto address = base::unix_address(sock);
            ASSERT_TRUE(address);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
            ::close(fd);
        } else if (kind == Stale::plain_file) {
            write_file(sock, "");
        }
        DaemonProcess daemon(dir.path());
        ASSERT_TRUE(daemon.wait_ready()) << static_cast<int>(kind);
        EXPECT_EQ(read_file(daemon_pid_path(dir.path())), std::to_string(daemon.pid()) + "\n");
        EXPECT_EQ(DaemonClient(dir.path()).request(version_line)["result"], "engine_version");
    }
}

TEST(Daemon, SecondDaemonForTheSameRootIsRefused) {
    Running d;
    const std::string pid_before = read_file(daemon_pid_path(d.dir.path()));
    // Reached through another spelling of the same root.
    const auto second = run_engine("", {"--daemon", "--root", d.dir.path().string() + "/."});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "daemon already running for this root: " + (d.root() / ".tarnwick" / "engine.sock").string() + "\n");
    EXPECT_EQ(read_file(daemon_pid_path(d.dir.path())), pid_before);
    EXPECT_EQ(DaemonClient(d.dir.path()).request(version_line)["result"], "engine_version");
    EXPECT_EQ(d.stop().code, 0);
}

TEST(Daemon, TheLockRefusesASecondDaemonWhateverBecameOfTheSocket) {
    Running d;
    const fs::path metadata = d.dir / ".tarnwick";
    struct stat lock {};
    ASSERT_EQ(::lstat(daemon_lock_path(d.dir.path()).c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    const std::string pid_before = read_file(daemon_pid_path(d.dir.path()));

    // Held still, the daemon cannot put its socket file back before the second one starts:
    // nothing but the lock stands in the second one's way.
    DirectoryWatch watch(metadata);
    d.daemon.signal(SIGSTOP);
    fs::remove(daemon_socket_path(d.dir.path()));
    DaemonProcess second(d.dir.path());
    const auto refused = second.wait_exit(10s);
    d.daemon.signal(SIGCONT);
    ASSERT_TRUE(refused) << "a second daemon started";
    EXPECT_EQ(refused->code, 1);
    EXPECT_EQ(refused->err,
              "daemon already running for this root: " + (d.root() / ".tarnwick" / "engine.sock").string() + "\n");
    EXPECT_EQ(read_file(daemon_pid_path(d.dir.path())), pid_before);

    // The first daemon puts its socket file back and goes on serving.
    ASSERT_TRUE(watch.wait_made("engine.sock", 10s));
    ASSERT_TRUE(d.daemon.wait_ready());
    expect_still_serving(d);
    EXPECT_EQ(d.stop().code, 0);
    EXPECT_TRUE(artifacts_gone(d.dir.path()));
    // The lock file stays; the lock itself went with the daemon.
    EXPECT_TRUE(fs::exists(daemon_lock_path(d.dir.path())));
    DaemonProcess next(d.dir.path());
    EXPECT_TRUE(next.wait_ready());
}

// Whatever takes the daemon's place on disk while it is held still, it must not end up
// as a second daemon serving beside another one: it stops, and leaves the other's files.
TEST(Daemon, ADaemonWhoseSocketOrLockWasTakenOverStops) {
    struct Case {
        const char* what;
        bool lock_removed;    // the lock file removed too, so a new daemon can start
        bool foreign_file;    // a plain file put where the socket was
        std::string message;  // the held daemon's stop message, after the root
    };
    const Case cases[] = {
        {"socket path taken by a plain file", false, true, "daemon socket lost: <root>/.tarnwick/engine.sock"},
        {"socket and lock taken by a new daemon", true, false, "daemon lock lost: <root>/.tarnwick/engine.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running d;
        const fs::path sock = daemon_socket_path(d.dir.path());
        d.daemon.signal(SIGSTOP);
        fs::remove(sock);
        if (c.lock_removed) fs::remove(daemon_lock_path(d.dir.path()));
        if (c.foreign_file) write_file(sock, "someone else's");
        std::optional<DaemonProcess> newer;
        if (c.lock_removed) {
            newer.emplace(d.dir.path());
            ASSERT_TRUE(newer->wait_ready());
        }
        d.daemon.signal(SIGCONT);
        const auto exit = d.daemon.wait_exit(10s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 1);
        std::string message = c.message;
        message.replace(message.find("<root>"), 6, d.root().string());
        EXPECT_EQ(exit->err, message + "\n");
        if (c.foreign_file) {
            EXPECT_EQ(read_file(sock), "someone else's");
            EXPECT_FALSE(fs::exists(daemon_pid_path(d.dir.path())));
        } else {
            EXPECT_EQ(read_file(daemon_pid_path(d.dir.path())), std::to_string(newer->pid()) + "\n");
            EXPECT_EQ(DaemonClient(d.dir.path()).request(version_line)["result"], "engine_version");
        }
    }
}

TEST(Daemon, StartUpFailuresExitWithStatusOneAndTheMessage) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directories(dir / "blocked" / ".tarnwick" / "engine.sock" / "inside");
    struct Case {
        fs::path root;
        std::string message;
    };
    const Case cases[] = {
        {dir / "missing", "daemon root is invalid: No such file or directory (os error 2)"},
        {dir / "file", "daemon metadata directory create failed: Not a directory (os error 20)"},
        {dir / "blocked", "stale daemon socket remove failed: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const auto run = run_engine("", {"--daemon", "--root", c.root.string()});
        EXPECT_EQ(run.exit_code, 1) << c.root;
        EXPECT_EQ(run.out, "") << c.root;
        EXPECT_EQ(run.err, c.message + "\n") << c.root;
    }
}

TEST(Daemon, StalledClientsDoNotHoldUpOthers) {
    Running d;
    // One client stops in the middle of a line, another never reads its answers.
    DaemonClient half(d.dir.path());
    half.send(R"({"request_id":"half","payload":)");

    DaemonClient flood(d.dir.path());
    constexpr int requests = 20000;
    std::string pending;
    for (int i = 0; i < requests; ++i) pending += envelope(std::to_string(i), R"({"command":"engine_info"})") + "\n";
    std::size_t sent = 0;
    for (;;) {
        const ssize_t n = ::send(flood.fd(), pending.data() + sent, pending.size() - sent, MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ASSERT_LT(sent, pending.size()) << "the daemon should have stopped reading the flood";

    DaemonClient other(d.dir.path());
    EXPECT_EQ(other.request(version_line)["result"], "engine_version");

    // Nothing of the flood was lost or reordered while it waited.
    int next = 0;
    while (next < requests) {
        pollfd p{flood.fd(), POLLIN, 0};
        if (sent < pending.size()) p.events |= POLLOUT;
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        if ((p.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(flood.fd(), pending.data() + sent, pending.size() - sent, MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if ((p.revents & POLLIN) != 0) {
            auto line = flood.read_line(0ms);
            while (line) {
                ASSERT_EQ(json::parse(*line)["request_id"], std::to_string(next));
                ++next;
                line = flood.read_line(0ms);
            }
        }
    }
    // The half-sent line was kept, and is answered once it is complete.
    half.send(R"({"command":"engine_version"}})"
              "\n");
    const json late = json::parse(half.read_line().value_or("null"));
    EXPECT_EQ(late["request_id"], "half");
    EXPECT_EQ(late["result"], "engine_version");
    expect_still_serving(d);
    EXPECT_EQ(d.stop().code, 0);
}

TEST(Daemon, ClientsThatStopReadingLongListingsHoldUpNoOne) {
    TempDir dir;
    seed_listing_history(dir.path(), 100, 500);
    const std::string root = fs::canonical(dir.path()).string();
    auto whole = ipc::encode_response(ipc::handle(ipc::CheckpointList{root}));
    ASSERT_TRUE(whole);
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready());

    // Three clients ask for the long listing and read none of it.
    std::vector<std::unique_ptr<DaemonClient>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_unique<DaemonClient>(dir.path()));
        stalled.back()->send(envelope("s" + std::to_string(i), list_payload(root)) + "\n");
    }
    for (auto& client : stalled) ASSERT_TRUE(client->answer_waiting(30s));

    // A client that reads gets its answers, the same long listing included, while they
    // are still connected: answered before any of them was given up on, not after. The
    // bound on each read is only there so that a failure cannot hang the test.
    DaemonClient reader(dir.path());
    reader.send(version_line + "\n" + envelope("l", list_payload(root)) + "\n");
    const auto version = reader.read_line(60s);
    ASSERT_TRUE(version);
    EXPECT_EQ(json::parse(*version)["result"], "engine_version");
    const auto listing = reader.read_line(60s);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(*listing == R"({"request_id":"l","status":"ok","result":"handled","payload":)" + *whole + "}");
    for (auto& client : stalled) EXPECT_FALSE(client->hung_up(0ms));
    EXPECT_TRUE(daemon.running());
}

TEST(Daemon, AFailingConnectionEndsOnlyThatConnection) {
    Running d;
    struct Probe {
        const char* name;
        std::function<void()> act;
    };
    const Probe probes[] = {
        {"gone before its answer",
         [&] {
             // Held still so the client is gone before the daemon can answer; the listing's
             // answer is written in pieces, every other answer in one.
             for (const std::string& line : {envelope("l", list_payload(d.root().string())), info_line}) {
                 DaemonClient client(d.dir.path());
                 d.daemon.signal(SIGSTOP);
                 client.send(line + "\n");
                 client.close();
                 d.daemon.signal(SIGCONT);
                 expect_still_serving(d);
             }
         }},
        {"sends a line that is not UTF-8",
         [&] {
             DaemonClient client(d.dir.path());
             client.send(version_line + "\n{\"request_id\":\"\xff\"}\n" + version_line + "\n");
             EXPECT_EQ(json::parse(client.read_line().value_or("null"))["request_id"], "v");
             // Answered with the reason, then the connection ends: later lines are not read.
             EXPECT_EQ(client.read_line(), utf8_refusal);
             EXPECT_TRUE(client.at_eof());
         }},
        {"sends a line that is not UTF-8 and closes at once",
         [&] {
             DaemonClient client(d.dir.path());
             client.send("\xc3\x28\n");
             client.close();
         }},
        {"half-sends a line and disconnects",
         [&] {
             DaemonClient client(d.dir.path());
             client.send(R"({"request_id":"half","payload":{"command":"checkpoint_list","ro)");
             client.close();
         }},
        {"half-sends a line and stops sending",
         [&] {
             DaemonClient client(d.dir.path());
             client.send(R"({"request_id":"half","payl)");
             expect_still_serving(d);
         }},
        {"names a root cut short by a NUL",
         [&] {
             DaemonClient client(d.dir.path());
             const json r =
                 client.request(envelope("n", R"({"command":"checkpoint_prune","keep_latest":0,"root":)" +
                                                  json_quote(d.root().string() + std::string("\0", 1)) + "}"));
             EXPECT_EQ(r["code"], "INVALID_DAEMON_JSON") << r;
             EXPECT_NE(r["message"].get<std::string>().find("expected a non-empty path without NUL bytes"),
                       std::string::npos);
         }},
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.name);
        probe.act();
        expect_still_serving(d);
    }
    EXPECT_EQ(d.stop().code, 0);
}

TEST(Daemon, ALineOverTheLimitIsRefusedWithoutBeingKept) {
    Running d;
    DaemonClient client(d.dir.path());
    // Four times the limit in one line, sent while the answer is read.
    constexpr std::size_t limit = std::size_t{64} << 20;
    std::thread writer([fd = client.fd()] {
        const std::string chunk(1 << 20, 'x');
        const std::string start = R"({"request_id":"big","payload":{"command":"engine_info","padding":")";
        if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
        for (std::size_t sent = 0; sent < 4 * limit; sent += chunk.size()) {
            std::string_view rest = chunk;
            while (!rest.empty()) {
                const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::shutdown(fd, SHUT_WR);
    });
    const auto answer = client.read_line(60s);
    writer.join();
    EXPECT_EQ(answer, R"({"request_id":"","status":"error","code":"INVALID_DAEMON_JSON",)"
                      R"("message":"daemon stream read failed: request line is longer than 67108864 bytes"})");
    EXPECT_TRUE(client.at_eof());

    // What was read past the limit was thrown away, not kept: the daemon's memory never
    // held the line twice over, let alone four times. (Under AddressSanitizer freed memory
    // is held back on purpose, so the peak says nothing there.)
#if !defined(__SANITIZE_ADDRESS__)
    const std::string status = read_file("/proc/" + std::to_string(d.daemon.pid()) + "/status");
    const auto at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const std::size_t peak_kib = std::stoul(status.substr(at + 6));
    EXPECT_LT(peak_kib * 1024, 3 * limit) << status.substr(at, 30);
#endif
    expect_still_serving(d);
    EXPECT_EQ(d.stop().code, 0);
}

// Out of descriptors, the daemon leaves new clients waiting in the listen queue and takes
// them as others leave, instead of stopping.
TEST(Daemon, RunningOutOfDescriptorsMakesClientsWaitNotFail) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory) and abort the
    // process when none is left, which says nothing about the daemon.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    TempDir dir;
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    const rlimit few{24, previous.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    DaemonProcess daemon(dir.path());  // the limit is inherited
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
    ASSERT_TRUE(daemon.wait_ready());

    std::vector<std::unique_ptr<DaemonClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<DaemonClient>(dir.path()));
        clients.back()->send(envelope(std::to_string(i), R"({"command":"engine_version"})") + "\n");
    }
    for (int i = 0; i < 40; ++i) {
        const json r = json::parse(clients[i]->read_line(30s).value_or("null"));
        EXPECT_EQ(r["request_id"], std::to_string(i));
        clients[i]->close();
    }
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(DaemonClient(dir.path()).request(version_line)["result"], "engine_version");
    DaemonClient(dir.path()).request(shutdown_line);
    const auto exit = daemon.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(exit->err, "");
}

TEST(Daemon, FiftyClientsAtOnceAreAllServed) {
    Running d;
    const std::string root = d.root().string();
    std::vector<std::unique_ptr<DaemonClient>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<DaemonClient>(d.dir.path()));
    for (int i = 0; i < 50; ++i) {
        clients[i]->send(envelope("l" + std::to_string(i), list_payload(root)) + "\n" +
                         envelope("v" + std::to_string(i), R"({"command":"engine_version"})") + "\n");
    }
    for (int i = 0; i < 50; ++i) {
        const json listed = json::parse(clients[i]->read_line(30s).value_or("null"));
        EXPECT_EQ(listed["request_id"], "l" + std::to_string(i));
        EXPECT_EQ(listed["payload"]["result"], "listed") << listed;
        const json version = json::parse(clients[i]->read_line(30s).value_or("null"));
        EXPECT_EQ(version["request_id"], "v" + std::to_string(i));
    }
    // Half of them leave without a word, the others with a request they never read.
    for (int i = 0; i < 50; ++i) {
        if (i % 2 == 1) clients[i]->send(envelope("x", list_payload(root)) + "\n");
        clients[i]->close();
    }
    expect_still_serving(d);
    EXPECT_EQ(d.stop().code, 0);
}

}  // namespace
}  // namespace tarnwick::test
