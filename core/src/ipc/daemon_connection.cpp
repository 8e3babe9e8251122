#include "ipc/daemon_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.hpp"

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
    if (sending()) return POLLOUT;
    if (has_line() || eof_) return 0;
    return POLLIN;
}

Status DaemonConnection::receive() {
    const std::size_t old_size = in_.size();
    in_.resize(old_size + read_size);
    ssize_t n;
    do {
        n = ::recv(fd_.get(), in_.data() + old_size, read_size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    in_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        return fail(base::os_error_text(err));
    }
    if (n == 0) {
        eof_ = true;
        return {};
    }
    find_line_end();
    return {};
}

void DaemonConnection::find_line_end() {
    if (line_end_ != npos) return;
    const std::size_t from = scanned_ > in_pos_ ? scanned_ : in_pos_;
    line_end_ = in_.find('\n', from);
    if (line_end_ == npos) scanned_ = in_.size();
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
    return line;
}

Status DaemonConnection::send(std::string answer) {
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
    while (out_pos_ < out_.size()) {
        const ssize_t n = ::send(fd_.get(), out_.data() + out_pos_, out_.size() - out_pos_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return fail(base::last_os_error());
        }
        out_pos_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    out_pos_ = 0;
    release_if_large(out_);
    return {};
}

}  // namespace tarnwick::ipc
