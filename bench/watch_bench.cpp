// The watching daemon (`tarnwick daemon start --watch`) on a generated tree of 50,000
// files, against its targets, measured in one run:
//   - an unchanged checkpoint ("no_changes") through the daemon vs `git add -A` on a
//     shadow repository whose index is fresh (target: at most 0.2x);
//   - a checkpoint after changing 10 files through the daemon vs the format's floor:
//     SQLite adding the same checkpoint row, file rows and reference counts in one
//     transaction (`INSERT ... SELECT`) on a copy of the catalogue (at most 1.1x); the
//     ratio to `git add -A && git commit` of the same change is printed beside it;
//   - the daemon's processor time over a minute of an idle tree (at most 1%);
//   - its peak resident memory (at most 64 MiB plus 1 KiB per watched folder).
// Automatic checkpoints are held off (quiet and max-wait of an hour), so only the
// measured requests write. The things compared run in adjacent pairs, each ratio the
// median of the per-pair ratios.
//
// Environment: TARNWICK_BENCH_REPS (default 5) pairs per figure; TARNWICK_BENCH_IDLE
// seconds of idle measure (default 60).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "base/fs.hpp"
#include "base/sqlite.hpp"
#include "base/unix_socket.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tarnwick::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 50000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request line, one answer line, over one connection.
class Client {
public:
    explicit Client(const fs::path& root) {
        auto fd = tarnwick::base::connect_unix(root / ".tarnwick/engine.sock");
        if (!fd) bench::die("connect: " + fd.error());
        fd_ = std::move(*fd);
    }
    std::string ask(const std::string& payload) {
        const std::string line = R"({"request_id":"b","payload":)" + payload + "}\n";
        if (!tarnwick::base::write_full(fd_.get(), line)) bench::die("send failed");
        std::string answer;
        char buffer[65536];
        for (;;) {
            if (const auto end = answer.find('\n'); end != std::string::npos) return answer.substr(0, end);
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) bench::die("the daemon closed the connection");
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    tarnwick::base::UniqueFd fd_;
};

std::string result_of(const std::string& answer) {
    const auto at = answer.find("\"result\":\"", answer.find("\"payload\""));
    if (at == std::string::npos) return answer.substr(0, 300);
    const auto from = at + 10;
    return answer.substr(from, answer.find('"', from) - from);
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double peak_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The floor of a checkpoint of `root`: the newest checkpoint's rows copied as a new
// checkpoint, and its objects' reference counts raised, in one transaction on a copy of
// the catalogue. Milliseconds of the transaction, commit included.
double floor_ms(const fs::path& root, const fs::path& work) {
    const fs::path copy = work / "floor";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const char* name : {"tarnwick.db", "tarnwick.db-wal"}) {
        if (fs::exists(root / ".tarnwick" / name)) fs::copy_file(root / ".tarnwick" / name, copy / name);
    }
    auto db = bench::must(tarnwick::base::sqlite::Connection::open(copy / "tarnwick.db",
                                                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 5000));
    bench::must(db.exec("PRAGMA journal_mode = WAL"));
    bench::must(db.exec("PRAGMA synchronous = NORMAL"));
    bench::must(db.exec("PRAGMA foreign_keys = ON"));
    bench::run_shell("sync");
    const auto start = Clock::now();
    bench::must(db.exec("BEGIN DEFERRED"));
    bench::must(
        db.exec("CREATE TEMP TABLE newest AS SELECT checkpoint_id FROM checkpoints ORDER BY created_at DESC LIMIT 1"));
    bench::must(db.exec(
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, "
        "engine_version, parent_checkpoint_id, trigger, original_size_bytes, stored_size_bytes, reused_file_count, "
        "changed_file_count) SELECT checkpoint_id || 'f', message, created_at, 0, total_size_bytes, file_count, "
        "engine_version, checkpoint_id, trigger, original_size_bytes, stored_size_bytes, reused_file_count, "
        "changed_file_count FROM checkpoints WHERE checkpoint_id = (SELECT checkpoint_id FROM newest)"));
    bench::must(db.exec(
        "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, hash_algo, size, storage_path, object_hash, "
        "file_mode) SELECT checkpoint_id || 'f', relative_path, hash, hash_algo, size, storage_path, object_hash, "
        "file_mode FROM checkpoint_files WHERE checkpoint_id = (SELECT checkpoint_id FROM newest)"));
    bench::must(db.exec(
        "UPDATE cas_objects SET ref_count = ref_count + 1 WHERE hash IN (SELECT object_hash FROM checkpoint_files "
        "WHERE checkpoint_id = (SELECT checkpoint_id FROM newest))"));
    bench::must(db.exec("COMMIT"));
    return ms_since(start);
}

}  // namespace

