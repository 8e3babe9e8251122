// The everyday questions on a long history cost what they cost on a short one. Two
// histories of one 5,000-file project, written straight into their catalogues with real
// objects: 10 checkpoints and 1,000 checkpoints (5 million file rows), 10 files changed
// from each checkpoint to the next, and a project tree equal to the newest checkpoint.
// On both, each in a forked child like a one-shot engine and in adjacent pairs:
//   - `checkpoint_diff` of the two newest checkpoints;
//   - the full restore preview of the newest checkpoint;
//   - an unchanged `checkpoint_create` ("no_changes").
// Target: each at most 1.3x on the long history against the short one (medians of the
// per-pair ratios). Before the timed runs each catalogue is opened once, as the first
// command after another program wrote it: that opening checks every row and is printed
// for reference. For context the same questions are put to git on the same histories
// (built with fast-import): `git diff --stat` of the two newest commits, `git status`
// and `git add -A` with nothing to commit.
//
// Environment: TARNWICK_BENCH_REPS (default 7) pairs per figure.
//   build/bin/history_bench   (or: scripts/bench.sh history_bench)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "db/schema.hpp"
#include "restore/preview.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using bench::median;
using bench::must;
using bench::paired_ratio;
using bench::quote;
using bench::run_shell;
using bench::Sample;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5000;
constexpr int kChanged = 10;
constexpr double kTarget = 1.3;

struct History {
    std::string name;
    int checkpoints = 0;
    fs::path root;
    fs::path git_dir;
    std::string newest, previous;  // checkpoint ids
};

std::string diff_outcome(const History& h) {
    auto r = checkpoint::diff::between_checkpoints(h.root, h.previous, h.newest);
    if (!r) return "failed: " + r.error();
    return "modified " + std::to_string(r->summary.modified_count);
}

std::string preview_outcome(const History& h) {
    auto r = restore::preview::preview_full(h.root, h.newest);
    if (!r) return "failed: " + r.error();
    return "unchanged " + std::to_string(r->summary.unchanged_count);
}

std::string create_outcome(const History& h) {
    auto r = checkpoint::create::create_with_metadata(h.root, "bench", {});
    if (!r) return "failed: " + r.error();
    return *r ? "created" : "no_changes";
}

std::string open_outcome(const History& h) {
    auto r = db::open_catalogue(h.root);
    return r ? "opened" : "failed: " + r.error();
}

// The same history as git commits: the first holds every file, each next one the files
// its checkpoint changed.
void build_git(const History& h, const fs::path& work) {
    const fs::path stream = work / (h.name + ".fast-import");
    {
        std::ofstream out(stream, std::ios::binary);
        std::vector<int> version(kFiles, 0);
        auto file = [&](int j) {
            const std::string content = bench::history_content(static_cast<std::size_t>(j), version[j]++);
            out << "M 100644 inline src/file" << j << ".txt\ndata " << content.size() << "\n" << content << "\n";
        };
        for (int i = 0; i < h.checkpoints; ++i) {
            out << "commit refs/heads/main\nmark :" << i + 1 << "\ncommitter bench <bench@example.invalid> "
                << 1704067200 + i * 60 << " +0000\ndata 6\nbench\n";
            if (i > 0) out << "from :" << i << "\n";
            if (i == 0) {
                for (int j = 0; j < kFiles; ++j) file(j);
            } else {
                for (int k = 0; k < kChanged; ++k) file((i * kChanged + k) % kFiles);
            }
            out << "\n";
        }
    }
    const std::string git = "GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(work) + " git --git-dir=" + quote(h.git_dir);
    if (run_shell("git init -q --bare --initial-branch=main " + quote(h.git_dir)) != 0 ||
        run_shell(git + " fast-import --quiet < " + quote(stream)) != 0) {
        bench::die("git fast-import failed");
    }
    bench::write_text(h.git_dir / "info/exclude", ".tarnwick/\n");
    // An index of HEAD whose stat data is settled, as in a working clone.
    if (run_shell(git + " --work-tree=" + quote(h.root) + " read-tree HEAD") != 0 ||
        run_shell(git + " --work-tree=" + quote(h.root) + " status --porcelain > /dev/null") != 0) {
        bench::die("git index setup failed");
    }
    fs::remove(stream);
}

double shell_ms(const std::string& command) {
    ::sync();
    const auto start = Clock::now();
    if (run_shell(command) != 0) std::printf("  failed: %s\n", command.c_str());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int reps_from_env() {
    const char* text = std::getenv("TARNWICK_BENCH_REPS");
    const int reps = text != nullptr ? std::atoi(text) : 7;
    return std::max(reps, 1);
}

}  // namespace

