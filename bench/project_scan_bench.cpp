// Project scan over a 50,000-file tree against `find` + `cat` reading every file of the
// same tree once. Prints wall times (best of several warm runs), their ratio, and the peak
// memory of one engine process answering project_scan, which must stay far below the
// tree's size because files are read one at a time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "insight/project_scan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 100;  // 50,000 files

const char* const kExtensions[] = {"py", "js", "ts", "rs", "go", "c", "java", "md", "tsx", "py"};

std::string content_for(int dir, int file, const char* ext) {
    std::string text;
    const std::string e = ext;
    if (e == "py") {
        for (int i = 0; i < 12; ++i) text += "import mod" + std::to_string((dir + i) % 40) + "\n";
        text += "from .sibling" + std::to_string(file % 7) + " import thing\n";
    } else if (e == "js" || e == "ts" || e == "tsx") {
        for (int i = 0; i < 12; ++i)
            text += "import x" + std::to_string(i) + " from './m" + std::to_string((file + i) % 30) + "';\n";
        text += "const fs = require(\"fs\");\n";
    }
    // Body text, about 2 KiB per file.
    while (text.size() < 2048)
        text += "    value = compute(value, " + std::to_string(text.size()) + ")  # some code here\n";
    return text;
}

void build_tree(const fs::path& root) {
    for (int d = 0; d < kDirs; ++d) {
        static const char* const kAreas[] = {"core", "ui", "services", "lib", "app"};
        const fs::path dir = root / kAreas[d % 5] / ("pkg" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDir; ++f) {
            const char* ext = kExtensions[f % 10];
            std::ofstream(dir / ("file" + std::to_string(f) + "." + ext), std::ios::binary) << content_for(d, f, ext);
        }
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Runs `argv` with standard output to /dev/null (or the given input file on standard input);
// returns the child's peak resident size in KiB.
long run_process(const std::vector<std::string>& argv, const std::string& stdin_file = "") {
    std::fflush(nullptr);  // the child must not print our buffered output again
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!stdin_file.empty()) std::freopen(stdin_file.c_str(), "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
    return usage.ru_maxrss;
}

std::uintmax_t tree_bytes(const fs::path& root) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) total += e.file_size();
    }
    return total;
}

}  // namespace

int main() {
    char templ[] = "/tmp/tarnwick-scan-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    const fs::path base = templ;
    const fs::path root = base / "project";

    const auto built = Clock::now();
    build_tree(root);
    std::printf("tree: %d files, %.1f MiB, built in %.1f s\n", kDirs * kFilesPerDir,
                static_cast<double>(tree_bytes(root)) / (1 << 20), seconds_since(built));

    std::size_t listed = 0;
    const int runs = 5;
    // One warm-up of each so both read from the page cache.
    auto first = tarnwick::insight::project_scan::scan(root);
    if (!first) {
        std::fprintf(stderr, "scan failed: %s\n", first.error().c_str());
        return 1;
    }
    listed = first->files.size();
    const std::string find_cat = "find '" + root.string() + "' -type f -print0 | xargs -0 cat > /dev/null";
    if (std::system(find_cat.c_str()) != 0) return 1;

    const double scan_s = best_of(runs, [&] {
        auto report = tarnwick::insight::project_scan::scan(root);
        if (!report || report->files.size() != listed) std::exit(1);
    });
    const double find_cat_s = best_of(runs, [&] {
        if (std::system(find_cat.c_str()) != 0) std::exit(1);
    });

    // The whole engine process: request in, JSON line out, peak memory.
    const fs::path request = base / "request.json";
    std::ofstream(request) << "{\"command\":\"project_scan\",\"root\":\"" << root.string() << "\"}";
    const std::string engine = (fs::read_symlink("/proc/self/exe").parent_path() / "tarnwick_engine").string();
    long engine_rss_kib = 0;
    const double engine_s = best_of(runs, [&] { engine_rss_kib = run_process({engine}, request.string()); });

    std::size_t with_imports = 0;
    for (const auto& f : first->files) {
        const auto dot = f.path.rfind('.');
        const std::string ext = f.path.substr(dot + 1);
        with_imports += ext == "py" || ext == "js" || ext == "ts" || ext == "tsx" || ext == "jsx" ? 1 : 0;
    }
    std::printf("files listed by the scan: %zu, of which read for imports: %zu (find + cat reads all %d)\n", listed,
                with_imports, kDirs * kFilesPerDir);
    std::printf("project_scan (in process), best of %d: %8.1f ms\n", runs, scan_s * 1e3);
    std::printf("engine project_scan request, best of %d: %8.1f ms, peak RSS %ld KiB\n", runs, engine_s * 1e3,
                engine_rss_kib);
    std::printf("find + cat over the same files, best of %d: %8.1f ms\n", runs, find_cat_s * 1e3);
    std::printf("ratio scan / (find + cat): %.2f\n", scan_s / find_cat_s);
    std::printf("ratio engine request / (find + cat): %.2f\n", engine_s / find_cat_s);

    fs::remove_all(base);
    return 0;
}
