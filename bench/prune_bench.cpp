// Prune of a long history: 500 object-store checkpoints of 1,000 files each, where every
// checkpoint changes 10 files of the one before, pruned down to 10 and, from the same
// start, down to 255. Prints both times and their ratio: removing twice as many
// checkpoints should cost at most about twice as much.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kCheckpoints = 500;
constexpr int kFiles = 1000;
constexpr int kChangedPerCheckpoint = 10;

fs::path g_work;  // removed on every way out

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "prune_bench: %s\n", what.c_str());
    std::error_code ec;
    if (!g_work.empty()) fs::remove_all(g_work, ec);
    std::exit(1);
}

template <class T>
T must(Result<T> result) {
    if (!result) die(result.error());
    return std::move(*result);
}

void must(Status status) {
    if (!status) die(status.error());
}

struct Object {
    std::string hash;
    std::int64_t refs = 0;
    std::int64_t size = 0;
};

// Rows go in directly, in one transaction; the object files are real, so the sweep
// removes real files.
void build_history(const fs::path& root) {
    must(base::create_dir_all(root / ".tarnwick"));
    auto db = must(db::open_catalogue(root));
    auto tx = must(base::sqlite::Transaction::begin(db));
    auto checkpoint = must(db.prepare(
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, total_size_bytes, file_count, engine_version, "
        "original_size_bytes, stored_size_bytes) VALUES (?, 'bench', ?, ?, ?, 'rust-v2', ?, ?)"));
    auto file = must(db.prepare(
        "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size, storage_path, object_hash) "
        "VALUES (?, ?, ?, ?, ?, ?)"));
    auto object = must(db.prepare(
        "INSERT INTO cas_objects(hash, storage_path, ref_count, hash_algo, size, backend, compression, stored_size) "
        "VALUES (?, ?, ?, 'blake3', ?, 'local', 'none', ?)"));

    std::vector<Object> objects;
    std::vector<std::size_t> current(kFiles);  // object index of each file's current version
    std::vector<int> version(kFiles, 0);
    auto new_version = [&](int j) {
        const std::string content = "file " + std::to_string(j) + " version " + std::to_string(version[j]++) + "\n";
        const std::string hash = base::blake3_hex(content);
        const fs::path path = must(store::object_path(root, hash));
        must(base::create_dir_all(path.parent_path()));
        must(base::write_file_replace(path, content));
        current[j] = objects.size();
        objects.push_back(Object{hash, 0, static_cast<std::int64_t>(content.size())});
    };
    for (int j = 0; j < kFiles; ++j) new_version(j);

    const std::int64_t start = base::parse_rfc3339("2024-01-01T00:00:00Z")->seconds;
    for (int i = 0; i < kCheckpoints; ++i) {
        if (i > 0) {
            for (int k = 0; k < kChangedPerCheckpoint; ++k) new_version((i * kChangedPerCheckpoint + k) % kFiles);
        }
        const std::string created_at = base::rfc3339_micros(base::UtcInstant{start + i * 60, 0});
        const std::string id = base::checkpoint_id_from_time(created_at);
        std::int64_t total = 0;
        for (int j = 0; j < kFiles; ++j) total += objects[current[j]].size;
        checkpoint.reset();
        must(checkpoint.bind_text(1, id));
        must(checkpoint.bind_text(2, created_at));
        must(checkpoint.bind_int(3, total));
        must(checkpoint.bind_int(4, kFiles));
        must(checkpoint.bind_int(5, total));
        must(checkpoint.bind_int(6, total));
        must(checkpoint.run());
        for (int j = 0; j < kFiles; ++j) {
            Object& o = objects[current[j]];
            ++o.refs;
            file.reset();
            must(file.bind_text(1, id));
            must(file.bind_text(2, "src/file" + std::to_string(j) + ".txt"));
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
    must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// Seconds taken by one prune of a fresh copy of the history down to `keep`.
double timed_prune(const fs::path& history, const fs::path& scratch, std::uint64_t keep) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    fs::copy(history / ".tarnwick", scratch / ".tarnwick", fs::copy_options::recursive);
    // The copy's writeback would otherwise land inside the measurement, behind the prune's
    // own syncs.
    ::sync();
    const auto begin = std::chrono::steady_clock::now();
    const auto pruned = must(checkpoint::prune(scratch, keep));
    const auto end = std::chrono::steady_clock::now();
    if (pruned.first != kCheckpoints - keep) die("unexpected prune count " + std::to_string(pruned.first));
    return std::chrono::duration<double>(end - begin).count();
}

}  // namespace

int main() {
    char templ[] = "/tmp/tarnwick-prune-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) die("mkdtemp failed");
    const fs::path work = templ;
    g_work = work;
    const fs::path history = work / "history";
    const fs::path scratch = work / "scratch";

    const auto built = std::chrono::steady_clock::now();
    build_history(history);
    std::printf("history: %d checkpoints x %d files, %d changed per checkpoint, built in %.1f s\n", kCheckpoints,
                kFiles, kChangedPerCheckpoint,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count());

    // Interleaved and repeated, so a burst of load elsewhere hits both sides alike; the
    // median of each is reported.
    constexpr int kRounds = 3;
    std::vector<double> half, full;
    for (int round = 0; round < kRounds; ++round) {
        half.push_back(timed_prune(history, scratch, kCheckpoints - (kCheckpoints - 10) / 2));
        full.push_back(timed_prune(history, scratch, 10));
    }
    std::sort(half.begin(), half.end());
    std::sort(full.begin(), full.end());
    const double t_half = half[kRounds / 2];
    const double t_full = full[kRounds / 2];
    const int n_half = (kCheckpoints - 10) / 2;
    const int n_full = kCheckpoints - 10;
    std::printf("prune %d -> 10   (removes %d): %.3f s  (%.2f ms per checkpoint)\n", kCheckpoints, n_full, t_full,
                1000 * t_full / n_full);
    std::printf("prune %d -> %d  (removes %d): %.3f s  (%.2f ms per checkpoint)\n", kCheckpoints,
                kCheckpoints - n_half, n_half, t_half, 1000 * t_half / n_half);
    std::printf("ratio for twice the removals: %.2f (target: at most about 2)\n", t_full / t_half);
    fs::remove_all(work);
    return 0;
}
