// Full restore speed and memory against a plain version-control checkout.
//
// Copies the system's C and C++ headers (/usr/include) into a project under a temporary
// folder, takes a checkpoint of it, and commits the very same files to a shadow git
// repository whose work tree lies elsewhere. Each round empties both trees (every file
// and directory but the metadata directory) and then times, as separate processes with a
// warm page cache, the full restore (this program re-run with --restore) and
// `git checkout -f` of the shadow repository; medians of the rounds are compared.
// Target: the restore within 1.5x of the checkout.
//
// Memory: restores a checkpoint holding one incompressible file of 8 MiB and one of
// 256 MiB, each in its own process, and prints both peak resident sizes: restore streams
// its objects, so the peak must not grow with the file.
//
//   build/bin/restore_bench [--runs N] [--keep]   (or: scripts/bench.sh restore_bench)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "checkpoint/create.hpp"
#include "restore/restore.hpp"
#include "support/bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kTargetRatio = 1.5;

struct ChildRun {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

ChildRun run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Removes everything in `dir` except `.tarnwick/`, as a user who deleted every file would.
void empty_tree(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == ".tarnwick") continue;
        fs::remove_all(entry.path());
    }
}

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".tarnwick") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink()) ++n;
    }
    return n;
}

// The checkpoint's id and the relative paths of its files.
std::pair<std::string, std::vector<std::string>> make_checkpoint(const fs::path& root) {
    auto created = tarnwick::checkpoint::create::create_with_metadata(root, "bench", {});
    if (!created || !*created) {
        std::fprintf(stderr, "checkpoint failed: %s\n", created ? "no changes" : created.error().c_str());
        return {};
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < (*created)->files.size(); ++i) paths.emplace_back((*created)->files.relative_path(i));
    return {(*created)->checkpoint_id, std::move(paths)};
}

void write_random_file(const fs::path& path, std::size_t bytes) {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(8192);
    auto fd = tarnwick::base::create_exclusive(path);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) word = rng();
        (void)tarnwick::base::write_all(
            fd->get(), std::string_view(reinterpret_cast<const char*>(block.data()),
                                        std::min(block.size() * 8, bytes - written)));
    }
}

int restore_main(const char* root, const char* id) {
    auto restored = tarnwick::restore::restore(root, id);
    if (!restored) {
        std::fprintf(stderr, "%s\n", restored.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--restore") == 0) return restore_main(argv[2], argv[3]);
    int runs = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    }
    const std::string self = fs::canonical("/proc/self/exe").string();

    std::string templ = (fs::temp_directory_path() / "restore-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    const fs::path base = templ;
    // Every way out of here removes the trees unless they are to be kept.
    struct Cleanup {
        fs::path dir;
        bool keep;
        ~Cleanup() {
            std::error_code ec;
            if (!keep) fs::remove_all(dir, ec);
        }
    } cleanup{base, keep};
    const fs::path project = base / "project";
    const fs::path work = base / "git-work";
    const fs::path shadow = base / "shadow.git";

    tarnwick::bench::copy_headers(project);
    const auto [id, paths] = make_checkpoint(project);
    if (id.empty()) return 1;
    // The shadow repository holds exactly the files the checkpoint holds.
    const std::size_t files = paths.size();
    for (const auto& path : paths) {
        fs::create_directories((work / path).parent_path());
        fs::copy_file(project / path, work / path);
    }
    const std::string git_dir = "--git-dir=" + shadow.string();
    const std::string work_tree = "--work-tree=" + work.string();
    const std::vector<std::vector<std::string>> setup{
        {"git", "init", "-q", "--bare", shadow.string()},
        {"git", git_dir, work_tree, "add", "-A"},
        {"git", git_dir, work_tree, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q", "-m",
         "headers"},
    };
    for (const auto& step : setup) {
        if (!run_child(step).ok) {
            std::fprintf(stderr, "git setup failed at %s\n", step[1].c_str());
            return 1;
        }
    }

    std::vector<double> ours, git;
    for (int round = 0; round < runs; ++round) {
        empty_tree(project);
        const auto restore = run_child({self, "--restore", project.string(), id});
        if (!restore.ok || count_files(project) != files) {
            std::fprintf(stderr, "restore failed or incomplete in round %d\n", round);
            return 1;
        }
        ours.push_back(restore.seconds);
        empty_tree(work);
        const auto checkout = run_child({"git", git_dir, work_tree, "checkout", "-f", "-q"});
        if (!checkout.ok || count_files(work) != files) {
            std::fprintf(stderr, "git checkout failed or incomplete in round %d\n", round);
            return 1;
        }
        git.push_back(checkout.seconds);
    }
    const double ours_s = median(ours), git_s = median(git);
    const double ratio = git_s > 0 ? ours_s / git_s : 0;
    std::printf("full restore of /usr/include (%zu files), emptied tree, median of %d runs\n", files, runs);
    std::printf("  restore            %8.3f s\n", ours_s);
    std::printf("  git checkout -f    %8.3f s\n", git_s);
    std::printf("  ratio              %8.2fx (target <= %.1fx): %s\n", ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "NOT met");

    std::vector<double> peaks;
    for (const std::size_t mib : {std::size_t{8}, std::size_t{256}}) {
        const fs::path big = base / ("big-" + std::to_string(mib));
        fs::create_directories(big);
        write_random_file(big / "blob.bin", mib << 20);
        const std::string big_id = make_checkpoint(big).first;
        if (big_id.empty()) return 1;
        empty_tree(big);
        const auto restore = run_child({self, "--restore", big.string(), big_id});
        if (!restore.ok || fs::file_size(big / "blob.bin") != (mib << 20)) {
            std::fprintf(stderr, "restore of the %zu MiB file failed\n", mib);
            return 1;
        }
        peaks.push_back(restore.peak_mib);
        std::printf("  peak resident size restoring one %4zu MiB file: %6.1f MiB (%.3f s)\n", mib, restore.peak_mib,
                    restore.seconds);
        fs::remove_all(big);
    }
    std::printf("  peak growth from 8 MiB to 256 MiB: %.1f MiB (flat: %s)\n", peaks[1] - peaks[0],
                peaks[1] - peaks[0] < 8.0 ? "yes" : "NO");

    if (keep) std::printf("kept %s\n", base.c_str());
    return 0;
}
