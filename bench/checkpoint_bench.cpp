// Checkpoint creation and listing against their speed and memory targets, on a copy of
// the system's headers (/usr/include) and on a generated 20,000-file tree:
//   - first checkpoint vs `git add -A && git commit` into a fresh bare shadow repository
//     of the same tree (target: at most 0.3x);
//   - unchanged re-checkpoint ("no_changes") vs the snapshot `collect` alone (at most 1.2x);
//   - checkpoint after changing 10 files vs the unchanged one (at most 1.3x);
//   - listing 600 vs 300 checkpoints of 2,000 files each (at most 2.5x);
//   - peak memory of a creation: under 64 MiB plus a small constant per file.
// Every measured operation runs in a forked child, like a one-shot engine, so its peak
// resident memory can be read. The things compared run in adjacent pairs, and each ratio
// is the median of the per-pair ratios, so load from other work on the machine that
// drifts over the minutes of a run hits both sides of every pair alike.
// Dirty pages are synced before every timed run, so none pays for another's writeback.
//
// Environment: TARNWICK_BENCH_REPS (default 5) repetitions per figure;
// TARNWICK_BENCH_ONLY=headers|generated|list to run one part.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "snapshot/snapshot.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

using bench::best;
using bench::in_child;
using bench::median;
using bench::paired_ratio;
using bench::quote;
using bench::run_shell;
using bench::Sample;

bench::Targets targets;

std::string create_outcome(const fs::path& root) {
    auto r = checkpoint::create::create_with_metadata(root, "bench", {});
    if (!r) return "failed: " + r.error();
    return *r ? "created" : "no_changes";
}

std::string collect_outcome(const fs::path& root) {
    auto r = snapshot::collect(root);
    return r ? "collected" : "failed: " + r.error();
}

// ---- checkpoint figures ------------------------------------------------------------------

void report(const std::string& what, double value, double limit) { targets.report(what, value, limit); }

void bench_tree(const std::string& name, const fs::path& tree, const fs::path& work, int reps) {
    auto files = snapshot::collect(tree);
    if (!files) {
        std::printf("%s: collect failed: %s\n", name.c_str(), files.error().c_str());
        return;
    }
    std::uint64_t bytes = 0;
    for (const auto& f : *files) bytes += f.size;
    const std::size_t file_count = files->size();
    std::printf("\n== %s: %zu files, %.1f MiB\n", name.c_str(), file_count, static_cast<double>(bytes) / kMiB);

    const fs::path shadow = work / (name + "-shadow.git");
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(work) + " git -c user.name=bench "
                            "-c user.email=bench@example.invalid -c gc.auto=0 --git-dir=" + quote(shadow) +
                            " --work-tree=" + quote(tree);
    std::vector<double> git_ms, first_ms, first_peak;
    for (int rep = 0; rep < std::max(3, reps / 2 + 1); ++rep) {
        fs::remove_all(tree / ".tarnwick");
        fs::remove_all(shadow);
        if (run_shell("git init -q --bare " + quote(shadow)) != 0) std::abort();
        ::sync();
        const auto start = Clock::now();
        if (run_shell(git + " add -A && " + git + " commit -q -m bench") != 0) std::printf("  git failed\n");
        git_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const Sample first = in_child([&] { return create_outcome(tree); });
        if (!first.ok || first.outcome != "created") std::printf("  first checkpoint: %s\n", first.outcome.c_str());
        first_ms.push_back(first.ms);
        first_peak.push_back(first.peak_mib);
    }
    fs::remove_all(shadow);

    // Right after the first checkpoint: collect alone against the unchanged re-checkpoint.
    std::vector<double> collect_ms, unchanged_ms, changed_ms, after_change_ms, peaks;
    for (int rep = 0; rep < reps; ++rep) {
        const Sample c = in_child([&] { return collect_outcome(tree); });
        const Sample u = in_child([&] { return create_outcome(tree); });
        if (u.outcome != "no_changes") std::printf("  unchanged checkpoint: %s\n", u.outcome.c_str());
        collect_ms.push_back(c.ms);
        unchanged_ms.push_back(u.ms);
        peaks.push_back(u.peak_mib);
    }
    // Then rounds of 10 changed files, each against the unchanged re-checkpoint after it
    // (on the same history, give or take the one checkpoint).
    const std::size_t step = file_count / 10;
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < 10; ++k) {
            std::ofstream((*files)[k * step + static_cast<std::size_t>(rep) % step].path, std::ios::app)
                << "\n// changed in round " << rep << "\n";
        }
        const Sample x = in_child([&] { return create_outcome(tree); });
        if (x.outcome != "created") std::printf("  changed checkpoint: %s\n", x.outcome.c_str());
        const Sample u = in_child([&] { return create_outcome(tree); });
        if (u.outcome != "no_changes") std::printf("  unchanged checkpoint: %s\n", u.outcome.c_str());
        changed_ms.push_back(x.ms);
        after_change_ms.push_back(u.ms);
        peaks.push_back(std::max(u.peak_mib, x.peak_mib));
    }
    auto line = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-46s best %8.1f ms   median %8.1f ms\n", what, best(v), median(v));
    };
    line("git add -A && git commit (fresh bare shadow):", git_ms);
    line("first checkpoint:", first_ms);
    line("collect alone:", collect_ms);
    line("unchanged re-checkpoint (no_changes):", unchanged_ms);
    line("checkpoint after changing 10 files:", changed_ms);
    line("unchanged re-checkpoint after those:", after_change_ms);
    std::printf("  (history of %d checkpoints at the end)\n", reps + 1);
    const double peak = std::max(*std::max_element(first_peak.begin(), first_peak.end()),
                                 *std::max_element(peaks.begin(), peaks.end()));
    const double per_file = std::max(0.0, peak - 64.0) * kMiB / static_cast<double>(file_count);
    std::printf("  peak RSS of a creation: %.1f MiB (first checkpoint %.1f MiB); above 64 MiB: %.0f bytes/file\n",
                peak, *std::max_element(first_peak.begin(), first_peak.end()), per_file);
    report(name + ": first checkpoint / git add+commit", paired_ratio(first_ms, git_ms), 0.30);
    report(name + ": unchanged / collect", paired_ratio(unchanged_ms, collect_ms), 1.20);
    report(name + ": 10 files changed / unchanged", paired_ratio(changed_ms, after_change_ms), 1.30);
    // "A small constant per file": 1 KiB, a few paths and hashes' worth.
    report(name + ": peak MiB / (64 MiB + 1 KiB per file)", peak / (64.0 + static_cast<double>(file_count) / 1024.0),
           1.0);
}

