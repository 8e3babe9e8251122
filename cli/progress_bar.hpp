// The progress bar of long work on standard error: stage, files and bytes done of the
// total, rate and time left, redrawn in place at most ten times a second by its own
// thread and wiped from the line when the work is over. The core's workers only add to
// two atomic counters; the drawing never holds them up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/progress.hpp"

namespace tarnwick::cli {

// What one frame shows.
struct ProgressFrame {
    base::ProgressStage stage = base::ProgressStage::hashing;
    std::uint64_t files_done = 0, files_total = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0;  // bytes_total 0: not known
    double elapsed_seconds = 0;
};

// One line of at most `columns - 1` characters, so the terminal never wraps it.
std::string render_progress(const ProgressFrame& frame, int columns);

class ProgressBar final : public base::Progress {
public:
    // Draws on the terminal at `fd`.
    explicit ProgressBar(int fd);
    ~ProgressBar() override;
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void stage(base::ProgressStage stage, std::uint64_t files, std::uint64_t bytes) noexcept override;
    void file_done(std::uint64_t bytes) noexcept override;

    // Stops the redrawing and wipes the line; the bar stays quiet afterwards.
    void finish() noexcept;

private:
    void run() noexcept;
    void draw_locked() noexcept;

    const int fd_;
    std::atomic<std::uint64_t> files_done_{0};
    std::atomic<std::uint64_t> bytes_done_{0};

    std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    bool started_ = false;  // a stage has begun
    bool drawn_ = false;    // something is on the line
    bool stopping_ = false;
    base::ProgressStage stage_ = base::ProgressStage::hashing;
    std::uint64_t files_total_ = 0, bytes_total_ = 0;
    std::chrono::steady_clock::time_point stage_start_;
    std::thread ticker_;
};

// A bar for the terminal on standard error when progress may be shown there, else none:
// the core then runs without a listener at all.
std::unique_ptr<ProgressBar> progress_bar_if(bool allowed);

}  // namespace tarnwick::cli
