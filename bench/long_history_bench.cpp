// Long histories: what a long history costs against a short one, on catalogues of 10,
// 100 and 1,000 object-store checkpoints of 5,000 files each (rows written straight into
// a real catalogue with real object files, every checkpoint changing 10 files of the one
// before; the 10- and 1,000-checkpoint projects also hold a tree equal to their newest
// checkpoint, and the same histories as git commits built with fast-import):
//   - the first opening after another program wrote each catalogue (it checks every file
//     row, then records the state as clean beside the catalogue), printed for reference;
//     then the everyday opening on 100 and 1,000;
//   - `checkpoint_diff` of the two newest checkpoints, the full restore preview of the
//     newest and an unchanged `checkpoint_create` ("no_changes"): each at most 1.3x on
//     1,000 checkpoints against 10; git's `diff --stat`, `status` and `add -A` on the same
//     histories for context, and a creation with 10 changed files (no target);
//   - `checkpoint_prune` removing 10 checkpoints: time on 1,000 at most 1.3x its time on
//     100, peak memory under 64 MiB;
//   - `checkpoint_list` on 1,000 (the dispatcher's answer written to /dev/null, as one-shot
//     mode writes it): peak memory under 64 MiB, time at most 1.2x that of the sqlite3
//     shell running the same SELECTs (the checkpoint rows, then each checkpoint's files)
//     into /dev/null;
//   - the size graph before (every file row sorted by path, each walked into the tree) and
//     now (rows as stored, each path walked once): both figures, and the two trees must be
//     identical;
//   - the viewer and the maintenance dry run on 1,000: figures only.
//
// Every measured operation runs in a forked child, so its peak resident memory is its
// own; compared operations run in adjacent pairs and each ratio is the median of the
// per-pair ratios. Prunes change their catalogue, so each pair prunes the same histories
// further (100, 90, 80, ... and 1,000, 990, 980, ...): the small side only gets smaller,
// which can only make the ratio look worse.
//
// Environment: TARNWICK_BENCH_REPS (default 3) pairs per figure. The work directory
// (about 2.5 GB) is removed on every way out.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "base/sqlite.hpp"
#include "catalogue/graph_summary.hpp"
#include "catalogue/maintenance.hpp"
#include "catalogue/viewer.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "db/schema.hpp"
#include "ipc/handler.hpp"
#include "restore/preview.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using bench::in_child;
using bench::median;
using bench::must;
using bench::paired_ratio;
using bench::quote;
using bench::run_shell;
using bench::Sample;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5000;
constexpr int kChanged = 10;
constexpr int kShort = 10;
constexpr int kSmall = 100;
constexpr int kLarge = 1000;
constexpr int kPruned = 10;

bench::Targets targets;

void check(const Sample& s, const std::string& what) {
    if (!s.ok || s.outcome.rfind("failed", 0) == 0) bench::die(what + ": " + s.outcome);
}

void row(const std::string& what, const std::vector<double>& ms, double peak_mib) {
    std::printf("  %-44s median %9.1f ms   peak RSS %6.1f MiB\n", what.c_str(), median(ms), peak_mib);
}

// ---- catalogue opening ----------------------------------------------------------------

// Median opening times (small, large), subtracted for the figures "without the opening".
struct Opening {
    double small_ms = 0, large_ms = 0;
};

// Per pair, (a - a_fixed) / (b - b_fixed).
double ratio_without(const std::vector<double>& a, double a_fixed, const std::vector<double>& b, double b_fixed) {
    std::vector<double> less_a, less_b;
    for (double v : a) less_a.push_back(std::max(v - a_fixed, 1.0));
    for (double v : b) less_b.push_back(std::max(v - b_fixed, 1.0));
    return paired_ratio(less_a, less_b);
}

