/*
 * Shared helpers for the benchmarks: a scratch work directory that `die` deletes on any failure,
 * timing of one operation in a forked child or of one spawned process (wall time, processor time,
 * peak memory, bytes read), medians and paired ratios checked against targets, and builders of
 * test trees and of a synthetic checkpoint history written straight into a catalogue.
 * `make_work_dir` (or `remove_on_failure`) must run first for `die` to have anything to remove;
 * the only shared state is that directory. `Targets::report` records each figure as it prints it,
 * and `Targets::summary` turns the records into the exit status.
 */
#include "support/bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"

// Read to build the spawned process's environment and passed as-is to `/bin/sh` by `run_shell`.
extern char** environ;

namespace tarnwick::bench {
namespace {

// Empty until `remove_on_failure` is called, so a `die` before then removes nothing.
fs::path g_work;

}  // namespace

void remove_on_failure(const fs::path& work) { g_work = work; }

// Errors while removing the work directory are ignored, so a failing removal still ends with exit
// status 1.
void die(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::error_code ec;
    if (!g_work.empty()) fs::remove_all(g_work, ec);
    std::exit(1);
}

// `mkdtemp` replaces the six X's in place, so `templ` ends up holding the created directory's
// path.
fs::path make_work_dir(const std::string& name) {
    std::string templ = (fs::temp_directory_path() / ("tarnwick-" + name + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
    remove_on_failure(templ);
    return templ;
}

// The child times `op`, writes "<ms> <outcome>" to the pipe and leaves with `_exit`, skipping the
// parent's atexit handlers and stdio flushing. Only the first space splits, so an outcome with
// spaces survives whole: "12.5 failed: x" gives ms 12.5 and outcome "failed: x". If nothing with a
// space arrives (the child died before writing), the sample keeps ok false and outcome "child
// died".
Sample in_child(const std::function<std::string()>& op) {
    // Start from a clean page cache state, so no run pays for the writeback of another's files.
    ::sync();
    int fds[2];
    if (::pipe(fds) != 0) die("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto start = std::chrono::steady_clock::now();
        const std::string outcome = op();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const std::string line = std::to_string(ms) + " " + outcome;
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so the read below ends once the child exits and its end
    // closes.
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    struct rusage usage {};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    Sample s;
    const auto space = text.find(' ');
    if (space == std::string::npos) {
        s.outcome = "child died";
        return s;
    }
    s.ms = std::stod(text.substr(0, space));
    s.outcome = text.substr(space + 1);
    s.ok = true;
    // `ru_maxrss` is in kibibytes on Linux, so dividing by 1024 gives MiB.
    s.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    auto ms_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    s.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    return s;
}

// Spawns `args[0]` as a path (posix_spawn, no PATH search), feeds `input` on stdin, collects
// stdout, discards stderr. Wall time runs from just before the spawn until the process is seen to
// exit, so it includes the reading of its output.
ProcessRun run_process(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& extra_env) {
    ProcessRun run;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The given variables replace those of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) {
            // Names are compared with their '=' included: "HOME=/x" replaces an inherited
            // "HOME=/root" but not "HOMEDIR=/y".
            return entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
        });
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    // `envp` points into the strings of `env_text`, which must stay alive until the spawn has
    // happened.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Input through a file, so a large request never blocks on a full pipe.
    FILE* in = std::tmpfile();
    if (in == nullptr) die("tmpfile failed");
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    // The duplicated descriptor shares this stream's file offset, so it is rewound for the child
    // to read from the start.
    std::rewind(in);
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 to stdout yields a descriptor
    // without the flag, so the child keeps only that one.
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ::fileno(in), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::fclose(in);
    // On a failed spawn the result keeps its default fields and no process is waited for.
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Ended but not reaped yet: its /proc entry still tells what it read.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    // `/proc/<pid>/io` holds "key: value" lines; `rchar` counts bytes passed through read calls,
    // page cache hits included. If the file cannot be read, `bytes_read` keeps its default.
    while (io >> key >> value) {
        if (key == "rchar:") run.bytes_read = value;
    }
    struct rusage usage {};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const auto ms_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    run.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
    // A process ended by a signal reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The engine executable is looked for in the same directory as the running benchmark.
std::string engine_executable() { return (fs::canonical("/proc/self/exe").parent_path() / "tarnwick_engine").string(); }

// Returns the shell's exit status, or -1 when the spawn fails or the shell ends by a signal; its
// output goes to this process's stdout and stderr.
int run_shell(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

double best(const std::vector<double>& values) {
    // An empty list gives 0.
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// Sorts a copy; an even count averages the middle two, e.g. {3, 1, 2, 4} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Pairs by index up to the shorter list; a pair with a non-positive denominator counts as ratio 0.
// Example: a {10, 12, 9}, b {20, 20, 10} give ratios 0.5, 0.6, 0.9 and the median 0.6.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return median(ratios);
}

// A value equal to its limit counts as met.
void Targets::report(const std::string& what, double value, double limit) {
    targets_.push_back({what, value, limit});
    std::printf("  %-58s %7.3f  (target <= %.2f) %s\n", what.c_str(), value, limit, value <= limit ? "ok" : "MISSED");
}

// Exit status 2 if any target was missed, otherwise 0.
int Targets::summary() const {
    std::printf("\nsummary:\n");
    int missed = 0;
    for (const auto& t : targets_) {
        std::printf("  %-58s %7.3f  <= %.2f  %s\n", t.what.c_str(), t.value, t.limit,
                    t.value <= t.limit ? "ok" : "MISSED");
        missed += t.value > t.limit;
    }
    return missed == 0 ? 0 : 2;
}

void copy_headers(const fs::path& to) { copy_regular_files("/usr/include", to); }

// Directories that cannot be read for lack of permission are skipped; any other error ends the
// run. Symlinks are left out even when they point at regular files, and existing copies are
// overwritten.
void copy_regular_files(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) die("cannot read " + from.string() + ": " + ec.message());
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const fs::path target = to / fs::relative(it->path(), from);
        fs::create_directories(target.parent_path());
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        if (ec) die("cannot copy " + it->path().string() + ": " + ec.message());
    }
}

// Creates missing parent directories and truncates any existing file.
void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Fixed seed 20000, so every run writes the same tree. Extension index i % 10; indexes 8 and 9
// (.png, .bin) get random bytes, the rest words cut to size. Sizes are 100 + 128 * 2^u with u in
// [0, 8.3), roughly 228 to 40,440 bytes; every thousandth file (i = 999, 1999, ...) is 1 MiB;
// `small` folds each size into 100..1024. File 437 lands at pkg17/mod1/file437.h.
void generate_tree(const fs::path& root, int files, bool small) {
    static const char* extensions[] = {".py", ".js", ".ts", ".md", ".json", ".txt", ".c", ".h", ".png", ".bin"};
    static const char* words[] = {"def ", "return ", "value",    " = ",      "(x)",  ";\n", "{\n",
                                  "}\n",  "import ", "self.",    "const ",   "let ", "if ", "else ",
                                  "for ", "while ",  "# note\n", "\"text\"", ", "};
    std::mt19937 gen(20000);
    std::string content;
    for (int i = 0; i < files; ++i) {
        const int ext = i % 10;
        std::size_t size =
            100 + static_cast<std::size_t>(std::exp2(std::uniform_real_distribution<>(0, 8.3)(gen)) * 128);
        if (i % 1000 == 999) size = 1 << 20;
        if (small) size = 100 + size % 925;
        content.clear();
        if (ext >= 8) {
            while (content.size() < size) content.push_back(static_cast<char>(gen()));
        } else {
            while (content.size() < size) content += words[gen() % std::size(words)];
            content.resize(size);
        }
        write_text(root / ("pkg" + std::to_string(i % 20)) / ("mod" + std::to_string(i / 20 % 20)) /
                       ("file" + std::to_string(i) + extensions[ext]),
                   content);
    }
}

// Same `rchar` figure as in `run_process`, for this process; 0 if the file or the key is missing.
std::uint64_t bytes_read_by_this_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// `.tarnwick` and `.git` are pruned at any depth, not only at the top level.
std::vector<fs::path> project_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".tarnwick" || it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path());
    }
    return out;
}

