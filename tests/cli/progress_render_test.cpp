// One frame of the progress bar: what it says at the start, midway and when the byte total
// is not known yet, and that it never grows wider than the terminal; and how often frames
// may be drawn.
#include <gtest/gtest.h>

#include "cli/progress_bar.hpp"

namespace tarnwick::cli {
namespace {

using base::ProgressStage;

TEST(CliProgressRender, FramesTellFilesBytesRateAndTimeLeft) {
    struct Case {
        ProgressFrame frame;
        int columns;
        std::string line;
    } const cases[] = {
        {{ProgressStage::hashing, 0, 40, 0, 0, 0.0}, 80, "Hashing   0/40 files  0 B  [------------------------------]"},
        {{ProgressStage::storing, 10, 40, 1048576, 4194304, 2.0},
         100,
         "Storing   10/40 files  1.0 MiB of 4.0 MiB  [#######-----------------------]  512.0 KiB/s  0:06 left"},
        // Without a byte total the file count gives the share done.
        {{ProgressStage::hashing, 30, 40, 3072, 0, 1.0},
         80,
         "Hashing   30/40 files  3.0 KiB  [#################------]  3.0 KiB/s  0:00 left"},
        // Narrower: the bar goes first, then the rate, then the time left; what stays is whole.
        {{ProgressStage::restoring, 1, 2, 10, 20, 1.0}, 60, "Restoring 1/2 files  10 B of 20 B  10 B/s  0:01 left"},
        {{ProgressStage::restoring, 1, 2, 10, 20, 1.0}, 50, "Restoring 1/2 files  10 B of 20 B  0:01 left"},
        {{ProgressStage::restoring, 1, 2, 10, 20, 1.0}, 40, "Restoring 1/2 files  10 B of 20 B"},
        {{ProgressStage::restoring, 1, 2, 10, 20, 1.0}, 20, "Restoring 1/2 files"},
    };
    for (const auto& c : cases) {
        const auto line = render_progress(c.frame, c.columns);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns));
    }
}

TEST(CliProgressRender, FramesAreAtLeastAnIntervalApart) {
    using namespace std::chrono_literals;
    FrameLimit limit(100ms);
    const FrameLimit::Clock::time_point t0{};
    EXPECT_TRUE(limit.take(t0 + 5s));   // the first frame at once
    EXPECT_FALSE(limit.take(t0 + 5s));  // a second stage at the same moment
    EXPECT_FALSE(limit.take(t0 + 5s + 99ms));
    EXPECT_TRUE(limit.take(t0 + 5s + 100ms));
    EXPECT_FALSE(limit.take(t0 + 5s + 150ms));  // counted from the frame drawn, not the one refused
    EXPECT_TRUE(limit.take(t0 + 5s + 200ms));
}

}  // namespace
}  // namespace tarnwick::cli
