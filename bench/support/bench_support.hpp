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
    double peak_mib = 0;
    bool ok = false;
    std::string outcome;  // what `op` returned, or why the child gave none
};

// Runs `op` in a forked child after a `sync` and reports its time (the operation only),
// its outcome word and the child's peak resident memory.
Sample in_child(const std::function<std::string()>& op);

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
// `files` files in 400 directories: source-like text of many kinds, which compresses, and
// some binary files, which do not; sizes from 100 bytes to 32 KiB with one of 1 MiB in
// every thousand. The same seed gives the same tree.
void generate_tree(const fs::path& root, int files = 20000);
void write_text(const fs::path& path, const std::string& content);

struct HistoryShape {
    int checkpoints = 500;
    int files = 1000;
    int changed_per_checkpoint = 10;
};

// A history of object-store checkpoints written straight into the catalogue of `root`,
// one transaction, checkpoints a minute apart: every checkpoint changes
// `changed_per_checkpoint` files of the one before. The object files are real, so the
// sweep and the readers meet real files. File rows go in ascending path order, as
// checkpoint creation writes them.
void build_history(const fs::path& root, const HistoryShape& shape);

}  // namespace tarnwick::bench