// `fdatasync` first, because POSIX_FADV_DONTNEED drops only clean pages; files that cannot be
// opened are skipped.
void evict_from_page_cache(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Maps each file and asks `mincore` which pages are resident; the low bit marks a resident page.
// The last page counts only the file's tail: a 10,000-byte file with 4096-byte pages counts at
// most 4096 + 4096 + 1808. Empty files are skipped.
std::uint64_t resident_bytes(const std::vector<fs::path>& files) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t out = 0;
    std::vector<unsigned char> pages;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            const auto size = static_cast<std::size_t>(st.st_size);
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                pages.assign((size + page - 1) / page, 0);
                if (::mincore(map, size, pages.data()) == 0) {
                    for (std::size_t i = 0; i < pages.size(); ++i) {
                        if (pages[i] & 1) out += std::min<std::uint64_t>(page, size - i * page);
                    }
                }
                ::munmap(map, size);
            }
        }
        ::close(fd);
    }
    return out;
}

// GIT_CONFIG_NOSYSTEM and a HOME of its own keep system and user git configuration out; gc.auto=0
// keeps an automatic gc out of the timings.
std::string ShadowGit::command() const {
    return "GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(home) +
           " git -c user.name=bench -c user.email=bench@example.invalid " + "-c gc.auto=0 --git-dir=" + quote(git_dir) +
           " --work-tree=" + quote(work_tree);
}

