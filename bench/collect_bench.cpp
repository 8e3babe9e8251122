// Snapshot speed and memory against plain reading and a stand-alone BLAKE3 tool.
//
// Builds two trees under a temporary folder: a copy of the system's C and C++ headers
// (/usr/include) and a generated tree of 20,000 files of mixed sizes. For each it times,
// with a warm page cache and as separate processes, `collect` (this program re-run with
// --collect), `cat` of every file and `b3sum` of every file (both through one xargs over
// the very files `collect` hashes), takes the median of several rounds, and prints the
// figures and the ratios. Target: `collect` within 1.3x of `b3sum` on both trees, with a
// peak resident size under 64 MiB.
//
//   build/bin/collect_bench [--runs N] [--keep]   (or: scripts/bench.sh collect_bench)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "snapshot/snapshot.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarnwick::snapshot::collect;

constexpr double kTargetRatio = 1.3;
constexpr double kTargetPeakMiB = 64.0;
constexpr int kGeneratedFiles = 20000;

struct ChildRun {
    double seconds = 0;
    std::string out;  // standard output, when asked for
    bool ok = false;
};

// Runs argv as a child and gives its wall time; its standard output is kept when
// `capture` is set and thrown away otherwise.
ChildRun run_child(const std::vector<std::string>& args, bool capture = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildRun run;
    int fds[2] = {-1, -1};
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
        ::close(fds[1]);
        char buffer[512];
        ssize_t n;
        while (spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
        ::close(fds[0]);
    }
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The child's own high-water resident size. The rusage of a spawned child is no use here:
// it also counts the parent's resident pages, which the child shared until its exec.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Deterministic content without a library: xorshift64.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// 20,000 files in 20 x 20 folders: mostly small sources, some medium, a few large blobs.
void generate_tree(const fs::path& root) {
    Random random;
    std::string buffer;
    for (int i = 0; i < kGeneratedFiles; ++i) {
        const int dir = i / 50;
        const fs::path folder = root / ("pkg" + std::to_string(dir / 20)) / ("mod" + std::to_string(dir % 20));
        if (i % 50 == 0) fs::create_directories(folder);
        const auto pick = random.next() % 100;
        std::uint64_t size;
        if (pick < 60) {
            size = random.between(0, 4 << 10);
        } else if (pick < 90) {
            size = random.between(4 << 10, 64 << 10);
        } else if (pick < 99) {
            size = random.between(64 << 10, 256 << 10);
        } else {
            size = random.between(256 << 10, 2 << 20);
        }
        buffer.resize(size);
        for (std::size_t k = 0; k + 8 <= size; k += 8) {
            const auto word = random.next();
            std::memcpy(buffer.data() + k, &word, 8);
        }
        std::ofstream out(folder / ("file" + std::to_string(i) + ".dat"), std::ios::binary);
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    }
}

struct TreeResult {
    std::string name;
    std::size_t files = 0;
    double mib = 0;
    double cat = 0, b3sum = 0, collect = 0, peak_mib = 0;
};

// Lists the files `collect` hashes (NUL-separated, for xargs -0) so every tool reads the
// same set; returns false when the snapshot fails.
bool write_file_list(const fs::path& root, const fs::path& list, TreeResult& result) {
    const auto files = collect(root);
    if (!files) {
        std::fprintf(stderr, "collect failed on %s: %s\n", root.c_str(), files.error().c_str());
        return false;
    }
    std::ofstream out(list, std::ios::binary);
    std::uint64_t bytes = 0;
    for (const auto& file : *files) {
        out << file.path.native() << '\0';
        bytes += file.size;
    }
    result.files = files->size();
    result.mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return true;
}

bool measure(const std::string& self, const fs::path& root, const fs::path& list, int runs, TreeResult& result) {
    const std::vector<std::string> collect_args = {self, "--collect", root.string()};
    const std::vector<std::string> cat_args = {"xargs", "-0", "-a", list.string(), "cat"};
    const std::vector<std::string> b3sum_args = {"xargs", "-0", "-a", list.string(), "b3sum"};
    // One untimed pass of each brings every file into the page cache.
    for (const auto* args : {&cat_args, &b3sum_args, &collect_args}) {
        if (!run_child(*args).ok) {
            std::fprintf(stderr, "warm-up failed: %s\n", (*args)[args->size() - 1].c_str());
            return false;
        }
    }
    std::vector<double> cat, b3sum, snapshot, peak;  // peak: MiB reported by each collect child
    for (int r = 0; r < runs; ++r) {
        // Rotate the order so no tool always runs right after another.
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0: cat.push_back(run_child(cat_args).seconds); break;
                case 1: b3sum.push_back(run_child(b3sum_args).seconds); break;
                default: {
                    const auto run = run_child(collect_args, true);
                    if (!run.ok) return false;
                    snapshot.push_back(run.seconds);
                    peak.push_back(std::strtod(run.out.c_str(), nullptr));
                }
            }
        }
    }
    result.cat = median(cat);
    result.b3sum = median(b3sum);
    result.collect = median(snapshot);
    result.peak_mib = *std::max_element(peak.begin(), peak.end());
    return true;
}

