#include "ipc/daemon_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/unix_socket.hpp"

namespace tarnwick::ipc {
namespace {

constexpr std::size_t read_size = 8192;
// Buffers that grew for one huge line or answer give their memory back afterwards.
constexpr std::size_t keep_capacity = 1 << 20;

void release_if_large(std::string& buffer) {
    if (buffer.capacity() > keep_capacity && buffer.size() < keep_capacity / 2) buffer.shrink_to_fit();
}

}  // namespace

short DaemonConnection::wanted_events() const {
    if (abandoned_) return 0;
    if (closing_) return static_cast<short>((sending() ? POLLOUT : 0) | (eof_ ? 0 : POLLIN));
    // Room for another piece of the answer being produced: that can happen now.
    if (source_ && queued() < window_bytes_) return 0;
    if (sending()) return POLLOUT;
    if (has_line() || overlong_ || eof_) return 0;
    return POLLIN;
}

bool DaemonConnection::finished() const {
    if (abandoned_) return true;
    if (closing_) return eof_ && !sending();
    return eof_ && in_pos_ == in_.size() && !sending();
}

Status DaemonConnection::receive() {
    if (abandoned_ || eof_) return {};
    if (closing_) {
        char discard[read_size];
        auto n = base::receive_ready(fd_.get(), discard, sizeof discard);
        if (!n) return fail(n.error());
        if (*n == 0) eof_ = true;
        return {};
    }
    const std::size_t old_size = in_.size();
    in_.resize(old_size + read_size);
    auto n = base::receive_ready(fd_.get(), in_.data() + old_size, read_size);
    in_.resize(old_size + (n ? n->value_or(0) : 0));
    if (!n) return fail(n.error());
    if (!*n) return {};
    if (**n == 0) {
        eof_ = true;
        check_length();
        return {};
    }
    find_line_end();
    check_length();
    return {};
}

void DaemonConnection::find_line_end() {
    if (line_end_ != npos) return;
    const std::size_t from = scanned_ > in_pos_ ? scanned_ : in_pos_;
    line_end_ = in_.find('\n', from);
    if (line_end_ == npos) scanned_ = in_.size();
}

void DaemonConnection::check_length() {
    const std::size_t end = line_end_ != npos ? line_end_ : in_.size();
    if (end - in_pos_ <= max_request_bytes) return;
    // Nothing of the line is kept; the connection is refused before more comes in.
    overlong_ = true;
    in_.clear();
    in_.shrink_to_fit();
    in_pos_ = scanned_ = 0;
    line_end_ = npos;
}

std::string DaemonConnection::take_line() {
    const std::size_t end = line_end_ != npos ? line_end_ + 1 : in_.size();
    std::string line;
    if (in_pos_ == 0 && end == in_.size()) {
        line.swap(in_);  // the common case of one whole line per read: no copy
    } else {
        line.assign(in_, in_pos_, end - in_pos_);
    }
    in_pos_ = end;
    if (in_pos_ >= in_.size()) {
        in_.clear();
        in_pos_ = 0;
        release_if_large(in_);
    } else if (in_pos_ >= in_.size() - in_pos_) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    line_end_ = npos;
    scanned_ = in_pos_;
    find_line_end();
    check_length();
    return line;
}

Status DaemonConnection::send(std::string answer) {
    if (abandoned_) return fail(base::os_error_text(EPIPE));
    if (out_.empty()) {
        out_ = std::move(answer);
        out_pos_ = 0;
    } else {
        // What has left goes first, so an answer sent in pieces keeps its queue small.
        out_.erase(0, out_pos_);
        out_pos_ = 0;
        out_ += answer;
    }
    return flush();
}

Status DaemonConnection::flush() {
    if (abandoned_) return fail(base::os_error_text(EPIPE));
    while (out_pos_ < out_.size()) {
        auto n = base::send_ready(fd_.get(), std::string_view(out_).substr(out_pos_));
        if (!n) return fail(n.error());
        if (!*n) return {};
        out_pos_ += **n;
        if (**n > 0) taken_at_ = Clock::now();
    }
    out_.clear();
    out_pos_ = 0;
    release_if_large(out_);
    if (closing_ && !write_shut_) {
        write_shut_ = true;
        // The client reads the answer, then the end of the stream.
        if (::shutdown(fd_.get(), SHUT_WR) != 0 && errno != ENOTCONN) return fail(base::last_os_error());
    }
    return {};
}

Status DaemonConnection::send_streamed(std::string start, std::unique_ptr<AnswerSource> rest) {
    if (auto sent = send(std::move(start)); !sent) return sent;
    source_ = std::move(rest);
    taken_at_ = Clock::now();
    return {};
}

Status DaemonConnection::pump() {
    if (auto sent = flush(); !sent) return sent;
    if (!source_ || queued() >= window_bytes_) return {};
    auto piece = source_->next();
    if (!piece) {
        source_.reset();
        return fail(piece.error());
    }
    // The source goes as soon as it has given its last piece, and with it what it holds.
    if (source_->done()) source_.reset();
    return send(std::move(*piece));
}

std::optional<DaemonConnection::Clock::time_point> DaemonConnection::stall_deadline() const {
    // With nothing queued the next piece is made at once: the client is not behind.
    if (!source_ || queued() == 0) return std::nullopt;
    return taken_at_ + stall_limit_;
}

void DaemonConnection::abandon() {
    abandoned_ = true;
    source_.reset();
    fd_ = base::UniqueFd();
    in_.clear();
    in_.shrink_to_fit();
    out_.clear();
    out_.shrink_to_fit();
    in_pos_ = scanned_ = out_pos_ = 0;
    line_end_ = npos;
}

Status DaemonConnection::close_after(std::string answer) {
    closing_ = true;
    in_.clear();
    in_.shrink_to_fit();
    in_pos_ = scanned_ = 0;
    line_end_ = npos;
    if (auto sent = send(std::move(answer)); !sent) {
        abandon();
        return sent;
    }
    return {};
}

}  // namespace tarnwick::ipc
