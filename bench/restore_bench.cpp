// Full restore speed and memory against a plain version-control checkout.
//
// On a copy of the system's C and C++ headers (/usr/include) and on a generated tree of
// 100,000 files: takes a checkpoint of the project and commits the very same files to a
// shadow git repository whose work tree lies elsewhere. Each round empties both trees
// (every file and directory but the metadata directory) and times, as separate processes
// with a warm page cache, the full restore (this program re-run with --restore) and
// `git checkout -f` of the shadow repository; then it changes 10 files of the project and
// times the full restore again, which must write only those. Ratios are medians of the
// rounds' pairs. Targets: the restore of the emptied tree at most 1.0x the checkout in
// processor time, and at most 1.0x in wall time the checkout followed by `sync` (a restore
// answers only once what it wrote is on disk, which the checkout leaves to writeback); the
// restore with 10 files differing at most 0.2x the checkout of the emptied tree.
//
// Beside them, each round times the floor of the restore's own design
// (support/staged_floor.hpp: read, decode, stage beside the target, rename; nothing
// checked, hashed or synced) into a third tree, to show how much of the gap to the
// checkout the design itself leaves.
//
// Memory: restores a checkpoint holding one incompressible file of 8 MiB and one of
// 256 MiB, each in its own process, and prints both peak resident sizes: restore streams
// its objects, so the peak must not grow with the file.
//
//   build/bin/restore_bench [--runs N] [--only headers|generated|memory] [--keep]
//   (or: scripts/bench.sh restore_bench)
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
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "checkpoint/create.hpp"
#include "restore/restore.hpp"
#include "support/bench_support.hpp"
#include "support/staged_floor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
    double seconds = 0;
    double cpu_seconds = 0;  // user and system time of the child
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
    const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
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
    if (!created || created->unchanged()) {
        std::fprintf(stderr, "checkpoint failed: %s\n", created ? "no changes" : created.error().c_str());
        return {};
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < created->created->files.size(); ++i)
        paths.emplace_back(created->created->files.relative_path(i));
    return {created->created->checkpoint_id, std::move(paths)};
}

