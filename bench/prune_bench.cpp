// Prune of a long history: 500 object-store checkpoints of 1,000 files each, where every
// checkpoint changes 10 files of the one before, pruned down to 10 and, from the same
// start, down to 255. Prints both times and their ratio: removing twice as many
// checkpoints should cost at most about twice as much.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using bench::die;
using bench::must;

constexpr int kCheckpoints = 500;
constexpr int kFiles = 1000;
constexpr int kChangedPerCheckpoint = 10;

// Seconds taken by one prune of a fresh copy of the history down to `keep`.
double timed_prune(const fs::path& history, const fs::path& scratch, std::uint64_t keep) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    fs::copy(history / ".tarnwick", scratch / ".tarnwick", fs::copy_options::recursive);
    // The copy's writeback would otherwise land inside the measurement, behind the prune's
    // own syncs.
    ::sync();
    const auto begin = std::chrono::steady_clock::now();
    const auto pruned = must(checkpoint::prune(scratch, keep));
    const auto end = std::chrono::steady_clock::now();
    if (pruned.removed != kCheckpoints - keep) die("unexpected prune count " + std::to_string(pruned.removed));
    return std::chrono::duration<double>(end - begin).count();
}

}  // namespace

int main() {
    const fs::path work = bench::make_work_dir("prune-bench");
    const fs::path history = work / "history";
    const fs::path scratch = work / "scratch";

    const auto built = std::chrono::steady_clock::now();
    bench::build_history(history, {kCheckpoints, kFiles, kChangedPerCheckpoint});
    std::printf("history: %d checkpoints x %d files, %d changed per checkpoint, built in %.1f s\n", kCheckpoints,
                kFiles, kChangedPerCheckpoint,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count());

    // Interleaved and repeated, so a burst of load elsewhere hits both sides alike; the
    // median of each is reported.
    constexpr int kRounds = 3;
    std::vector<double> half, full;
    for (int round = 0; round < kRounds; ++round) {
        half.push_back(timed_prune(history, scratch, kCheckpoints - (kCheckpoints - 10) / 2));
        full.push_back(timed_prune(history, scratch, 10));
    }
    std::sort(half.begin(), half.end());
    std::sort(full.begin(), full.end());
    const double t_half = half[kRounds / 2];
    const double t_full = full[kRounds / 2];
    const int n_half = (kCheckpoints - 10) / 2;
    const int n_full = kCheckpoints - 10;
    std::printf("prune %d -> 10   (removes %d): %.3f s  (%.2f ms per checkpoint)\n", kCheckpoints, n_full, t_full,
                1000 * t_full / n_full);
    std::printf("prune %d -> %d  (removes %d): %.3f s  (%.2f ms per checkpoint)\n", kCheckpoints, kCheckpoints - n_half,
                n_half, t_half, 1000 * t_half / n_half);
    std::printf("ratio for twice the removals: %.2f (target: at most about 2)\n", t_full / t_half);
    fs::remove_all(work);
    return 0;
}
