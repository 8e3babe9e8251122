/*
 * Builds a Unix-domain socket address from a path, connects a blocking stream socket to it, and
 * does single receives and sends that never wait. connect_unix gets its address from unix_address.
 * receive_ready and send_ready both hand their raw count to ready_count, which turns it into a
 * byte count, an empty result when the call would have had to wait, or the OS error. That error is
 * read from errno, so nothing may run between the failing call and ready_count.
 */
#include "base/unix_socket.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/os_error.hpp"

namespace tarnwick::base {

Result<UnixAddress> unix_address(const std::filesystem::path& path) {
    UnixAddress out;
    const std::string& text = path.native();
    // The name must keep its terminating NUL inside sun_path, and may hold no other.
    if (text.empty() || text.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
    // The NUL needs a byte of its own, so a name exactly as long as sun_path is refused.
    if (text.size() >= sizeof out.address.sun_path) return fail(os_error_text(ENAMETOOLONG));
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
    // The length covers the family field, the name and its NUL; for "/tmp/s" it is
    // offsetof(sun_path) + 7.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return out;
}

Result<UniqueFd> connect_unix(const std::filesystem::path& path) {
    auto address = unix_address(path);
    if (!address) return fail(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(last_os_error());
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) == 0) break;
        // A local connect interrupted while waiting for room in the listen queue has not
        // happened yet and may simply be issued again.
        if (errno == EINTR) continue;
        // If connect is issued again after an interrupted attempt has already completed, it
        // answers EISCONN; the socket is then connected, so this counts as success.
        if (errno == EISCONN) break;
        return fail(last_os_error());
    }
    return fd;
}

namespace {

// Must run straight after the recv or send, before anything else can overwrite errno.
Result<std::optional<std::size_t>> ready_count(ssize_t n) {
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return fail(last_os_error());
}

}  // namespace

Result<std::optional<std::size_t>> receive_ready(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return ready_count(n);
}

Result<std::optional<std::size_t>> send_ready(int fd, std::string_view data) {
    ssize_t n;
    do {
        n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return ready_count(n);
}

}  // namespace tarnwick::base