void write_random_file(const fs::path& path, std::size_t bytes) {
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(8192);
    auto fd = tarnwick::base::create_exclusive(path);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) word = rng();
        (void)tarnwick::base::write_full(fd->get(), std::string_view(reinterpret_cast<const char*>(block.data()),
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

struct Figures {
    std::vector<double> all_deleted, git_checkout, ten_differ;
    std::vector<double> all_deleted_cpu, git_checkout_cpu;
    // `git checkout -f` and then `sync`: the checkout made as durable as a restore makes
    // its files before it answers.
    std::vector<double> git_checkout_synced;
    std::vector<double> floor_cpu;  // the staged design with nothing checked
};

// One tree: its checkpoint and shadow repository, then `runs` rounds.
bool bench_tree(const std::string& self, const std::string& name, const fs::path& base, int runs,
                tarnwick::bench::Targets& targets, const std::function<void(const fs::path&)>& make_tree) {
    const fs::path project = base / (name + "-project");
    const fs::path work = base / (name + "-git-work");
    const fs::path shadow = base / (name + "-shadow.git");
    const fs::path floor_tree = base / (name + "-floor");
    make_tree(project);
    const auto [id, paths] = make_checkpoint(project);
    if (id.empty()) return false;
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
         "tree"},
    };
    for (const auto& step : setup) {
        if (!run_child(step).ok) {
            std::fprintf(stderr, "git setup failed at %s\n", step[1].c_str());
            return false;
        }
    }

    Figures f;
    const std::size_t step = std::max<std::size_t>(1, files / 10);
    for (int round = 0; round < runs; ++round) {
        empty_tree(project);
        ::sync();
        const auto restore = run_child({self, "--restore", project.string(), id});
        if (!restore.ok || count_files(project) != files) {
            std::fprintf(stderr, "restore failed or incomplete in round %d\n", round);
            return false;
        }
        f.all_deleted.push_back(restore.seconds);
        f.all_deleted_cpu.push_back(restore.cpu_seconds);
        empty_tree(work);
        ::sync();
        const auto checkout = run_child({"git", git_dir, work_tree, "checkout", "-f", "-q"});
        const auto synced = run_child({"sync"});
        if (!checkout.ok || !synced.ok || count_files(work) != files) {
            std::fprintf(stderr, "git checkout failed or incomplete in round %d\n", round);
            return false;
        }
        f.git_checkout.push_back(checkout.seconds);
        f.git_checkout_cpu.push_back(checkout.cpu_seconds);
        f.git_checkout_synced.push_back(checkout.seconds + synced.seconds);
        fs::remove_all(floor_tree);
        ::sync();
        const auto floor = run_child({self, "--floor", project.string(), id, floor_tree.string()});
        if (!floor.ok || count_files(floor_tree) != files) {
            std::fprintf(stderr, "the staged floor failed or was incomplete in round %d\n", round);
            return false;
        }
        f.floor_cpu.push_back(floor.cpu_seconds);
        // Ten files edited since the checkpoint: only they are written back.
        for (std::size_t k = 0; k < 10; ++k) {
            std::FILE* file =
                std::fopen((project / paths[(k * step + static_cast<std::size_t>(round)) % files]).c_str(), "a");
            if (file == nullptr) return false;
            std::fputs("\n// edited\n", file);
            std::fclose(file);
        }
        ::sync();
        const auto partial = run_child({self, "--restore", project.string(), id});
        if (!partial.ok) {
            std::fprintf(stderr, "restore of 10 edited files failed in round %d\n", round);
            return false;
        }
        f.ten_differ.push_back(partial.seconds);
    }
    std::printf("\n== %s: full restore (%zu files), medians of %d rounds\n", name.c_str(), files, runs);
    std::printf("  restore of the emptied tree     %8.3f s   processor %8.3f s\n", median(f.all_deleted),
                median(f.all_deleted_cpu));
    std::printf("  git checkout -f of it            %8.3f s   processor %8.3f s\n", median(f.git_checkout),
                median(f.git_checkout_cpu));
    std::printf("  git checkout -f, then sync       %8.3f s\n", median(f.git_checkout_synced));
    std::printf("  staged floor (nothing checked)               processor %8.3f s\n", median(f.floor_cpu));
    std::printf("  restore with 10 files differing  %8.3f s\n", median(f.ten_differ));
    // A restore answers only once its files are on disk; the checkout leaves them to the
    // kernel's writeback. Wall time is compared with the checkout made as durable, and
    // processor time with the checkout as it is; the unsynced wall ratio is shown beside.
    std::printf("  restore all / git checkout -f left unsynced:   %.3f\n",
                tarnwick::bench::paired_ratio(f.all_deleted, f.git_checkout));
    std::printf("  staged floor / git checkout -f, processor:     %.3f\n",
                tarnwick::bench::paired_ratio(f.floor_cpu, f.git_checkout_cpu));
    std::printf("  restore all / staged floor, processor:         %.3f\n",
                tarnwick::bench::paired_ratio(f.all_deleted_cpu, f.floor_cpu));
    targets.report(name + ": restore all / git checkout -f + sync",
                   tarnwick::bench::paired_ratio(f.all_deleted, f.git_checkout_synced), 1.0);
    targets.report(name + ": restore all / git checkout -f, processor",
                   tarnwick::bench::paired_ratio(f.all_deleted_cpu, f.git_checkout_cpu), 1.0);
    targets.report(name + ": restore 10 differing / git checkout -f",
                   tarnwick::bench::paired_ratio(f.ten_differ, f.git_checkout), 0.2);
    fs::remove_all(project);
    fs::remove_all(work);
    fs::remove_all(shadow);
    fs::remove_all(floor_tree);
    return true;
}

bool bench_memory(const std::string& self, const fs::path& base) {
    std::vector<double> peaks;
    for (const std::size_t mib : {std::size_t{8}, std::size_t{256}}) {
        const fs::path big = base / ("big-" + std::to_string(mib));
        fs::create_directories(big);
        write_random_file(big / "blob.bin", mib << 20);
        const std::string big_id = make_checkpoint(big).first;
        if (big_id.empty()) return false;
        empty_tree(big);
        const auto restore = run_child({self, "--restore", big.string(), big_id});
        if (!restore.ok || fs::file_size(big / "blob.bin") != (mib << 20)) {
            std::fprintf(stderr, "restore of the %zu MiB file failed\n", mib);
            return false;
        }
        peaks.push_back(restore.peak_mib);
        std::printf("  peak resident size restoring one %4zu MiB file: %6.1f MiB (%.3f s)\n", mib, restore.peak_mib,
                    restore.seconds);
        fs::remove_all(big);
    }
    std::printf("  peak growth from 8 MiB to 256 MiB: %.1f MiB (flat: %s)\n", peaks[1] - peaks[0],
                peaks[1] - peaks[0] < 8.0 ? "yes" : "NO");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--restore") == 0) return restore_main(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "--floor") == 0)
        return tarnwick::bench::staged_floor(argv[2], argv[3], argv[4]);
    int runs = 3;
    bool keep = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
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

    tarnwick::bench::Targets targets;
    if (only.empty() || only == "headers") {
        if (!bench_tree(self, "headers", base, runs, targets,
                        [](const fs::path& p) { tarnwick::bench::copy_headers(p); })) {
            return 1;
        }
    }
    if (only.empty() || only == "generated") {
        if (!bench_tree(self, "generated", base, runs, targets,
                        [](const fs::path& p) { tarnwick::bench::generate_tree(p, 100000); })) {
            return 1;
        }
    }
    if ((only.empty() || only == "memory") && !bench_memory(self, base)) return 1;

    if (keep) std::printf("kept %s\n", base.c_str());
    return targets.summary();
}