int ShadowGit::run(const std::string& arguments) const { return run_shell(command() + " " + arguments); }

// The same options as `command`, with no shell in between; the two variables replace inherited
// ones of the same name.
ProcessRun ShadowGit::measure(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"/usr/bin/git",
                                  "-c",
                                  "user.name=bench",
                                  "-c",
                                  "user.email=bench@example.invalid",
                                  "-c",
                                  "gc.auto=0",
                                  "--git-dir=" + git_dir.string(),
                                  "--work-tree=" + work_tree.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_process(argv, "", {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + home.string()});
}

namespace {

// One content version in the synthetic history; `refs` counts the checkpoint rows that name it.
struct Object {
    std::string hash;
    std::int64_t refs = 0;
    std::int64_t size = 0;
};

}  // namespace

// Zero-padded, so the rows go in ascending path order, as checkpoint creation writes them.
std::string history_path(std::size_t file) {
    char name[32];
    // File 42 gives "src/file000042.txt"; past 999,999 files the name widens to seven digits and
    // the order no longer matches.
    std::snprintf(name, sizeof name, "src/file%06zu.txt", file);
    return name;
}

// Object files go to the store as written; every catalogue row is inserted in one transaction.
// Every file gets version 0 first; each checkpoint after the first adds `changed_per_checkpoint`
// versions, to files (i * c + k) % files, so with c = 10 checkpoint 3 changes files 30..39. With
// 200 checkpoints, 1,000 files and c = 10 that makes 1,000 + 199 * 10 = 2,990 objects. Checkpoints
// are one minute apart, each id derived from its time.
void build_history(const fs::path& root, const HistoryShape& shape) {
    must(base::create_dir_all(root / ".tarnwick"));
    auto db = must(db::open_catalogue(root));
    auto tx = must(base::sqlite::Transaction::begin(db));
    auto checkpoint = must(db.prepare(
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, total_size_bytes, file_count, engine_version, "
        "original_size_bytes, stored_size_bytes) VALUES (?, 'bench', ?, ?, ?, 'rust-v2', ?, ?)"));
    auto file = must(
        db.prepare("INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size, storage_path, object_hash) "
                   "VALUES (?, ?, ?, ?, ?, ?)"));
    auto object = must(db.prepare(
        "INSERT INTO cas_objects(hash, storage_path, ref_count, hash_algo, size, backend, compression, stored_size) "
        "VALUES (?, ?, ?, 'blake3', ?, 'local', 'none', ?)"));

    const auto files = static_cast<std::size_t>(shape.files);
    std::vector<Object> objects;
    std::vector<std::size_t> current(files);  // object index of each file's current version
    std::vector<int> version(files, 0);
    // `version[j]` is post-incremented, so afterwards it holds how many versions file j has; each
    // (file, version) pair has its own text and so its own hash.
    auto new_version = [&](std::size_t j) {
        const std::string content = history_content(j, version[j]++);
        const std::string hash = base::blake3_hex(content);
        const fs::path path = must(store::object_path(root, hash));
        must(base::create_dir_all(path.parent_path()));
        must(base::write_file_replace(path, content));
        current[j] = objects.size();
        objects.push_back(Object{hash, 0, static_cast<std::int64_t>(content.size())});
    };
    for (std::size_t j = 0; j < files; ++j) new_version(j);
    const std::int64_t start = base::parse_rfc3339("2024-01-01T00:00:00Z")->seconds;
    for (int i = 0; i < shape.checkpoints; ++i) {
        if (i > 0) {
            for (int k = 0; k < shape.changed_per_checkpoint; ++k) {
                new_version(static_cast<std::size_t>(i * shape.changed_per_checkpoint + k) % files);
            }
        }
        const std::string created_at = base::rfc3339_micros(base::UtcInstant{start + i * 60, 0});
        const std::string id = base::checkpoint_id_from_time(created_at);
        std::int64_t total = 0;
        for (std::size_t j = 0; j < files; ++j) total += objects[current[j]].size;
        checkpoint.reset();
        must(checkpoint.bind_text(1, id));
        must(checkpoint.bind_text(2, created_at));
        must(checkpoint.bind_int(3, total));
        must(checkpoint.bind_int(4, shape.files));
        // Objects are stored uncompressed, so original and stored sizes equal the total.
        must(checkpoint.bind_int(5, total));
        must(checkpoint.bind_int(6, total));
        must(checkpoint.run());
        for (std::size_t j = 0; j < files; ++j) {
            Object& o = objects[current[j]];
            // Reference counts are known only once every checkpoint is written, which is why
            // `cas_objects` rows go in after this loop.
            ++o.refs;
            file.reset();
            must(file.bind_text(1, id));
            must(file.bind_text(2, history_path(j)));
            must(file.bind_text(3, o.hash));
            must(file.bind_int(4, o.size));
            must(file.bind_text(5, "cas:" + o.hash));
            must(file.bind_text(6, o.hash));
            must(file.run());
        }
    }
    for (const auto& o : objects) {
        object.reset();
        must(object.bind_text(1, o.hash));
        must(object.bind_text(2, must(store::root_relative_path(root, must(store::object_path(root, o.hash))))));
        must(object.bind_int(3, o.refs));
        must(object.bind_int(4, o.size));
        must(object.bind_int(5, o.size));
        must(object.run());
    }
    must(tx.commit());
    // Folds the write-ahead log into the main file and truncates it, so size figures of the
    // catalogue files reflect the rows.
    must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (shape.write_tree) {
        for (std::size_t j = 0; j < files; ++j) {
            // `version[j] - 1` is the newest version, so the tree matches the last checkpoint.
            write_text(root / history_path(j), history_content(j, version[j] - 1));
        }
    }
}

// File 7 at version 2 gives "file 7 version 2\n".
std::string history_content(std::size_t file, int version) {
    return "file " + std::to_string(file) + " version " + std::to_string(version) + "\n";
}

}  // namespace tarnwick::bench
