/*
 * Counts the usable processors from the affinity mask, or hardware_concurrency when that query
 * fails, and clamps the count to between 1 and cap.
 */
#include "base/threads.hpp"

#include <sched.h>

namespace tarnwick::base {

std::size_t worker_count(std::size_t cap) {
    std::size_t available = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        available = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        available = std::thread::hardware_concurrency();
    }
    return std::clamp<std::size_t>(available, 1, std::max<std::size_t>(cap, 1));
}

}  // namespace tarnwick::base
