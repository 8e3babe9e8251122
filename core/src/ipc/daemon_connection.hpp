// One client connection of the daemon, driven by the serving loop without ever blocking:
// bytes come in one line at a time and answers go out in request order. A connection
// reads only while it has no whole line waiting and no answer still unsent, so it holds
// at most one unfinished line, less than one read of bytes beyond it, and one answer.
// A client that stops reading therefore stops being served, and no one else notices.
// (An answer written in pieces is held to a bounded queue by its sink, daemon_answer_sink.hpp.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tarnwick::ipc {

class DaemonConnection {
public:
    // `fd` is a connected stream socket in non-blocking mode.
    explicit DaemonConnection(base::UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    // The poll events this connection waits for; none while it can go on by itself.
    short wanted_events() const;
    // A request is ready to answer now.
    bool has_line() const { return out_pos_ == out_.size() && (line_end_ != npos || (eof_ && in_pos_ < in_.size())); }
    // End of stream reached, every line taken and every answer sent.
    bool finished() const { return eof_ && in_pos_ == in_.size() && out_pos_ == out_.size(); }
    bool sending() const { return out_pos_ < out_.size(); }
    // Answer bytes queued and not yet taken by the socket.
    std::size_t queued() const { return out_.size() - out_pos_; }

    // One read of at most 8192 bytes; end of stream is remembered. Fails with the OS error.
    Status receive();
    // The next line with its terminator, if it has one (the last may end with the stream).
    std::string take_line();
    // Sends `answer` after anything still queued, as far as the socket takes it now.
    Status send(std::string answer);
    // Sends what is queued, as far as the socket takes it now.
    Status flush();

private:
    static constexpr std::size_t npos = std::string::npos;
    void find_line_end();

    base::UniqueFd fd_;
    std::string in_;
    std::size_t in_pos_ = 0;    // start of the bytes not yet taken
    std::size_t scanned_ = 0;   // bytes before this hold no line feed of the current line
    std::size_t line_end_ = npos;
    bool eof_ = false;
    std::string out_;
    std::size_t out_pos_ = 0;
};

}  // namespace tarnwick::ipc