int collect_once(const char* root) {
    const auto files = collect(root);
    if (!files) {
        std::fprintf(stderr, "%s\n", files.error().c_str());
        return 1;
    }
    std::printf("%.1f\n", peak_rss_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--collect") == 0) return collect_once(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) {
        std::printf("%.1f\n", peak_rss_mib());
        return 0;
    }

    int runs = 7;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--keep]\n", argv[0]);
            return 2;
        }
    }
    const std::string self = fs::canonical("/proc/self/exe").string();

    std::string templ = (fs::temp_directory_path() / "tarnwick-collect-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = templ;
    std::fprintf(stderr, "building trees under %s ...\n", work.c_str());
    const fs::path headers = work / "headers";
    if (!run_child({"cp", "-R", "/usr/include", headers.string()}).ok) {
        std::fprintf(stderr, "copying /usr/include failed\n");
        return 1;
    }
    const fs::path generated = work / "generated";
    generate_tree(generated);

    std::vector<TreeResult> results(2);
    results[0].name = "system headers";
    results[1].name = "generated";
    const fs::path roots[] = {headers, generated};
    bool ok = true;
    for (int t = 0; t < 2 && ok; ++t) {
        const fs::path list = work / ("list" + std::to_string(t));
        ok = write_file_list(roots[t], list, results[t]) && measure(self, roots[t], list, runs, results[t]);
    }
    const double idle_mib = std::strtod(run_child({self, "--idle"}, true).out.c_str(), nullptr);
    if (!keep) fs::remove_all(work);
    if (!ok) return 1;

    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("collect_bench: medians of %d runs, %zu hashing workers, load average %.2f at the end\n", runs,
                tarnwick::snapshot::worker_count(), load[0]);
    std::printf("%-15s %7s %9s %9s %9s %11s %13s %11s %12s\n", "tree", "files", "MiB", "cat s", "b3sum s", "collect s",
                "collect/b3sum", "collect/cat", "peak MiB");
    bool pass = true;
    for (const auto& r : results) {
        const double to_b3sum = r.collect / r.b3sum;
        const double to_cat = r.collect / r.cat;
        std::printf("%-15s %7zu %9.1f %9.4f %9.4f %11.4f %12.2fx %10.2fx %12.1f\n", r.name.c_str(), r.files, r.mib,
                    r.cat, r.b3sum, r.collect, to_b3sum, to_cat, r.peak_mib);
        pass = pass && to_b3sum <= kTargetRatio && r.peak_mib < kTargetPeakMiB;
    }
    std::printf("peak MiB of this program doing nothing: %.1f\n", idle_mib);
    std::printf("target: collect <= %.1fx b3sum and peak < %.0f MiB on both trees: %s\n", kTargetRatio, kTargetPeakMiB,
                pass ? "met" : "MISSED");
    return 0;
}
