// The engine answering one request in its own process, started now and waited for or
// killed later: what the crash tests need to stop it at a chosen moment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tarnwick::test {

class RunningEngine {
public:
    explicit RunningEngine(const std::string& request);
    RunningEngine(const RunningEngine&) = delete;
    RunningEngine& operator=(const RunningEngine&) = delete;
    // Kills it if it still runs.
    ~RunningEngine();

    void kill();
    // The answer line, empty when the process died first.
    std::string wait();
    // Kills it after `delay` unless it ended first; its answer line, empty when killed.
    std::string kill_after(std::chrono::microseconds delay);
    // Its process id; -1 once it was waited for.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace tarnwick::test
