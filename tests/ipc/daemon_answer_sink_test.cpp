// The daemon's sink for answers written in pieces, over a real socket pair: a reader
// that keeps up gets every byte in order, one that does not read is given up on after
// the stall limit with a bounded queue, and a stop request ends the wait at once.
#include "ipc/daemon_answer_sink.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarnwick::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A non-blocking Unix socket pair. Our end goes to the connection through UniqueFd, and the peer
// end stays a raw descriptor that the destructor closes.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = base::UniqueFd(fds[0]);
        peer = fds[1];
    }
    ~Pair() { ::close(peer); }

    base::UniqueFd ours;
    int peer = -1;
};

// 50,000 bytes of one letter, cycling through a to z, so pieces sent out of order would show up.
std::string piece(int i) { return std::string(50000, static_cast<char>('a' + i % 26)); }

TEST(DaemonAnswerSink, AReaderThatKeepsUpGetsEveryPieceInOrder) {
    Pair pair;
    DaemonConnection connection(std::move(pair.ours));
    constexpr int pieces = 60;
    std::string expected;
    for (int i = 0; i < pieces; ++i) expected += piece(i);

    std::string received;
    // Drains the peer until every expected byte has arrived, and stops early after 5 s without
    // data or on end of file or error.
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < expected.size()) {
            pollfd p{pair.peer, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // No stop descriptor, a 5 s stall limit and a 64 KiB queue bound.
    DaemonAnswerSink sink(connection, -1, 5000ms, 64 * 1024);
    for (int i = 0; i < pieces; ++i) {
        ASSERT_TRUE(sink.write(piece(i)));
        // The queue may exceed the bound by at most the one piece just written.
        EXPECT_LT(connection.queued(), 64u * 1024 + 50000);
    }
    // Once the last write is accepted, the remaining queue is flushed by hand whenever the socket
    // has room.
    while (connection.sending()) {
        pollfd p{connection.fd(), POLLOUT, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        ASSERT_TRUE(connection.flush());
    }
    reader.join();
    // EXPECT_TRUE is used instead of EXPECT_EQ, so a mismatch does not print both 3,000,000-byte
    // strings.
    EXPECT_TRUE(received == expected);
}

TEST(DaemonAnswerSink, AReaderThatDoesNotReadIsGivenUpOnWithABoundedQueue) {
    Pair pair;
    DaemonConnection connection(std::move(pair.ours));
    DaemonAnswerSink sink(connection, -1, 300ms, 64 * 1024);
    const auto start = Clock::now();
    Status written;
    int taken = 0;
    // The loop writes until the sink refuses. The taken cap turns a sink that never gives up into
    // a failure instead of an endless loop.
    while ((written = sink.write(piece(taken)))) {
        ++taken;
        ASSERT_LT(connection.queued(), 64u * 1024 + 50000);
        ASSERT_LT(taken, 10000) << "the sink never gave up";
    }
    const auto waited = Clock::now() - start;
    EXPECT_EQ(written.error(), "client did not read its answer for 300 ms");
    EXPECT_GE(waited, 300ms);
    // The wait takes at least the 300 ms limit and ends well before 3 s.
    EXPECT_LT(waited, 3s);
}

TEST(DaemonAnswerSink, AStopRequestEndsTheWaitAtOnce) {
    Pair pair;
    DaemonConnection connection(std::move(pair.ours));
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // The stop pipe is readable before the first write, so the sink's first wait ends at once with
    // "daemon stopping" instead of running to the 60 s limit.
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    DaemonAnswerSink sink(connection, stop[0], 60s, 64 * 1024);
    const auto start = Clock::now();
    Status written;
    for (int i = 0; (written = sink.write(piece(i))) && i < 10000; ++i) {
    }
    EXPECT_EQ(written.error(), "daemon stopping");
    EXPECT_LT(Clock::now() - start, 5s);
    ::close(stop[0]);
    ::close(stop[1]);
}

}  // namespace
}  // namespace tarnwick::ipc