Opening bench_opening(const fs::path& small, const fs::path& large, int reps) {
    std::printf("\n== catalogue opening (schema initialization) of a catalogue found clean before\n");
    std::vector<double> s_ms, l_ms;
    double s_peak = 0, l_peak = 0;
    auto open = [](const fs::path& root) {
        auto db = db::open_catalogue(root);
        return db ? std::string("opened") : "failed: " + db.error();
    };
    for (int r = 0; r < reps; ++r) {
        const Sample s = in_child([&] { return open(small); });
        const Sample l = in_child([&] { return open(large); });
        check(s, "opening");
        check(l, "opening");
        s_ms.push_back(s.ms);
        l_ms.push_back(l.ms);
        s_peak = std::max(s_peak, s.peak_mib);
        l_peak = std::max(l_peak, l.peak_mib);
    }
    row("100 checkpoints", s_ms, s_peak);
    row("1,000 checkpoints", l_ms, l_peak);
    return {median(s_ms), median(l_ms)};
}

// ---- prune ----------------------------------------------------------------------------

void bench_prune(const fs::path& small, const fs::path& large, int reps, const Opening& opening) {
    std::printf("\n== checkpoint_prune removing %d checkpoints\n", kPruned);
    std::vector<double> s_ms, l_ms;
    double peak = 0;
    int s_count = kSmall, l_count = kLarge;
    auto prune = [](const fs::path& root, int count) {
        auto pruned = checkpoint::prune(root, static_cast<std::uint64_t>(count - kPruned));
        if (!pruned) return "failed: " + pruned.error();
        return std::to_string(pruned->removed);
    };
    for (int r = 0; r < reps; ++r) {
        const Sample s = in_child([&] { return prune(small, s_count); });
        const Sample l = in_child([&] { return prune(large, l_count); });
        check(s, "prune");
        check(l, "prune");
        if (s.outcome != std::to_string(kPruned) || l.outcome != std::to_string(kPruned)) {
            bench::die("prune removed " + s.outcome + " / " + l.outcome);
        }
        s_count -= kPruned;
        l_count -= kPruned;
        s_ms.push_back(s.ms);
        l_ms.push_back(l.ms);
        peak = std::max({peak, s.peak_mib, l.peak_mib});
    }
    row("from 100 (and fewer)", s_ms, 0);
    row("from 1,000 (and fewer)", l_ms, peak);
    targets.report("prune 10: 1,000 checkpoints / 100 checkpoints", paired_ratio(l_ms, s_ms), 1.3);
    targets.report("prune 10 from 1,000: peak RSS (MiB)", peak, 64);
    std::printf("  (the same ratio without the catalogue opening: %.2f)\n",
                ratio_without(l_ms, opening.large_ms, s_ms, opening.small_ms));
}

// ---- listing --------------------------------------------------------------------------

