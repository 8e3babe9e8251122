#include "snapshot/snapshot.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "snapshot/pool.hpp"
#include "snapshot/walk.hpp"

namespace tarnwick::snapshot {
namespace {

constexpr std::size_t kMaxWorkers = 8;

// Tool, dependency and build folders (and macOS system and cloud folders) whose content is
// regenerated or not the user's own work.
constexpr std::array<std::string_view, 19> kIgnoredDirs = {
    ".git",          ".venv",         "venv",       "env",       "__pycache__",
    "node_modules",  "dist",          "build",      "target",    ".next",
    ".pnpm-store",   ".idea",         ".vscode",    ".pytest_cache", ".mypy_cache",
    ".sisyphus",     ".Trash",        "Library",    "CloudStorage",
};

}  // namespace

bool is_ignored_dir(const WalkEntry& entry) {
    if (!entry.is_directory) return false;
    // Names are matched as lossy UTF-8, but every ignored name is ASCII: a name holding any
    // non-ASCII byte differs from all of them either way, so the raw bytes give the answer.
    for (const auto ignored : kIgnoredDirs) {
        if (base::ascii_iequals(entry.name, ignored)) return true;
    }
    return false;
}

std::size_t worker_count() {
    std::size_t available = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        available = static_cast<std::size_t>(CPU_COUNT(&set));
    } else {
        available = std::thread::hardware_concurrency();
    }
    if (available == 0) return 1;
    return std::min(available, kMaxWorkers);
}

Result<std::pair<std::string, std::uint64_t>> hash_file(const std::filesystem::path& path) {
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(base::kStreamBuffer);
    auto digest = base::blake3_file(path, buffer.get(), base::kStreamBuffer);
    if (!digest) return fail(std::move(digest.error()));
    return std::pair{std::move(digest->hash), digest->size};
}

Result<std::vector<SnapshotFile>> collect_with_workers(const std::filesystem::path& root, std::size_t workers,
                                                       base::Progress* progress) {
    JobQueue jobs = walk(root);
    base::progress_stage(progress, base::ProgressStage::hashing, jobs.size(), 0);
    auto files = hash_jobs(std::move(jobs), workers, default_pool_hooks(), progress);
    if (!files) return files;
    std::stable_sort(files->begin(), files->end(), [](const SnapshotFile& a, const SnapshotFile& b) {
        return a.relative_path < b.relative_path;  // char_traits<char> compares bytes unsigned
    });
    return files;
}

Result<std::vector<SnapshotFile>> collect(const std::filesystem::path& root, base::Progress* progress) {
    return collect_with_workers(root, worker_count(), progress);
}

}  // namespace tarnwick::snapshot
