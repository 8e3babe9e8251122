// SIGTERM and SIGINT as an ordinary event of the daemon's loop: while a StopSignals
// object lives, both signals are blocked for the calling thread (and every thread it
// starts) and arrive as a readable descriptor instead. A stop request that comes while a
// request is being answered therefore waits for that answer; it never cuts it short.
#pragma once

#include <signal.h>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tarnwick::ipc {

class StopSignals {
public:
    static Result<StopSignals> watch();

    StopSignals(StopSignals&& other) noexcept;
    StopSignals& operator=(StopSignals&&) = delete;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // Discards stop requests not yet taken (the daemon is ending anyway) and restores the
    // previous signal mask.
    ~StopSignals();

    // Readable once a stop signal is pending.
    int fd() const { return fd_.get(); }

private:
    StopSignals(base::UniqueFd fd, sigset_t previous) : fd_(std::move(fd)), previous_(previous) {}

    base::UniqueFd fd_;
    sigset_t previous_;
    bool active_ = true;
};

}  // namespace tarnwick::ipc
