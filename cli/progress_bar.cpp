/*
 * Draws a one-line progress bar on a terminal descriptor. Workers report through file_done, which
 * only bumps two atomic counters. stage() resets them under the mutex and draws at once, and a
 * ticker thread redraws every interval. A shared FrameLimit caps both paths together. finish()
 * sets the stop flag, wipes the line and joins the ticker, after which stage() does nothing; the
 * destructor calls it.
 */
#include "cli/progress_bar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cli/format.hpp"
#include "cli/terminal.hpp"

namespace tarnwick::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawEvery = 100ms;  // at most ten frames a second

const char* stage_label(base::ProgressStage stage) {
    switch (stage) {
        case base::ProgressStage::hashing: return "Hashing";
        case base::ProgressStage::storing: return "Storing";
        case base::ProgressStage::verifying: return "Checking";
        case base::ProgressStage::restoring: return "Restoring";
        case base::ProgressStage::mirroring: return "Mirroring";
        case base::ProgressStage::fetching: return "Fetching";
    }
    // Reached only for a stage value outside the listed enumerators.
    return "Working";
}

// A progress line that cannot be written is not worth failing the work for.
void write_fully(int fd, std::string_view text) noexcept { (void)base::write_full(fd, text); }

std::string bar(double fraction, std::size_t width) {
    // Clamping keeps filled within width, so width - filled below cannot underflow: 0.5 at width
    // 10 gives 5 '#' and 5 '-', and 12 characters with the brackets.
    const auto filled = static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width));
    std::string out;
    out.reserve(width + 2);
    out.push_back('[');
    out.append(filled, '#');
    out.append(width - filled, '-');
    out.push_back(']');
    return out;
}

}  // namespace

std::string render_progress(const ProgressFrame& f, int columns) {
    // One column is left free so the line never wraps; widths under 20 count as 20, so 80 columns
    // give 79 characters and 10 columns give 19.
    const std::size_t width = static_cast<std::size_t>(std::max(columns, 20) - 1);
    const bool bytes_known = f.bytes_total > 0;
    // Bytes decide the fraction when their total is known, otherwise files do, otherwise it is 0.
    const double fraction = bytes_known         ? static_cast<double>(f.bytes_done) / static_cast<double>(f.bytes_total)
                            : f.files_total > 0 ? static_cast<double>(f.files_done) / static_cast<double>(f.files_total)
                                                : 0.0;

    std::string head = fmt::format("{:<9} {}/{} files  {}", stage_label(f.stage), format::count(f.files_done),
                                   format::count(f.files_total), format::size(f.bytes_done));
    if (bytes_known) head += " of " + format::size(f.bytes_total);
    std::string rate, left;
    // Before half a second has passed, neither the rate nor the time left is shown.
    if (f.elapsed_seconds >= 0.5) {
        rate = "  " + format::size(static_cast<std::uint64_t>(static_cast<double>(f.bytes_done) / f.elapsed_seconds)) +
               "/s";
        if (fraction > 0 && fraction < 1) {
            // The time left scales the elapsed time by what remains: 10 s at a fraction of 0.25
            // gives 10 × 0.75 / 0.25 = 30 s.
            left = "  " + format::duration(f.elapsed_seconds * (1 - fraction) / fraction) + " left";
        }
    }

    // With too little room the bar goes first, then the rate, then the time left.
    const auto fits = [&](std::size_t extra) { return head.size() + rate.size() + left.size() + extra <= width; };
    constexpr std::size_t kMinBar = 10;
    std::string line = head;
    // The extra 4 are the two spaces and the two brackets; with width 79, head 40, rate 12 and
    // left 10, room is 13, so the bar is 13 wide, and it is never wider than 30.
    if (fits(kMinBar + 4)) {
        const std::size_t room = width - head.size() - rate.size() - left.size() - 4;
        line += "  " + bar(fraction, std::min<std::size_t>(room, 30));
    } else if (!fits(0)) {
        rate.clear();
        if (!fits(0)) left.clear();
    }
    line += rate;
    line += left;
    if (line.size() > width) line.resize(width);
    return line;
}

bool FrameLimit::take(Clock::time_point now) {
    // With no earlier frame, the first call always passes.
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
}

ProgressBar::ProgressBar(int fd) : fd_(fd), limit_(kRedrawEvery) {
    try {
        // Thread creation can throw std::system_error; the bar then still draws on each stage()
        // call.
        ticker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without the thread the bar is drawn only when a stage begins.
    }
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::stage(base::ProgressStage stage, std::uint64_t files, std::uint64_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    // After finish(), a late stage does not bring the bar back.
    if (stopping_) return;
    stage_ = stage;
    files_total_ = files;
    bytes_total_ = bytes;
    // Workers add without the lock, so additions made just before the reset are lost to the new
    // stage.
    files_done_.store(0, std::memory_order_relaxed);
    bytes_done_.store(0, std::memory_order_relaxed);
    stage_start_ = std::chrono::steady_clock::now();
    started_ = true;
    // Drawing goes through the same frame limit as the ticker, so a stage that begins right after
    // a frame is not drawn at once.
    draw_locked();
}

void ProgressBar::file_done(std::uint64_t bytes) noexcept {
    // Relaxed order suffices because the counts are only displayed and order nothing else.
    files_done_.fetch_add(1, std::memory_order_relaxed);
    bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
}

void ProgressBar::finish() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // "\r" goes back to the line start and "\x1b[K" clears to its end, leaving an empty line
        // for what follows.
        if (drawn_) write_fully(fd_, "\r\x1b[K");
        drawn_ = false;
    }
    // The notify comes after the lock is released, and the ticker wakes at once instead of at the
    // end of its wait.
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::run() noexcept {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The wait ends on notify, on timeout or spuriously; an early wake only tries to draw, and
        // the frame limit still applies.
        wake_.wait_for(lock, kRedrawEvery);
        if (!stopping_ && started_) draw_locked();
    }
}

void ProgressBar::draw_locked() noexcept {
    try {
        if (!limit_.take(std::chrono::steady_clock::now())) return;
        ProgressFrame frame;
        frame.stage = stage_;
        frame.files_total = files_total_;
        frame.bytes_total = bytes_total_;
        // Clamped so more file_done calls than announced never show more files done than the
        // total.
        frame.files_done = std::min(files_done_.load(std::memory_order_relaxed), files_total_);
        frame.bytes_done = bytes_done_.load(std::memory_order_relaxed);
        frame.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stage_start_).count();
        std::string line = "\r";
        line += render_progress(frame, terminal_columns(fd_));
        line += "\x1b[K";
        write_fully(fd_, line);
        drawn_ = true;
    } catch (...) {
        // A frame that cannot be formatted is skipped; the work goes on.
    }
}

// Null means no listener is attached at all.
std::unique_ptr<ProgressBar> progress_bar_if(bool allowed) {
    if (!allowed) return nullptr;
    return std::make_unique<ProgressBar>(STDERR_FILENO);
}

}  // namespace tarnwick::cli