int main() {
    const int reps =
        std::max(1, std::atoi(std::getenv("TARNWICK_BENCH_REPS") ? std::getenv("TARNWICK_BENCH_REPS") : "5"));
    const int idle_seconds =
        std::max(1, std::atoi(std::getenv("TARNWICK_BENCH_IDLE") ? std::getenv("TARNWICK_BENCH_IDLE") : "60"));
    const fs::path work = bench::make_work_dir("watch_bench");
    bench::remove_on_failure(work);
    const fs::path tree = work / "tree";
    bench::generate_tree(tree, kFiles, true);
    std::size_t folders = 1;
    for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) ++folders;
    }
    const std::string cli = (fs::canonical("/proc/self/exe").parent_path() / "tarnwick").string();
    std::printf("== watch_bench: %d files in %zu folders\n", kFiles, folders);

    bench::ShadowGit git{work / "shadow.git", tree, work / "home"};
    fs::create_directories(git.home);
    if (bench::run_shell("git init -q --bare " + bench::quote(git.git_dir)) != 0) bench::die("git init failed");
    bench::write_text(git.git_dir / "info/exclude", ".tarnwick/\n");
    if (git.measure({"add", "-A"}).exit_code != 0 || git.measure({"commit", "-q", "-m", "first"}).exit_code != 0) {
        bench::die("git commit failed");
    }

    if (bench::run_shell(bench::quote(cli) + " -q -C " + bench::quote(tree) +
                         " daemon start --watch --quiet 3600 --max-wait 3600") != 0) {
        bench::die("the watching daemon did not start");
    }
    const pid_t daemon = static_cast<pid_t>(std::stol(*tarnwick::base::read_file(tree / ".tarnwick/engine.pid")));
    Client client(tree);
    const std::string create = R"({"command":"checkpoint_create","root":")" + tree.string() + R"(","message":"bench"})";
    {
        const auto start = Clock::now();
        const std::string first = result_of(client.ask(create));
        std::printf("  first checkpoint through the daemon: %.0f ms (%s)\n", ms_since(start), first.c_str());
    }
    // Written long after the files last changed: no entry is racily clean, so git too
    // only compares metadata.
    std::this_thread::sleep_for(2s);
    (void)git.measure({"add", "-A"});

    bench::Targets targets;
    std::vector<double> unchanged_ms, git_add_ms;
    for (int rep = 0; rep < reps; ++rep) {
        const auto start = Clock::now();
        const std::string result = result_of(client.ask(create));
        unchanged_ms.push_back(ms_since(start));
        if (result != "no_changes") std::printf("  unchanged checkpoint: %s\n", result.c_str());
        const auto g = git.measure({"add", "-A"});
        git_add_ms.push_back(g.ms);
    }
    std::printf("  unchanged checkpoint through the watching daemon: median %.1f ms; git add -A: median %.1f ms\n",
                bench::median(unchanged_ms), bench::median(git_add_ms));
    targets.report("unchanged checkpoint / git add -A", bench::paired_ratio(unchanged_ms, git_add_ms), 0.2);

    std::vector<double> changed_ms, floor, git_commit_ms;
    for (int rep = 0; rep < reps; ++rep) {
        const double f = floor_ms(tree, work);
        static const char* extensions[] = {".py", ".js", ".ts", ".md", ".json", ".txt", ".c", ".h", ".png", ".bin"};
        for (int k = 0; k < 10; ++k) {
            // Files of the generated layout, ten folders apart.
            const int i = k * 4999 + rep;
            const fs::path file = tree / ("pkg" + std::to_string(i % 20)) / ("mod" + std::to_string(i / 20 % 20)) /
                                  ("file" + std::to_string(i) + extensions[i % 10]);
            std::ofstream(file, std::ios::app) << "\n// changed in round " << rep << "\n";
        }
        const auto start = Clock::now();
        const std::string result = result_of(client.ask(create));
        changed_ms.push_back(ms_since(start));
        if (result != "created") std::printf("  changed checkpoint: %s\n", result.c_str());
        floor.push_back(f);
        const auto add = git.measure({"add", "-A"});
        const auto commit = git.measure({"commit", "-q", "-m", "round"});
        git_commit_ms.push_back(add.ms + commit.ms);
    }
    std::printf(
        "  10 changed files through the watching daemon: median %.1f ms; floor: median %.1f ms; "
        "git add -A && git commit: median %.1f ms (%.2fx git)\n",
        bench::median(changed_ms), bench::median(floor), bench::median(git_commit_ms),
        bench::paired_ratio(changed_ms, git_commit_ms));
    targets.report("10 changed files / floor", bench::paired_ratio(changed_ms, floor), 1.1);

    const double cpu_before = cpu_seconds(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle_share = (cpu_seconds(daemon) - cpu_before) / idle_seconds * 100.0;
    targets.report("idle processor time, % over " + std::to_string(idle_seconds) + " s", idle_share, 1.0);
    const double peak = peak_mib(daemon);
    std::printf("  daemon peak resident memory: %.1f MiB for %zu folders\n", peak, folders);
    targets.report("memory: peak MiB / (64 MiB + 1 KiB per folder)",
                   peak / (64.0 + static_cast<double>(folders) / 1024.0), 1.0);

    bench::run_shell(bench::quote(cli) + " -q -C " + bench::quote(tree) + " daemon stop");
    fs::remove_all(work);
    return targets.summary();
}
