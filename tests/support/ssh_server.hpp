// A real OpenSSH server for the SFTP mirror's tests and its benchmark: on 127.0.0.1 at a
// free port, as the current user, with a throwaway host key and user key made for it,
// serving SFTP from the whole file system (the callers name folders of their own). Throws
// std::runtime_error when it cannot start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace tarnwick::test {

class SshServer {
public:
    // Makes the keys and the configuration and starts the server; returns once it listens.
    SshServer();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Kills the server and every session process it started, at once (SIGKILL).
    void kill();
    // Starts it again on the same port with the same keys; returns once it listens.
    void start();

    int port() const { return port_; }
    fs::path identity() const { return dir_ / "user_key"; }
    // A known-hosts file naming this server's key.
    fs::path known_hosts() const { return dir_ / "known_hosts"; }
    // sftp://<user>@127.0.0.1:<port><folder>
    std::string address(const fs::path& folder) const;
    fs::path dir() const { return dir_.path(); }

private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::thread log_reader_;  // reads the server's log to its end, so no session blocks on it
};

// Whether the tests can run an OpenSSH server here.
bool ssh_server_available();

}  // namespace tarnwick::test
