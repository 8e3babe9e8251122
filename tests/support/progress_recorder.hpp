// A progress listener that writes down every stage and counts the files and bytes
// reported in it, from any number of threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/progress.hpp"

namespace tarnwick::test {

struct RecordedStage {
    base::ProgressStage stage;
    std::uint64_t files = 0, bytes = 0;            // announced
    std::uint64_t files_done = 0, bytes_done = 0;  // reported
    bool operator==(const RecordedStage&) const = default;
};

class ProgressRecorder final : public base::Progress {
public:
    void stage(base::ProgressStage stage, std::uint64_t files, std::uint64_t bytes) noexcept override {
        std::lock_guard lock(mutex_);
        stages_.push_back({stage, files, bytes, 0, 0});
    }
    void file_done(std::uint64_t bytes) noexcept override {
        std::lock_guard lock(mutex_);
        if (stages_.empty()) {
            ++outside_stage_;
            return;
        }
        ++stages_.back().files_done;
        stages_.back().bytes_done += bytes;
    }
    std::vector<RecordedStage> stages() {
        std::lock_guard lock(mutex_);
        return stages_;
    }
    // Files reported before any stage began (always a fault).
    std::uint64_t outside_stage() {
        std::lock_guard lock(mutex_);
        return outside_stage_;
    }

private:
    std::mutex mutex_;
    std::vector<RecordedStage> stages_;
    std::uint64_t outside_stage_ = 0;
};

}  // namespace tarnwick::test
