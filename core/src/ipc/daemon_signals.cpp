/*
 * Turns SIGTERM and SIGINT into readable events: watch() blocks them for the calling thread and
 * opens a non-blocking signalfd on them, and the destructor drains what is pending before
 * restoring the earlier mask.
 */
#include "ipc/daemon_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "base/os_error.hpp"

namespace tarnwick::ipc {
namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

Result<StopSignals> StopSignals::watch() {
    const sigset_t set = stop_set();
    sigset_t previous;
    // pthread_sigmask returns its error number instead of setting errno.
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, &previous); err != 0) {
        return fail(base::os_error_text(err));
    }
    // The signals are blocked first, so they queue for this descriptor rather than being acted on.
    base::UniqueFd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd.valid()) {
        const std::string error = base::last_os_error();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return fail(error);
    }
    return StopSignals(std::move(fd), previous);
}

StopSignals::StopSignals(StopSignals&& other) noexcept
    : fd_(std::move(other.fd_)), previous_(other.previous_), active_(std::exchange(other.active_, false)) {}

StopSignals::~StopSignals() {
    if (!active_) return;
    signalfd_siginfo info;
    // Drained while still blocked; the non-blocking read stops once none is pending, so restoring
    // the mask cannot deliver them.
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace tarnwick::ipc
