// One client connection of the daemon, driven by the serving loop without ever blocking:
// bytes come in one line at a time and answers go out in request order. A connection
// reads only while it has no whole line waiting and no answer still unsent, so it holds
// at most one unfinished line of at most `max_request_bytes` (the rest of a longer line
// is never kept), less than one read of bytes beyond it, and one answer. A client that
// stops reading therefore stops being served, and no one else notices.
//
// Whatever goes wrong on a connection ends that connection only, by one of two ways out:
//  - abandon(): the socket failed or the peer is gone (a read or write error, a broken
//    pipe). The descriptor is closed at once; nothing more is read or sent.
//  - close_after(answer): the client sent something that cannot be served (a line that is
//    not UTF-8, a line over the limit). The answer goes out, the sending side is shut
//    down, and whatever the client still sends is read and thrown away until it closes,
//    so that it finds the answer instead of a failed write.
// The loop drops the connection once finished().
//
// A long answer (the listing) is not queued whole: send_streamed() queues its start and
// keeps its source, and pump() pulls the next piece only while less than
// `window_bytes` is queued, so the queue never holds more than one window and one piece.
// Nothing here ever waits: a client that stops reading simply stops its answer from being
// produced. One that has taken nothing for `stall_limit` while its answer is still being
// produced is stalled(), and the loop abandons it, which also ends the answer's read of
// the catalogue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "ipc/protocol.hpp"
#include "ipc/response_sink.hpp"

namespace tarnwick::ipc {

inline constexpr std::size_t kAnswerWindowBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kAnswerStallLimit{10000};

class DaemonConnection {
public:
    using Clock = std::chrono::steady_clock;

    // `fd` is a connected stream socket in non-blocking mode.
    explicit DaemonConnection(base::UniqueFd fd, std::size_t window_bytes = kAnswerWindowBytes,
                              std::chrono::milliseconds stall_limit = kAnswerStallLimit)
        : fd_(std::move(fd)), window_bytes_(window_bytes), stall_limit_(stall_limit) {}

    int fd() const { return fd_.get(); }

    // The poll events this connection waits for; none while it can go on by itself.
    short wanted_events() const;
    // A request is ready to answer now.
    bool has_line() const { return open() && !sending() && (line_end_ != npos || (eof_ && in_pos_ < in_.size())); }
    // The line being read has grown past `max_request_bytes`; it must be refused.
    bool overlong() const { return open() && overlong_; }
    // Nothing more will happen on this connection: it was abandoned, or it reached the end
    // of its stream with every line taken and every answer sent.
    bool finished() const;
    // An answer is still going out: bytes are queued or more of it is to be produced.
    bool sending() const { return out_pos_ < out_.size() || source_ != nullptr; }
    bool producing() const { return source_ != nullptr; }
    bool closing() const { return closing_; }
    // Answer bytes queued and not yet taken by the socket.
    std::size_t queued() const { return out_.size() - out_pos_; }

    // One read of at most 8192 bytes; end of stream is remembered. While closing, what is
    // read is thrown away. Fails with the OS error.
    Status receive();
    // The next line with its terminator, if it has one (the last may end with the stream).
    std::string take_line();
    // Sends `answer` after anything still queued, as far as the socket takes it now.
    Status send(std::string answer);
    // Sends what is queued, as far as the socket takes it now; once a closing connection
    // has sent everything, its sending side is shut down.
    Status flush();
    // Sends `start` and then, as the client makes room, what `rest` produces.
    Status send_streamed(std::string start, std::unique_ptr<AnswerSource> rest);
    // Sends what is queued and, while less than a window is queued, adds one more piece of
    // the answer being produced and sends again. Fails with the OS error, or with the
    // source's failure; either way the answer is cut off and the caller abandons.
    Status pump();
    // When the answer being produced stalls if the client takes nothing before then.
    std::optional<Clock::time_point> stall_deadline() const;
    bool stalled(Clock::time_point now) const {
        const auto deadline = stall_deadline();
        return deadline && now >= *deadline;
    }

    void abandon();
    // Fails, and abandons the connection, only when the answer cannot even be started.
    Status close_after(std::string answer);

private:
    static constexpr std::size_t npos = std::string::npos;
    bool open() const { return !abandoned_ && !closing_; }
    void find_line_end();
    void check_length();

    base::UniqueFd fd_;
    std::string in_;
    std::size_t in_pos_ = 0;   // start of the bytes not yet taken
    std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
    std::size_t line_end_ = npos;
    bool eof_ = false;
    bool overlong_ = false;
    bool closing_ = false;
    bool write_shut_ = false;
    bool abandoned_ = false;
    std::string out_;
    std::size_t out_pos_ = 0;
    const std::size_t window_bytes_;
    const std::chrono::milliseconds stall_limit_;
    std::unique_ptr<AnswerSource> source_;
    Clock::time_point taken_at_{};  // when the client last took bytes of the answer
};

}  // namespace tarnwick::ipc
