// Uploads of many objects over SFTP without waiting for each answer. libssh 0.10 has no
// asynchronous SFTP write: through its API every object costs four round trips (open,
// write, close, rename), and a connection spends a first push mostly idle. So this one
// piece speaks SFTP version 3 itself, on a channel of its own beside libssh's SFTP session:
// the few requests an upload needs, many outstanding at once and matched to their answers
// by request id. Everything else a mirror does stays on libssh's SFTP API.
//
// What is outstanding is bounded (open handles, requests, written bytes), so memory stays
// small and the answers never outgrow the channel's window. An object is renamed only once
// every write and its close were answered OK, so a batch cut off anywhere leaves at its
// final name nothing but whole objects, and at worst files in `tmp/`. Used by one thread
// at a time, as the session it runs on.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mirror/target.hpp"

namespace tarnwick::mirror {

class SftpPipeline {
public:
    // Opens an "sftp" subsystem channel on the connected `session` and agrees on version 3;
    // `where` names the server in failures.
    static Result<std::unique_ptr<SftpPipeline>> start(ssh_session session, std::string where);
    ~SftpPipeline();
    SftpPipeline(const SftpPipeline&) = delete;
    SftpPipeline& operator=(const SftpPipeline&) = delete;

    // The server's path of a name in the mirror.
    using PathOf = std::function<std::string(std::string_view)>;
    // Settles an upload whose rename the server refused with `failure`, on the caller's own
    // SFTP session (a server that cannot replace a name keeps the one already there).
    using Refused = std::function<Status(const Upload&, const std::string& failure)>;

    // Puts every upload at its name through its temporary name (Target::put_objects).
    Status upload(std::span<const Upload> batch, const PathOf& path, const Landed& landed, const Refused& refused);

    // The channel is past use: lost, or left with answers nobody waits for. The caller drops it.
    bool broken() const { return broken_; }

private:
    struct Reply {
        std::uint8_t type = 0;
        std::uint32_t id = 0;
        std::string body;  // what follows the id
    };

    SftpPipeline(ssh_session session, ssh_channel channel, std::string where);
    Status handshake();

    std::uint32_t begin(std::uint8_t type);  // starts a request in the output; its id
    void end();                              // closes the request begun last
    Status flush();
    Result<Reply> receive();
    Status lost(const std::string& what);

    ssh_session session_;
    ssh_channel channel_;
    std::string where_;
    bool posix_rename_ = false;
    std::size_t write_size_;
    std::size_t max_handles_;
    std::string out_;
    std::size_t packet_start_ = 0;
    std::string in_;
    std::size_t in_used_ = 0;
    std::uint32_t next_id_ = 1;
    bool broken_ = false;
};

}  // namespace tarnwick::mirror
