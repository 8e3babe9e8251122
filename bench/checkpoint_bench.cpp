// Checkpoint creation and listing against their speed and memory targets, on a copy of
// the system's headers (/usr/include), on a generated 100,000-file tree and, for memory,
// on a generated 300,000-file tree of small files:
//   - first checkpoint vs `git add -A && git commit` into a fresh shadow repository of the
//     same tree (target: at most 0.3x);
//   - unchanged re-checkpoint ("no_changes") vs `git add -A` on that repository, whose
//     index is fresh and not racily clean (at most 0.7x), reading less than 1% of the
//     tree's bytes (the tree is dropped from the page cache first; what the run brought
//     back is what it read; the process's whole read count is printed beside it);
//   - checkpoint after changing 10 files vs `git add -A && git commit` of the same change
//     (at most 1.0x on the headers; printed for the generated tree);
//   - peak memory of every creation: under 64 MiB plus 1 KiB per file; of the first
//     creation of the 300,000-file tree: under 64 MiB plus 400 bytes per file; of the
//     stat cache (a snapshot with it against one without): about 200 bytes per file;
//   - listing 600 vs 300 checkpoints of 2,000 files each (at most 2.5x).
// Creations run the engine executable (one `checkpoint_create` request on its standard
// input, as the front end runs it) and git runs without a shell, both as their own
// processes, so their times, peak memory and bytes read are their own; the stat cache's
// share of memory is measured in children forked from this process. The things compared
// run in adjacent pairs, and each ratio is the median of the per-pair ratios, so
// load from other work on the machine that drifts over the minutes of a run hits both
// sides of every pair alike. Dirty pages are synced before every timed run.
//
// Environment: TARNWICK_BENCH_REPS (default 5) repetitions per figure;
// TARNWICK_BENCH_ONLY=headers|generated|memory|list to run one part.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

constexpr double kMiB = 1024.0 * 1024.0;

using bench::best;
using bench::in_child;
using bench::median;
using bench::paired_ratio;
using bench::quote;
using bench::run_shell;
using bench::Sample;

bench::Targets targets;

void report(const std::string& what, double value, double limit) { targets.report(what, value, limit); }

// The engine answering one `checkpoint_create`, as the front end runs it.
bench::ProcessRun create_in_engine(const fs::path& root) {
    const nlohmann::json request = {{"command", "checkpoint_create"}, {"root", root.string()}, {"message", "bench"}};
    return bench::run_process({bench::engine_executable()}, request.dump());
}

std::string result_of(const bench::ProcessRun& run) {
    for (const char* word : {"no_changes", "created"}) {
        if (run.out.find(std::string("\"result\":\"") + word + "\"") != std::string::npos) return word;
    }
    return "failed: " + run.out.substr(0, 300);
}

void expect(const bench::ProcessRun& run, const char* word, const char* what) {
    if (result_of(run) != word) std::printf("  %s: %s\n", what, result_of(run).c_str());
}

void expect_git(const bench::ProcessRun& run, const char* what) {
    if (run.exit_code != 0) std::printf("  git %s failed\n", what);
}

void line(const char* what, const std::vector<double>& v) {
    std::printf("  %-52s best %9.1f ms   median %9.1f ms\n", what, best(v), median(v));
}

