// Unix-domain stream sockets by file-system path. Descriptors are close-on-exec; failures
// read "<description> (os error N)". A path too long for a socket address fails with
// ENAMETOOLONG rather than being cut short.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tarnwick::base {

struct UnixAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

Result<UnixAddress> unix_address(const std::filesystem::path& path);

// A blocking stream connection to the socket at `path`.
Result<UniqueFd> connect_unix(const std::filesystem::path& path);

// One receive or send on a stream socket without waiting, whatever the descriptor's own
// mode, interrupted calls retried: the byte count (0 received: the end of the stream), or
// nothing when the socket has no byte or no room just now. A send to a peer gone raises
// no SIGPIPE; it fails with EPIPE.
Result<std::optional<std::size_t>> receive_ready(int fd, void* buffer, std::size_t size);
Result<std::optional<std::size_t>> send_ready(int fd, std::string_view data);

}  // namespace tarnwick::base
