#include "support/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarnwick::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string user_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// Every process below `pid`, children first found by their parent in /proc.
void descendants(pid_t pid, std::vector<pid_t>& out) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) {
            const pid_t child = static_cast<pid_t>(std::stol(name));
            out.push_back(child);
            descendants(child, out);
        }
    }
}

}  // namespace

bool ssh_server_available() {
    return ::access(kSshd, X_OK) == 0 && std::system("command -v ssh-keygen >/dev/null") == 0;
}

SshServer::SshServer() {
    port_ = free_port();
    const std::string d = dir_.path().string();
    run("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/host_key'");
    run("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/user_key'");
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_ / "host_key.pub"));
    write_file(dir_ / "sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nPidFile " + d +
                   "/sshd.pid\nAuthorizedKeysFile " + d +
                   "/authorized_keys\nStrictModes no\nUsePAM no\n"
                   "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                   "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\nLogLevel INFO\n"
                   // A push opens several connections at once.
                   "MaxStartups 100\n");
    // Run as root, the server wants its privilege separation folder.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    start();
}

SshServer::~SshServer() { kill(); }

std::string SshServer::address(const fs::path& folder) const {
    return "sftp://" + user_name() + "@127.0.0.1:" + std::to_string(port_) + folder.string();
}

void SshServer::start() {
    int pipe_fds[2];
    // Close-on-exec, so no other child of this process holds the log open past the server.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string config = (dir_ / "sshd_config").string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], 2);
        ::execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The server says when it listens; its standard error is read up to that line.
    FILE* err = ::fdopen(pipe_fds[0], "r");
    std::string seen;
    char line[1024];
    while (std::fgets(line, sizeof line, err) != nullptr) {
        seen += line;
        if (seen.find("Server listening on 127.0.0.1 port") != std::string::npos) break;
    }
    if (seen.find("Server listening") == std::string::npos) {
        std::fclose(err);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("sshd did not start: " + seen);
    }
    // The rest is read and dropped until the server and all its sessions are gone: a pipe
    // left full would stop a session that logs.
    log_reader_ = std::thread([err] {
        char rest[1024];
        while (std::fgets(rest, sizeof rest, err) != nullptr) {}
        std::fclose(err);
    });
}

void SshServer::kill() {
    if (pid_ <= 0) return;
    std::vector<pid_t> all{pid_};
    descendants(pid_, all);
    for (const pid_t p : all) ::kill(p, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Every writer of the log is dead, so the reader meets its end.
    if (log_reader_.joinable()) log_reader_.join();
}

}  // namespace tarnwick::test
