// The progress bar of long work on standard error: stage, files and bytes done of the
// total, rate and time left, redrawn in place by its own thread and when a stage begins,
// at most ten frames a second in all, and wiped from the line when the work is over. The core's workers only add to
// two atomic counters; the drawing never holds them up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Lets a frame through when none has been drawn yet or the last one is at least
// `interval` old: a stage that begins right after another does not add a frame.
class FrameLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit FrameLimit(Clock::duration interval) : interval_(interval) {}
    // True, and counts the frame as drawn, when one may be drawn at `now`.
    bool take(Clock::time_point now);

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
};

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
    FrameLimit limit_;
    base::ProgressStage stage_ = base::ProgressStage::hashing;
    std::uint64_t files_total_ = 0, bytes_total_ = 0;
    std::chrono::steady_clock::time_point stage_start_;
    std::thread ticker_;
};

// A bar for the terminal on standard error when progress may be shown there, else none:
// the core then runs without a listener at all.
std::unique_ptr<ProgressBar> progress_bar_if(bool allowed);

}  // namespace tarnwick::cli
