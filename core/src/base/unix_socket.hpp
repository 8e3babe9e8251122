// Unix-domain stream sockets by file-system path. Descriptors are close-on-exec; failures
// read "<description> (os error N)". A path too long for a socket address fails with
// ENAMETOOLONG rather than being cut short.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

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

}  // namespace tarnwick::base
