/*
 * Runs the engine as a child with the request on its standard input, and reads its answer from
 * standard output until the stream ends. Each step that reaps the child sets pid_ to -1, which
 * stops kill and the destructor from signalling it again.
 */
#include "support/running_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"
#include "support/wait_events.hpp"

namespace tarnwick::test {

RunningEngine::RunningEngine(const std::string& request) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string exe = engine_path();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    (void)!::write(in[1], request.data(), request.size());
    ::close(in[1]);
}

RunningEngine::~RunningEngine() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
}

void RunningEngine::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string RunningEngine::wait() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
}

std::string RunningEngine::kill_after(std::chrono::microseconds delay) {
    // A child that ended within `delay` is reaped here, so the kill that follows does nothing and
    // wait only collects its output.
    if (wait_for_exit(pid_, delay) && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    kill();
    return wait();
}

}  // namespace tarnwick::test
