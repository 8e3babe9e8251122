// Writes one answer into a daemon client's connection. A line handed over in one piece is
// queued whole and leaves while the daemon goes on serving, as every answer does. The
// listing's line comes in many pieces and may be far larger than anything the daemon
// should hold, so before this sink takes a piece while a window's worth is still queued,
// it waits for the client to read (poll(), never a busy loop). The daemon serves one
// request at a time, so that wait is bounded: a client that has not made room within
// `stall_limit`, or a stop signal that arrives while the sink waits, fails the answer,
// and the daemon then closes that connection alone. Memory per connection stays below
// one window plus one piece.
#pragma once

#include <chrono>
#include <cstddef>

#include "ipc/daemon_connection.hpp"
#include "ipc/response_sink.hpp"

namespace tarnwick::ipc {

inline constexpr std::size_t kAnswerWindowBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kAnswerStallLimit{10000};

class DaemonAnswerSink final : public ResponseSink {
public:
    // `stop_fd` becomes readable when the daemon is asked to stop.
    DaemonAnswerSink(DaemonConnection& connection, int stop_fd,
                     std::chrono::milliseconds stall_limit = kAnswerStallLimit,
                     std::size_t window_bytes = kAnswerWindowBytes)
        : connection_(connection), stop_fd_(stop_fd), stall_limit_(stall_limit), window_bytes_(window_bytes) {}

    // Failure: the OS error of the connection, or why the client was given up on.
    Status write(std::string_view bytes) override;

private:
    Status wait_for_room();

    DaemonConnection& connection_;
    const int stop_fd_;
    const std::chrono::milliseconds stall_limit_;
    const std::size_t window_bytes_;
};

}  // namespace tarnwick::ipc