// ---- listing -----------------------------------------------------------------------------

// Adds checkpoints of 2,000 files each until the catalogue of `root` holds `count`.
void fill_catalogue(const fs::path& root, int from, int count) {
    fs::create_directories(root / ".tarnwick");
    auto db = db::open_catalogue(root);
    if (!db) std::abort();
    (void)db->exec("BEGIN");
    auto cp = db->prepare(
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, total_size_bytes, file_count, engine_version, "
        "original_size_bytes) VALUES (?, 'bench', ?, 2000000, 2000, 'rust-v2', 2000000)");
    auto file = db->prepare(
        "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, hash_algo, size, storage_path, object_hash) "
        "VALUES (?, ?, ?, 'blake3', 1000, ?, ?)");
    for (int c = from; c < count; ++c) {
        char created[64];
        std::snprintf(created, sizeof created, "2025-01-01T00:%02d:%02d.%06dZ", c / 3600 % 60, c / 60 % 60, c % 60);
        const std::string id = base::checkpoint_id_from_time(created) + std::to_string(c);
        cp->reset();
        (void)cp->bind_text(1, id);
        (void)cp->bind_text(2, created);
        (void)cp->run();
        for (int f = 0; f < 2000; ++f) {
            // Most files unchanged between checkpoints, as in a real history.
            const std::string hash = base::blake3_hex(std::to_string(f) + (f % 50 == c % 50 ? id : ""));
            file->reset();
            (void)file->bind_text(1, id);
            (void)file->bind_text(2, "src/dir" + std::to_string(f % 40) + "/file" + std::to_string(f) + ".py");
            (void)file->bind_text(3, hash);
            (void)file->bind_text(4, "cas:" + hash);
            (void)file->bind_text(5, hash);
            (void)file->run();
        }
    }
    (void)db->exec("COMMIT");
}

void bench_listing(const fs::path& work, int reps) {
    std::printf("\n== checkpoint_list on catalogues of 2,000-file checkpoints\n");
    const fs::path small = work / "list300", large = work / "list600";
    fill_catalogue(small, 0, 300);
    fs::create_directories(large / ".tarnwick");
    fs::copy_file(small / ".tarnwick/tarnwick.db", large / ".tarnwick/tarnwick.db");
    fill_catalogue(large, 300, 600);
    auto list_outcome = [](const fs::path& root) {
        auto r = checkpoint::list(root);
        return r ? std::to_string(r->size()) : "failed: " + r.error();
    };
    std::vector<double> small_ms, large_ms;
    double peak = 0;
    for (int rep = 0; rep < reps; ++rep) {
        const Sample s = in_child([&] { return list_outcome(small); });
        const Sample l = in_child([&] { return list_outcome(large); });
        if (s.outcome != "300" || l.outcome != "600") std::printf("  listing: %s / %s\n", s.outcome.c_str(), l.outcome.c_str());
        small_ms.push_back(s.ms);
        large_ms.push_back(l.ms);
        peak = std::max(peak, l.peak_mib);
    }
    std::printf("  300 checkpoints (600,000 file rows):   best %8.1f ms   median %8.1f ms\n", best(small_ms),
                median(small_ms));
    std::printf("  600 checkpoints (1,200,000 file rows): best %8.1f ms   median %8.1f ms (peak RSS %.1f MiB)\n",
                best(large_ms), median(large_ms), peak);
    report("listing 600 / listing 300", paired_ratio(large_ms, small_ms), 2.5);
}

}  // namespace

int main() {
    const int reps = std::max(1, std::atoi(std::getenv("TARNWICK_BENCH_REPS") ? std::getenv("TARNWICK_BENCH_REPS") : "5"));
    const std::string only = std::getenv("TARNWICK_BENCH_ONLY") ? std::getenv("TARNWICK_BENCH_ONLY") : "";
    const fs::path work = bench::make_work_dir("checkpoint-bench");
    std::printf("checkpoint benchmark in %s, %d repetitions per figure\n", work.c_str(), reps);

    if (only.empty() || only == "headers") {
        bench::copy_headers(work / "headers");
        bench_tree("headers", work / "headers", work, reps);
        fs::remove_all(work / "headers");
    }
    if (only.empty() || only == "generated") {
        bench::generate_tree(work / "generated");
        bench_tree("generated", work / "generated", work, reps);
        fs::remove_all(work / "generated");
    }
    if (only.empty() || only == "list") bench_listing(work, reps);
    fs::remove_all(work);

    return targets.summary();
}
