// What the benchmarks share: stopping on a failed setup step, timing an operation in a
// forked child (so its peak resident memory is its own), pairing and summarising runs,
// the trees they measure (a copy of the system headers, a generated tree) and a long
// history written straight into a catalogue. Benchmarks are single-threaded programs;
// none of this is meant for concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::bench {

namespace fs = std::filesystem;

// Removed by `die` before it exits, so a failed run leaves no trees behind.
void remove_on_failure(const fs::path& work);
[[noreturn]] void die(const std::string& what);

template <class T>
T must(Result<T> result) {
    if (!result) die(result.error());
    return std::move(*result);
}
inline void must(const Status& status) {
    if (!status) die(status.error());
}

// A fresh temporary directory named after the benchmark.
fs::path make_work_dir(const std::string& name);

struct Sample {
    double ms = 0;
    double cpu_ms = 0;  // the child's user and system time, whole process
    double peak_mib = 0;
    bool ok = false;
    std::string outcome;  // what `op` returned, or why the child gave none
};

// Runs `op` in a forked child after a `sync` and reports its time (the operation only),
// its outcome word, the child's processor time and its peak resident memory.
Sample in_child(const std::function<std::string()>& op);

// A program run to its end as its own process: its wall time from start to exit, its
// processor time, its peak resident memory, the bytes it read (`rchar` of its /proc/<pid>/io, read before it is
// reaped), its exit status and what it wrote on standard output.
struct ProcessRun {
    double ms = 0;
    double cpu_ms = 0;  // user and system time of the process and the children it waited for
    double peak_mib = 0;
    std::uint64_t bytes_read = 0;
    int exit_code = -1;
    std::string out;
};

// Runs `argv` after a `sync`, with `input` on its standard input and `extra_env` added to
// the environment; standard error is thrown away.
ProcessRun run_process(const std::vector<std::string>& argv, const std::string& input,
                       const std::vector<std::string>& extra_env = {});

// The engine executable built beside the benchmarks.
std::string engine_executable();

// `/bin/sh -c command`; its exit status, or -1.
int run_shell(const std::string& command);
std::string quote(const fs::path& path);

double best(const std::vector<double>& values);
double median(std::vector<double> values);
// Median of a[i] / b[i] over adjacent pairs, so load that drifts during a run hits both
// sides of every pair alike.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b);

// Figures checked against their targets, printed as they come and once more at the end.
class Targets {
public:
    void report(const std::string& what, double value, double limit);
    // Prints the summary; 0 when every target was met, 2 otherwise.
    int summary() const;

private:
    struct Target {
        std::string what;
        double value;
        double limit;
    };
    std::vector<Target> targets_;
};

// Regular files of /usr/include, links left out.
void copy_headers(const fs::path& to);
// Regular files of `from`, links left out, to the same relative paths under `to`.
void copy_regular_files(const fs::path& from, const fs::path& to);
// `files` files in 400 directories: source-like text of many kinds, which compresses, and
// some binary files, which do not; sizes from 100 bytes to 32 KiB with one of 1 MiB in
// every thousand (`small`: from 100 bytes to 1 KiB, none larger, for trees that measure
// per-file costs). The same seed gives the same tree.
void generate_tree(const fs::path& root, int files = 20000, bool small = false);
void write_text(const fs::path& path, const std::string& content);

// Bytes this process has read so far through read-like calls (`rchar` of /proc/self/io),
// page-cache hits included.
std::uint64_t bytes_read_by_this_process();

// The regular files below `root` outside `.tarnwick/` (the engine's metadata).
std::vector<fs::path> project_files(const fs::path& root);
// Asks the kernel to drop the files' cached pages (they are clean: nothing is lost).
void evict_from_page_cache(const std::vector<fs::path>& files);
// Bytes of the files now held in the page cache: after an eviction, what was read since.
std::uint64_t resident_bytes(const std::vector<fs::path>& files);

// A git repository kept outside the tree it tracks (`--git-dir` and `--work-tree`), the
// peer the benchmarks compare with; git's own configuration files are kept out.
struct ShadowGit {
    fs::path git_dir;
    fs::path work_tree;
    fs::path home;  // an empty HOME, so no user configuration applies
    // The command prefix: `git ... --git-dir=... --work-tree=...`.
    std::string command() const;
    // Runs `git <arguments>`; its exit status.
    int run(const std::string& arguments) const;
    // Runs `git <arguments>` as its own process (no shell), measured like the engine.
    ProcessRun measure(const std::vector<std::string>& arguments) const;
};

struct HistoryShape {
    int checkpoints = 500;
    int files = 1000;
    int changed_per_checkpoint = 10;
    bool write_tree = false;  // also lay out the newest checkpoint's files under `root`
};

// A history of object-store checkpoints written straight into the catalogue of `root`,
// one transaction, checkpoints a minute apart: every checkpoint changes
// `changed_per_checkpoint` files of the one before (checkpoint i > 0 changes files
// (i * changed + k) % files, k < changed). File j is `history_path(j)` and its v-th
// version holds `history_content(j, v)`. The object files are real, so the sweep and the
// readers meet real files. File rows go in ascending path order, as checkpoint creation
// writes them.
void build_history(const fs::path& root, const HistoryShape& shape);
std::string history_path(std::size_t file);
std::string history_content(std::size_t file, int version);

}  // namespace tarnwick::bench
