// Reads and writes that never wait: nothing ready is an answer of its own, distinct from
// the end of the stream and from a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "base/fs.hpp"
#include "base/unix_socket.hpp"

namespace tarnwick::base {
namespace {

// read_ready has three outcomes. An empty pipe gives nullopt inside a success, ready bytes give
// their count, and after the writer closes a count of 0 marks the end. A bad descriptor is an
// error.
TEST(ReadyIo, APipeGivesNothingThenItsBytesThenItsEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    UniqueFd reader(ends[0]), writer(ends[1]);
    char buffer[8];
    auto empty = read_ready(reader.get(), buffer, sizeof buffer);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, std::nullopt);
    ASSERT_TRUE(write_full(writer.get(), "ab"));
    auto two = read_ready(reader.get(), buffer, sizeof buffer);
    ASSERT_TRUE(two.has_value()) << two.error();
    EXPECT_EQ(*two, std::optional<std::size_t>(2));
    ::close(writer.release());
    auto end = read_ready(reader.get(), buffer, sizeof buffer);
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_EQ(*end, std::optional<std::size_t>(0));
    EXPECT_EQ(read_ready(-1, buffer, sizeof buffer).error(), "Bad file descriptor (os error 9)");
}

// Uses a connected stream socket pair opened without O_NONBLOCK, so that returning without waiting
// has to come from the calls themselves.
TEST(ReadyIo, ASocketReceivesWithoutWaitingAndASendToAClosedPeerFailsWithoutASignal) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd near(ends[0]), far(ends[1]);
    char buffer[8];
    // A blocking descriptor: the call still returns at once.
    auto nothing = receive_ready(near.get(), buffer, sizeof buffer);
    ASSERT_TRUE(nothing.has_value()) << nothing.error();
    EXPECT_EQ(*nothing, std::nullopt);
    auto sent = send_ready(far.get(), "xyz");
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, std::optional<std::size_t>(3));
    auto got = receive_ready(near.get(), buffer, sizeof buffer);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, std::optional<std::size_t>(3));
    ::close(far.release());
    // Once the peer is closed, the send fails with EPIPE as an error value, and the test process
    // is not ended by a signal.
    EXPECT_EQ(send_ready(near.get(), "x").error(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace tarnwick::base
