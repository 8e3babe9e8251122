// Long histories in bounded memory: on catalogues of 100 and 1,000 object-store
// checkpoints of 5,000 files each (rows written straight into a real catalogue with real
// object files, every checkpoint changing 10 files of the one before):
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
// The catalogue opening (schema initialization) is timed on its own too: it is part of
// every prune and listing, and its per-opening pass over every file row of the history is
// not this benchmark's subject; the prune and listing ratios are also printed with its
// median taken off, for information.
//
// Every measured operation runs in a forked child, so its peak resident memory is its
// own; compared operations run in adjacent pairs and each ratio is the median of the
// per-pair ratios. Prunes change their catalogue, so each pair prunes the same histories
// further (100, 90, 80, ... and 1,000, 990, 980, ...): the small side only gets smaller,
// which can only make the ratio look worse.
//
// Environment: TARNWICK_BENCH_REPS (default 3) pairs per figure. The work directory
// (about 2 GB) is removed on every way out.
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
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json_writer.hpp"
#include "base/sqlite.hpp"
#include "catalogue/graph_summary.hpp"
#include "catalogue/maintenance.hpp"
#include "catalogue/viewer.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/schema.hpp"
#include "ipc/handler.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using bench::in_child;
using bench::median;
using bench::must;
using bench::paired_ratio;
using bench::Sample;

constexpr int kFiles = 5000;
constexpr int kChanged = 10;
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
    std::printf("\n== catalogue opening (schema initialization), part of every prune and listing\n");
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
        return std::to_string(pruned->first);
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
    const std::string shell = "sqlite3 " + bench::quote(db::catalogue_path(large)) + " < " + bench::quote(script) +
                              " > /dev/null";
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
    auto stmt = db->prepare("SELECT relative_path, size FROM checkpoint_files WHERE size > 0 ORDER BY relative_path ASC");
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
    std::printf("  trees identical (digest %.16s)\n", in_child([&] { return digest_of(graph_before(large)); }).outcome.c_str());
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

}  // namespace

int main() {
    const char* reps_env = std::getenv("TARNWICK_BENCH_REPS");
    const int reps = std::max(1, std::atoi(reps_env != nullptr ? reps_env : "3"));
    const fs::path work = bench::make_work_dir("long-history-bench");
    const fs::path small = work / "history100", large = work / "history1000";
    std::printf("long history benchmark in %s, %d pairs per figure\n", work.c_str(), reps);

    const auto built = std::chrono::steady_clock::now();
    bench::build_history(small, {kSmall, kFiles, kChanged});
    bench::build_history(large, {kLarge, kFiles, kChanged});
    std::printf("histories: %d and %d checkpoints x %d files, %d changed per checkpoint, built in %.0f s\n", kSmall,
                kLarge, kFiles, kChanged,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count());

    // The read-only parts first, while the histories are whole.
    const Opening opening = bench_opening(small, large, reps);
    bench_listing(large, work, reps, opening);
    bench_graph(large, reps);
    bench_tools(large, reps);
    bench_prune(small, large, reps, opening);

    fs::remove_all(work);
    return targets.summary();
}