// The dispatcher's streamed answer, written to /dev/null the way one-shot mode writes it
// to standard output.
class DevNull final : public ipc::ResponseSink {
public:
    DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~DevNull() override { ::close(fd_); }
    Status write(std::string_view bytes) override {
        bytes_ += bytes.size();
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("write to /dev/null failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    int fd_;
    std::uint64_t bytes_ = 0;
};

// The SELECTs the listing runs, as a script for the sqlite3 shell.
fs::path shell_script(const fs::path& root, const fs::path& script) {
    auto listed = must(checkpoint::list_headers(root));
    std::ofstream out(script);
    out << "SELECT checkpoint_id, created_at, message, file_count, total_size_bytes, pinned, trigger, "
           "git_commit_message FROM checkpoints ORDER BY created_at DESC, checkpoint_id DESC;\n";
    for (const auto& c : listed) {
        out << "SELECT relative_path, size FROM checkpoint_files WHERE checkpoint_id = '" << c.checkpoint_id
            << "' ORDER BY relative_path ASC;\n";
    }
    return script;
}

void bench_listing(const fs::path& large, const fs::path& work, int reps, const Opening& opening) {
    std::printf("\n== checkpoint_list on 1,000 checkpoints of 5,000 files\n");
    const fs::path script = shell_script(large, work / "listing.sql");
    const std::string shell =
        "sqlite3 " + bench::quote(db::catalogue_path(large)) + " < " + bench::quote(script) + " > /dev/null";
    std::vector<double> list_ms, shell_ms;
    double peak = 0;
    std::string bytes;
    for (int r = 0; r < reps; ++r) {
        const Sample l = in_child([&] {
            DevNull sink;
            auto written = ipc::handle_into(ipc::CheckpointList{large.string()}, sink);
            return written ? std::to_string(sink.bytes()) : "failed: " + written.error();
        });
        const Sample s = in_child([&] { return bench::run_shell(shell) == 0 ? std::string("ok") : "failed: sqlite3"; });
        check(l, "listing");
        check(s, "sqlite3 shell");
        bytes = l.outcome;
        list_ms.push_back(l.ms);
        shell_ms.push_back(s.ms);
        peak = std::max(peak, l.peak_mib);
    }
    std::printf("  answer: %s bytes\n", bytes.c_str());
    row("checkpoint_list", list_ms, peak);
    row("sqlite3 shell, same SELECTs", shell_ms, 0);
    targets.report("checkpoint_list / sqlite3 shell", paired_ratio(list_ms, shell_ms), 1.2);
    targets.report("checkpoint_list on 1,000: peak RSS (MiB)", peak, 64);
    std::printf("  (the same ratio without the catalogue opening: %.2f)\n",
                ratio_without(list_ms, opening.large_ms, shell_ms, 0));
}

// ---- size graph -----------------------------------------------------------------------

// The size graph as it was read before: every row, sorted by path, walked into the tree.
Result<catalogue::graph_summary::BackupGraphSummaryReport> graph_before(const fs::path& root) {
    using namespace catalogue::graph_summary;
    auto db = base::sqlite::Connection::open(db::catalogue_path(root), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, 0);
    if (!db) return fail(db.error());
    auto stmt =
        db->prepare("SELECT relative_path, size FROM checkpoint_files WHERE size > 0 ORDER BY relative_path ASC");
    if (!stmt) return fail(stmt.error());
    BackupGraphSummaryReport report;
    report.db_exists = true;
    GraphNodeBuilder builder;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto path = stmt->text(0);
        auto size = stmt->integer(1);
        if (!path || !size) return fail("unreadable row");
        const auto components = normalized_components(*path);
        if (*size <= 0 || components.empty()) continue;
        builder.add(components, *size);
        ++report.file_row_count;
    }
    report.root = std::move(builder).into_node();
    return report;
}

template <class Report>
std::string digest_of(const Result<Report>& report) {
    if (!report) return "failed: " + report.error();
    return base::blake3_hex(base::object_members([&](base::JsonWriter& w) { report->write_members(w); }));
}

void bench_graph(const fs::path& large, int reps) {
    std::printf("\n== size graph on 1,000 checkpoints of 5,000 files\n");
    std::vector<double> before_ms, now_ms;
    double before_peak = 0, now_peak = 0;
    for (int r = 0; r < reps; ++r) {
        const Sample b = in_child([&] { return digest_of(graph_before(large)); });
        const Sample n = in_child([&] { return digest_of(catalogue::graph_summary::summarize(large)); });
        check(b, "graph before");
        check(n, "graph now");
        if (b.outcome != n.outcome) bench::die("the size graph differs from the one read before");
        before_ms.push_back(b.ms);
        now_ms.push_back(n.ms);
        before_peak = std::max(before_peak, b.peak_mib);
        now_peak = std::max(now_peak, n.peak_mib);
    }
    std::printf("  trees identical (digest %.16s)\n",
                in_child([&] { return digest_of(graph_before(large)); }).outcome.c_str());
    row("before: sorted, every row walked", before_ms, before_peak);
    row("now: stored order, each path walked once", now_ms, now_peak);
    std::printf("  now / before: %.2f\n", paired_ratio(now_ms, before_ms));
}

// ---- viewer and maintenance -----------------------------------------------------------

void bench_tools(const fs::path& large, int reps) {
    std::printf("\n== viewer and maintenance dry run on 1,000 checkpoints\n");
    std::vector<double> viewer_ms, maintenance_ms;
    double viewer_peak = 0, maintenance_peak = 0;
    for (int r = 0; r < reps; ++r) {
        const Sample v = in_child([&] { return digest_of(catalogue::viewer::inspect(large)); });
        const Sample m = in_child([&] { return digest_of(catalogue::maintenance::inspect_inner(large, false)); });
        check(v, "viewer");
        check(m, "maintenance");
        viewer_ms.push_back(v.ms);
        maintenance_ms.push_back(m.ms);
        viewer_peak = std::max(viewer_peak, v.peak_mib);
        maintenance_peak = std::max(maintenance_peak, m.peak_mib);
    }
    row("backup_db_viewer_inspect", viewer_ms, viewer_peak);
    row("backup_db_maintenance (dry run)", maintenance_ms, maintenance_peak);
}

// ---- diff, preview and creation: 1,000 against 10 checkpoints ------------------------

struct Project {
    const char* name;
    int checkpoints;
    fs::path root;
    fs::path git_dir;
    std::string newest, previous;  // checkpoint ids
};

std::string diff_outcome(const Project& p) {
    auto r = checkpoint::diff::between_checkpoints(p.root, p.previous, p.newest);
    if (!r) return "failed: " + r.error();
    return "modified " + std::to_string(r->summary.modified_count);
}

std::string preview_outcome(const Project& p) {
    auto r = restore::preview::preview_full(p.root, p.newest);
    if (!r) return "failed: " + r.error();
    return "unchanged " + std::to_string(r->summary.unchanged_count);
}

std::string create_outcome(const Project& p) {
    auto r = checkpoint::create::create_with_metadata(p.root, "bench", {});
    if (!r) return "failed: " + r.error();
    return r->unchanged() ? "no_changes" : "created";
}

std::string git_command(const fs::path& work, const Project& p) {
    return "GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(work) + " git --git-dir=" + quote(p.git_dir) +
           " --work-tree=" + quote(p.root);
}

// The same history as git commits: the first holds every file, each next one the files
// its checkpoint changed.
void build_git(const Project& p, const fs::path& work) {
    const fs::path stream = work / (std::string(p.name) + ".fast-import");
    {
        std::ofstream out(stream, std::ios::binary);
        std::vector<int> version(kFiles, 0);
        auto file = [&](int j) {
            const auto index = static_cast<std::size_t>(j);
            const std::string content = bench::history_content(index, version[index]++);
            out << "M 100644 inline " << bench::history_path(index) << "\ndata " << content.size() << "\n"
                << content << "\n";
        };
        for (int i = 0; i < p.checkpoints; ++i) {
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
    const std::string git = git_command(work, p);
    if (run_shell("git init -q --bare --initial-branch=main " + quote(p.git_dir)) != 0 ||
        run_shell(git + " fast-import --quiet < " + quote(stream)) != 0) {
        bench::die("git fast-import failed");
    }
    bench::write_text(p.git_dir / "info/exclude", ".tarnwick/\n");
    // An index of HEAD whose stat data is settled, as in a working clone.
    if (run_shell(git + " read-tree HEAD") != 0 || run_shell(git + " status --porcelain > /dev/null") != 0) {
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

// Runs `run` on both projects in adjacent pairs, alternating which side goes first so
// neither always meets the other's leftovers; returns the (short, long) times.
template <class Run>
std::pair<std::vector<double>, std::vector<double>> paired(Project (&projects)[2], int reps, Run run) {
    std::vector<double> times[2];
    for (int rep = 0; rep < reps; ++rep) {
        for (int side = 0; side < 2; ++side) {
            const auto i = static_cast<std::size_t>((rep + side) % 2);
            times[i].push_back(run(projects[i]));
        }
    }
    return {times[0], times[1]};
}

void bench_short_long(Project (&projects)[2], const fs::path& work, int reps) {
    for (auto& p : projects) {
        const auto listed = must(checkpoint::list_headers(p.root));
        if (listed.size() < 2) bench::die("history too short");
        p.newest = listed[0].checkpoint_id;
        p.previous = listed[1].checkpoint_id;
    }
    struct Operation {
        const char* name;
        std::string (*run)(const Project&);
        const char* expected_prefix;
    };
    const Operation operations[] = {
        {"checkpoint_diff of the two newest", &diff_outcome, "modified"},
        {"restore preview of the newest", &preview_outcome, "unchanged"},
        {"unchanged checkpoint_create", &create_outcome, "no_changes"},
    };
    std::printf("\n== 1,000 against 10 checkpoints, medians (ms):  %10s %10s   ratio\n", "10", "1,000");
    for (const auto& op : operations) {
        double peak = 0;
        const auto [short_ms, long_ms] = paired(projects, reps, [&](const Project& p) {
            const Sample s = in_child([&] { return op.run(p); });
            if (!s.ok || s.outcome.rfind(op.expected_prefix, 0) != 0)
                bench::die(std::string(op.name) + ": " + s.outcome);
            peak = std::max(peak, s.peak_mib);
            return s.ms;
        });
        const double ratio = paired_ratio(long_ms, short_ms);
        std::printf("  %-44s %10.1f %10.1f   %.2f   (peak RSS %.1f MiB)\n", op.name, median(short_ms), median(long_ms),
                    ratio, peak);
        targets.report(std::string(op.name) + ": 1,000 / 10 checkpoints", ratio, 1.3);
    }

    std::printf("\n   git on the same histories, for context (ms):  %10s %10s\n", "10", "1,000");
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
        const auto [short_ms, long_ms] = paired(projects, reps, [&](const Project& p) {
            const std::string git = git_command(work, p);
            std::string args = q.args;
            if (const auto at = args.find("{git}"); at != std::string::npos) args.replace(at, 5, git);
            return shell_ms(git + " " + args);
        });
        std::printf("  %-44s %10.1f %10.1f\n", q.name, median(short_ms), median(long_ms));
    }
}

// Not a target of its own, for what a creation with work to do costs: each round changes
// 10 files of both trees and checkpoints them (the histories grow by one). Last, since it
// changes the histories.
void bench_create_changed(Project (&projects)[2], int reps) {
    int round = 0;
    const auto [short_ms, long_ms] = paired(projects, reps, [&](const Project& p) {
        for (int k = 0; k < 10; ++k) {
            const auto file = static_cast<std::size_t>((round * 97 + k * 499) % kFiles);
            std::ofstream(p.root / bench::history_path(file), std::ios::app) << "changed in round " << round << "\n";
        }
        ++round;
        const Sample s = in_child([&] { return create_outcome(p); });
        if (s.outcome != "created") bench::die(std::string("creation on ") + p.name + ": " + s.outcome);
        return s.ms;
    });
    std::printf("\n== checkpoint_create with 10 files changed, no target (ms):  %10s %10s   ratio\n", "10", "1,000");
    std::printf("  %-44s %10.1f %10.1f   %.2f\n", "medians", median(short_ms), median(long_ms),
                paired_ratio(long_ms, short_ms));
}

}  // namespace

int main() {
    const char* reps_env = std::getenv("TARNWICK_BENCH_REPS");
    const int reps = std::max(1, std::atoi(reps_env != nullptr ? reps_env : "3"));
    const fs::path work = bench::make_work_dir("long-history-bench");
    const fs::path small = work / "history100";
    Project projects[2] = {{"history10", kShort, work / "history10", work / "history10.git", "", ""},
                           {"history1000", kLarge, work / "history1000", work / "history1000.git", "", ""}};
    const fs::path& large = projects[1].root;
    std::printf("long history benchmark in %s, %d pairs per figure\n", work.c_str(), reps);

    const auto built = Clock::now();
    bench::build_history(small, {kSmall, kFiles, kChanged});
    for (const auto& p : projects) {
        bench::build_history(p.root, {p.checkpoints, kFiles, kChanged, true});
        build_git(p, work);
    }
    std::printf("histories: %d, %d and %d checkpoints x %d files, %d changed per checkpoint, built in %.0f s\n", kShort,
                kSmall, kLarge, kFiles, kChanged, std::chrono::duration<double>(Clock::now() - built).count());

    // A catalogue state is recorded clean only once its main file has been quiet for two
    // seconds; then the first opening checks every row and records it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::printf("\n== first opening after another program wrote the catalogue (checks every row)\n");
    for (const fs::path& root : {projects[0].root, small, large}) {
        const Sample first = in_child([&] {
            auto db = db::open_catalogue(root);
            return db ? std::string("opened") : "failed: " + db.error();
        });
        check(first, "first opening");
        std::printf("  %-44s %9.1f ms   peak RSS %6.1f MiB\n", root.filename().c_str(), first.ms, first.peak_mib);
    }

    // The read-only parts first, while the histories are whole.
    const Opening opening = bench_opening(small, large, reps);
    bench_listing(large, work, reps, opening);
    bench_graph(large, reps);
    bench_tools(large, reps);
    bench_short_long(projects, work, reps);
    bench_prune(small, large, reps, opening);
    bench_create_changed(projects, reps);

    fs::remove_all(work);
    return targets.summary();
}