int main() {
    const int reps = reps_from_env();
    const fs::path work = bench::make_work_dir("history-bench");
    std::vector<History> histories = {{"short", 10, work / "short", work / "short.git", "", ""},
                                      {"long", 1000, work / "long", work / "long.git", "", ""}};
    for (auto& h : histories) {
        const auto started = Clock::now();
        bench::build_history(h.root, {h.checkpoints, kFiles, kChanged, true});
        build_git(h, work);
        std::printf("%s history: %d checkpoints x %d files (%lld file rows), catalogue %.0f MiB, built in %.1f s\n",
                    h.name.c_str(), h.checkpoints, kFiles, static_cast<long long>(h.checkpoints) * kFiles,
                    static_cast<double>(fs::file_size(db::catalogue_path(h.root))) / (1024.0 * 1024.0),
                    std::chrono::duration<double>(Clock::now() - started).count());
    }

    // A catalogue state is recorded clean only once its main file has been quiet for two
    // seconds; then the first opening checks every row and records it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::printf("\nfirst opening after another program wrote the catalogue (checks every row):\n");
    for (const auto& h : histories) {
        const Sample first = bench::in_child([&] { return open_outcome(h); });
        std::printf("  %-6s %9.1f ms  (%s)\n", h.name.c_str(), first.ms, first.outcome.c_str());
    }
    for (auto& h : histories) {
        const auto listed = must(checkpoint::list_headers(h.root));
        if (listed.size() < 2) bench::die("history too short");
        h.newest = listed[0].checkpoint_id;
        h.previous = listed[1].checkpoint_id;
    }

    struct Operation {
        const char* name;
        std::string (*run)(const History&);
        const char* expected_prefix;
    };
    const Operation operations[] = {
        {"checkpoint_diff of the two newest", &diff_outcome, "modified"},
        {"restore preview of the newest", &preview_outcome, "unchanged"},
        {"unchanged checkpoint_create", &create_outcome, "no_changes"},
    };
    bench::Targets targets;
    std::printf("\n%d pairs each, medians (ms):          %10s %10s   ratio long/short\n", reps, "short", "long");
    for (const auto& op : operations) {
        std::vector<double> short_ms, long_ms;
        for (int rep = 0; rep < reps; ++rep) {
            // Alternate which side goes first, so neither always meets the other's leftovers.
            for (int side = 0; side < 2; ++side) {
                const History& h = histories[static_cast<std::size_t>((rep + side) % 2)];
                const Sample s = bench::in_child([&] { return op.run(h); });
                if (!s.ok || s.outcome.rfind(op.expected_prefix, 0) != 0) {
                    std::printf("  %s on %s: %s\n", op.name, h.name.c_str(), s.outcome.c_str());
                }
                (&h == &histories[0] ? short_ms : long_ms).push_back(s.ms);
            }
        }
        const double ratio = paired_ratio(long_ms, short_ms);
        std::printf("  %-36s %10.1f %10.1f   %.2f\n", op.name, median(short_ms), median(long_ms), ratio);
        targets.report(std::string(op.name) + ": long / short history", ratio, kTarget);
    }

    std::printf("\ngit on the same histories, for context (medians, ms):  %10s %10s\n", "short", "long");
    struct GitQuestion {
        const char* name;
        std::string args;
    };
    const GitQuestion questions[] = {
        {"git diff --stat of the two newest commits", "diff --stat HEAD~1 HEAD > /dev/null"},
        {"git status", "status --porcelain > /dev/null"},
        {"git add -A, nothing to commit", "add -A && {git} diff --cached --quiet"},
    };
    for (const auto& q : questions) {
        std::vector<double> times[2];
        for (int rep = 0; rep < reps; ++rep) {
            for (std::size_t i = 0; i < histories.size(); ++i) {
                const auto& h = histories[i];
                const std::string git = "GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(work) + " git --git-dir=" +
                                        quote(h.git_dir) + " --work-tree=" + quote(h.root);
                std::string args = q.args;
                if (const auto at = args.find("{git}"); at != std::string::npos) args.replace(at, 5, git);
                times[i].push_back(shell_ms(git + " " + args));
            }
        }
        std::printf("  %-52s %10.1f %10.1f\n", q.name, median(times[0]), median(times[1]));
    }

    // Not a target of its own, for what a creation with work to do costs: each round
    // changes 10 files of both trees and checkpoints them (the histories grow by one).
    std::printf("\nwith work to do, no target (medians, ms):  %10s %10s   ratio long/short\n", "short", "long");
    {
        std::vector<double> short_ms, long_ms;
        for (int rep = 0; rep < reps; ++rep) {
            for (int side = 0; side < 2; ++side) {
                const History& h = histories[static_cast<std::size_t>((rep + side) % 2)];
                for (int k = 0; k < 10; ++k) {
                    std::ofstream(h.root / ("src/file" + std::to_string((rep * 97 + k * 499) % kFiles) + ".txt"),
                                  std::ios::app)
                        << "changed in round " << rep << "\n";
                }
                const Sample s = bench::in_child([&] { return create_outcome(h); });
                if (s.outcome != "created") std::printf("  creation on %s: %s\n", h.name.c_str(), s.outcome.c_str());
                (&h == &histories[0] ? short_ms : long_ms).push_back(s.ms);
            }
        }
        std::printf("  %-40s %10.1f %10.1f   %.2f\n", "checkpoint_create, 10 files changed",
                    median(short_ms), median(long_ms), paired_ratio(long_ms, short_ms));
    }

    const int status = targets.summary();
    fs::remove_all(work);
    return status;
}