std::uint64_t size_on_disk(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// A shadow repository of `tree` that leaves the engine's metadata out, as the snapshot does.
bench::ShadowGit make_shadow(const fs::path& tree, const fs::path& work, const std::string& name) {
    bench::ShadowGit git{work / (name + "-shadow.git"), tree, work / "home"};
    fs::remove_all(git.git_dir);
    fs::create_directories(git.home);
    if (run_shell("git init -q --bare " + quote(git.git_dir)) != 0) bench::die("git init failed");
    bench::write_text(git.git_dir / "info/exclude", ".tarnwick/\n");
    return git;
}

void bench_tree(const std::string& name, const fs::path& tree, const fs::path& work, int reps, int first_reps,
                bool changed_target) {
    // The files a snapshot takes in (ignored directories left out), as the engine sees them.
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
    {
        auto snapshot = snapshot::take(tree);
        if (!snapshot) bench::die(snapshot.error());
        for (std::size_t i = 0; i < snapshot->size(); ++i) {
            files.push_back(snapshot->path(i));
            bytes += snapshot->file_size(i);
        }
    }
    const std::size_t file_count = files.size();
    std::printf("\n== %s: %zu files, %.1f MiB\n", name.c_str(), file_count, static_cast<double>(bytes) / kMiB);

    // First checkpoints, each against a commit into a fresh shadow repository.
    std::vector<double> git_first_ms, first_ms, git_first_cpu, first_cpu, peaks;
    bench::ShadowGit git;
    for (int rep = 0; rep < first_reps; ++rep) {
        fs::remove_all(tree / ".tarnwick");
        git = make_shadow(tree, work, name);
        const auto add = git.measure({"add", "-A"});
        const auto commit = git.measure({"commit", "-q", "-m", "first"});
        expect_git(add, "add");
        expect_git(commit, "commit");
        git_first_ms.push_back(add.ms + commit.ms);
        git_first_cpu.push_back(add.cpu_ms + commit.cpu_ms);
        const auto first = create_in_engine(tree);
        expect(first, "created", "first checkpoint");
        first_ms.push_back(first.ms);
        first_cpu.push_back(first.cpu_ms);
        peaks.push_back(first.peak_mib);
    }

    // The unchanged re-checkpoint against `git add -A` on an index that is fresh: written
    // long after the files last changed, so no entry is racily clean and git too only
    // compares metadata.
    std::vector<double> unchanged_ms, git_add_ms;
    std::uint64_t unchanged_read = 0;
    for (int rep = 0; rep < reps; ++rep) {
        const auto u = create_in_engine(tree);
        expect(u, "no_changes", "unchanged checkpoint");
        const auto g = git.measure({"add", "-A"});
        expect_git(g, "add");
        unchanged_ms.push_back(u.ms);
        git_add_ms.push_back(g.ms);
        unchanged_read = u.bytes_read;
        peaks.push_back(u.peak_mib);
    }
    // What of the tree an unchanged re-checkpoint reads: dropped from the page cache
    // before, counted in it after.
    bench::evict_from_page_cache(files);
    const std::uint64_t resident_before = bench::resident_bytes(files);
    expect(create_in_engine(tree), "no_changes", "unchanged checkpoint");
    const std::uint64_t resident_after = bench::resident_bytes(files);
    const std::uint64_t tree_read = resident_after > resident_before ? resident_after - resident_before : 0;

    // Rounds of 10 changed files: the checkpoint against `git add -A && git commit` of the
    // same change, taking turns at going first.
    std::vector<double> changed_ms, git_commit_ms, changed_cpu;
    const std::size_t step = std::max<std::size_t>(1, file_count / 10);
    for (int rep = 0; rep < reps; ++rep) {
        for (std::size_t k = 0; k < 10; ++k) {
            std::ofstream(files[(k * step + static_cast<std::size_t>(rep)) % file_count], std::ios::app)
                << "\n// changed in round " << rep << "\n";
        }
        auto ours = [&] {
            const auto x = create_in_engine(tree);
            expect(x, "created", "changed checkpoint");
            changed_ms.push_back(x.ms);
            changed_cpu.push_back(x.cpu_ms);
            peaks.push_back(x.peak_mib);
        };
        auto theirs = [&] {
            const auto add = git.measure({"add", "-A"});
            const auto commit = git.measure({"commit", "-q", "-m", "round"});
            expect_git(add, "add");
            expect_git(commit, "commit");
            git_commit_ms.push_back(add.ms + commit.ms);
        };
        if (rep % 2 == 0) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    fs::remove_all(git.git_dir);

    line("git add -A && git commit (fresh shadow):", git_first_ms);
    line("first checkpoint:", first_ms);
    line("git add -A && git commit (fresh shadow), processor:", git_first_cpu);
    line("first checkpoint, processor:", first_cpu);
    line("git add -A (fresh index, nothing changed):", git_add_ms);
    line("unchanged re-checkpoint (no_changes):", unchanged_ms);
    line("git add -A && git commit (10 files changed):", git_commit_ms);
    line("checkpoint after changing 10 files:", changed_ms);
    line("checkpoint after changing 10 files, processor:", changed_cpu);
    std::printf(
        "  unchanged re-checkpoint read %.2f MiB of the tree's %.1f MiB (%.3f%%); the process read %.2f MiB "
        "in all (catalogue %.2f MiB, stat cache %.2f MiB on disk)\n",
        static_cast<double>(tree_read) / kMiB, static_cast<double>(bytes) / kMiB,
        100.0 * static_cast<double>(tree_read) / static_cast<double>(bytes), static_cast<double>(unchanged_read) / kMiB,
        static_cast<double>(size_on_disk(tree / ".tarnwick/tarnwick.db") +
                            size_on_disk(tree / ".tarnwick/tarnwick.db-wal")) /
            kMiB,
        static_cast<double>(size_on_disk(tree / ".tarnwick/stat_cache")) / kMiB);
    const double peak = *std::max_element(peaks.begin(), peaks.end());
    std::printf("  peak RSS of an engine creating a checkpoint: %.1f MiB; above 64 MiB: %.0f bytes/file\n", peak,
                std::max(0.0, peak - 64.0) * kMiB / static_cast<double>(file_count));
    report(name + ": first checkpoint / git add+commit", paired_ratio(first_ms, git_first_ms), 0.30);
    // Both sides wait for the disk to take what they wrote, which on slow disks decides the
    // wall time; the processor time compares the work itself.
    report(name + ": first checkpoint / git add+commit, processor time", paired_ratio(first_cpu, git_first_cpu), 0.30);
    report(name + ": unchanged / git add -A", paired_ratio(unchanged_ms, git_add_ms), 0.70);
    report(name + ": % of the tree read when unchanged",
           100.0 * static_cast<double>(tree_read) / static_cast<double>(bytes), 1.0);
    const double changed_ratio = paired_ratio(changed_ms, git_commit_ms);
    if (changed_target) {
        report(name + ": 10 files changed / git add+commit", changed_ratio, 1.0);
    } else {
        std::printf("  %-58s %7.3f  (printed only)\n", (name + ": 10 files changed / git add+commit").c_str(),
                    changed_ratio);
    }
    report(name + ": peak MiB / (64 MiB + 1 KiB per file)", peak / (64.0 + static_cast<double>(file_count) / 1024.0),
           1.0);
}

// ---- memory on a large tree -----------------------------------------------------------------

std::string take_outcome(const fs::path& root, bool cache) {
    auto r = snapshot::take(root, snapshot::TakeOptions{.stat_cache = cache});
    return r ? std::to_string(r->size()) : "failed: " + r.error();
}

void bench_memory(const fs::path& tree) {
    const std::size_t files = bench::project_files(tree).size();
    std::printf("\n== memory: generated tree of %zu small files\n", files);
    const auto first = create_in_engine(tree);
    expect(first, "created", "first checkpoint");
    const auto unchanged = create_in_engine(tree);
    expect(unchanged, "no_changes", "unchanged checkpoint");
    // The stat cache's share: a snapshot through it against one that reads every file,
    // each in a child forked from this small process.
    const Sample with = in_child([&] { return take_outcome(tree, true); });
    const Sample without = in_child([&] { return take_outcome(tree, false); });
    const double n = static_cast<double>(files);
    const double cache_per_file = (with.peak_mib - without.peak_mib) * kMiB / n;
    std::printf("  first checkpoint: %.1f s, peak %.1f MiB (%.0f bytes/file above 64 MiB)\n", first.ms / 1000,
                first.peak_mib, std::max(0.0, first.peak_mib - 64.0) * kMiB / n);
    std::printf("  unchanged re-checkpoint: %.0f ms, peak %.1f MiB\n", unchanged.ms, unchanged.peak_mib);
    std::printf(
        "  snapshot with the stat cache: peak %.1f MiB; reading every file: %.1f MiB (%.0f bytes/file); "
        "cache file %.0f bytes/file\n",
        with.peak_mib, without.peak_mib, cache_per_file,
        static_cast<double>(size_on_disk(tree / ".tarnwick/stat_cache")) / n);
    report("memory: first creation peak MiB / (64 MiB + 400 B per file)", first.peak_mib / (64.0 + n * 400 / kMiB),
           1.0);
    report("memory: stat cache bytes per file", cache_per_file, 200);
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
        if (s.outcome != "300" || l.outcome != "600")
            std::printf("  listing: %s / %s\n", s.outcome.c_str(), l.outcome.c_str());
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
    const int reps =
        std::max(1, std::atoi(std::getenv("TARNWICK_BENCH_REPS") ? std::getenv("TARNWICK_BENCH_REPS") : "5"));
    const std::string only = std::getenv("TARNWICK_BENCH_ONLY") ? std::getenv("TARNWICK_BENCH_ONLY") : "";
    const fs::path work = bench::make_work_dir("checkpoint-bench");
    std::printf("checkpoint benchmark in %s, %d repetitions per figure\n", work.c_str(), reps);

    if (only.empty() || only == "headers") {
        bench::copy_headers(work / "headers");
        bench_tree("headers", work / "headers", work, reps, std::max(2, reps / 2), true);
        fs::remove_all(work / "headers");
    }
    if (only.empty() || only == "generated") {
        bench::generate_tree(work / "generated", 100000);
        bench_tree("generated", work / "generated", work, reps, 1, false);
        fs::remove_all(work / "generated");
    }
    if (only.empty() || only == "memory") {
        bench::generate_tree(work / "memory", 300000, true);
        bench_memory(work / "memory");
        fs::remove_all(work / "memory");
    }
    if (only.empty() || only == "list") bench_listing(work, reps);
    fs::remove_all(work);

    return targets.summary();
}
