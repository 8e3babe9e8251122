// Cross-process mutual exclusion through a lock file: whoever creates the file exclusively
// holds the lock until its guard removes the file again. Waiters poll; one gives up once the
// same holder has kept the lock for the whole wait (each new holder starts the wait again,
// so a waiter among many is not failed for losing races on a slow machine). A lock file
// older than the stale age is taken to be left behind by a crashed holder and removed. Works between threads and processes alike as long as every party uses it; the
// guard never fails (a removal failure is ignored and ages into a stale lock).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::base {

// Removes the lock file when it goes away, ignoring any failure.
class LockGuard {
public:
    explicit LockGuard(std::filesystem::path path) : path_(std::move(path)) {}
    LockGuard(LockGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    LockGuard& operator=(LockGuard&&) = delete;
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct LockTiming {
    // How long one holder may keep the lock before a waiter gives up.
    std::chrono::milliseconds wait{5000};
    // Strictly older than this (by modification time) counts as abandoned; a time in the
    // future never does.
    std::chrono::seconds stale_after{30};
    std::chrono::milliseconds poll{10};
};

// The lock file that guards `file`: its path with ".lock" appended to the file name.
std::filesystem::path lock_path_for(const std::filesystem::path& file);

// Creates `lock_path` exclusively (mode 0666 before the umask), waiting while another
// holder has it. Fails with the system's error text when the file cannot be created for a
// reason other than existing, and with `timeout_message` once the wait is over.
Result<LockGuard> acquire_lock(const std::filesystem::path& lock_path, std::string_view timeout_message,
                               const LockTiming& timing = {});

}  // namespace tarnwick::base
