// A daemon connection sending an answer produced piece by piece, over a real socket pair:
// a reader that keeps up gets every byte in order while the queue stays within one window
// and one piece; one that does not read stops the production with the queue so bounded,
// and is reported stalled only once the stall limit has passed without it taking
// anything; a failing source or a vanished peer cuts the answer off. Nothing here waits
// for the reader: the test drives the connection the way the serving loop does.
#include "ipc/daemon_connection.hpp"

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

constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kPiece = 50000;

struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = base::UniqueFd(fds[0]);
        peer = fds[1];
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }

    base::UniqueFd ours;
    int peer = -1;
};

std::string piece(int i) { return std::string(kPiece, static_cast<char>('a' + i % 26)); }

// `pieces` pieces, then done; fails instead of giving piece number `fail_at` if set.
class Pieces final : public AnswerSource {
public:
    Pieces(int* given, int pieces, int fail_at = -1) : given_(given), pieces_(pieces), fail_at_(fail_at) {}
    bool done() const override { return *given_ == pieces_; }
    Result<std::string> next() override {
        if (*given_ == fail_at_) return fail("listing failed part-way");
        return piece((*given_)++);
    }

private:
    int* given_;
    int pieces_;
    int fail_at_;
};

// One round of the serving loop for this connection: wait for what it wants (if it wants
// anything), then pump.
Status serve_round(DaemonConnection& connection, int timeout_ms) {
    const short events = connection.wanted_events();
    if (events != 0) {
        pollfd p{connection.fd(), events, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return fail("no room was made");
    }
    return connection.pump();
}

TEST(DaemonConnection, AReaderThatKeepsUpGetsEveryPieceInOrder) {
    Pair pair;
    DaemonConnection connection(std::move(pair.ours), kWindow, 60s);
    constexpr int pieces = 60;
    std::string expected = "start:";
    for (int i = 0; i < pieces; ++i) expected += piece(i);

    std::string received;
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
    int given = 0;
    ASSERT_TRUE(connection.send_streamed("start:", std::make_unique<Pieces>(&given, pieces)));
    EXPECT_TRUE(connection.sending());
    EXPECT_FALSE(connection.has_line());
    while (connection.sending()) {
        ASSERT_TRUE(serve_round(connection, 5000));
        EXPECT_LT(connection.queued(), kWindow + kPiece);
    }
    reader.join();
    EXPECT_EQ(given, pieces);
    EXPECT_FALSE(connection.producing());
    EXPECT_TRUE(received == expected);
}

TEST(DaemonConnection, AReaderThatDoesNotReadStopsTheAnswerWithABoundedQueue) {
    Pair pair;
    DaemonConnection connection(std::move(pair.ours), kWindow, 60s);
    int given = 0;
    ASSERT_TRUE(connection.send_streamed("", std::make_unique<Pieces>(&given, 10000)));
    // The serving loop pumps while the connection wants nothing; that ends by itself once
    // the socket is full and a window is queued.
    int rounds = 0;
    while (connection.wanted_events() == 0) {
        ASSERT_TRUE(connection.pump());
        ASSERT_LT(++rounds, 1000) << "production never stopped";
    }
    EXPECT_EQ(connection.wanted_events(), POLLOUT);
    EXPECT_GE(connection.queued(), kWindow);
    EXPECT_LT(connection.queued(), kWindow + kPiece);
    EXPECT_LT(given, 100);
    // A round without room made produces nothing more.
    const int before = given;
    EXPECT_FALSE(serve_round(connection, 0));
    EXPECT_EQ(given, before);

    // Stalled only once the limit has passed since the client last took anything.
    const auto deadline = connection.stall_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_FALSE(connection.stalled(Clock::now()));
    EXPECT_TRUE(connection.stalled(*deadline));
    EXPECT_LE(*deadline, Clock::now() + 60s);

    // Reading makes room: the production goes on, and the stall clock starts again.
    char buffer[65536];
    ASSERT_GT(::recv(pair.peer, buffer, sizeof buffer, 0), 0);
    ASSERT_TRUE(connection.pump());
    EXPECT_GE(connection.stall_deadline().value_or(Clock::time_point{}), *deadline);
}

TEST(DaemonConnection, AFailingSourceOrAVanishedPeerCutsTheAnswerOff) {
    {
        Pair pair;
        DaemonConnection connection(std::move(pair.ours), kWindow, 60s);
        int given = 0;
        ASSERT_TRUE(connection.send_streamed("", std::make_unique<Pieces>(&given, 10, 0)));
        const auto pumped = connection.pump();
        ASSERT_FALSE(pumped);
        EXPECT_EQ(pumped.error(), "listing failed part-way");
        EXPECT_FALSE(connection.producing());
    }
    {
        Pair pair;
        DaemonConnection connection(std::move(pair.ours), kWindow, 60s);
        ::close(pair.peer);
        pair.peer = -1;
        int given = 0;
        Status sent = connection.send_streamed("start", std::make_unique<Pieces>(&given, 10));
        if (sent) sent = connection.pump();
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().find("(os error 32)"), std::string::npos) << sent.error();
        connection.abandon();
        EXPECT_TRUE(connection.finished());
        EXPECT_FALSE(connection.sending());
        EXPECT_FALSE(connection.stall_deadline());
    }
}

}  // namespace
}  // namespace tarnwick::ipc
