// How small the store keeps a project, and what that costs, against git on the same tree.
// On a copy of the system headers (/usr/include) and a copy of the Python standard
// library's folder:
//   - `.tarnwick/` after one checkpoint vs git's objects folder for the same tree after
//     `git gc` (target: at most 1.3x). Compared as the bytes of the files each keeps; the
//     space they take on disk (directories and block rounding included) is printed beside;
//   - the first checkpoint vs `git add -A && git commit` into a fresh bare shadow
//     repository (target: at most 0.3x);
//   - the full restore of that checkpoint vs the full restore of the same tree as the
//     engine stored it before this change (target: at most 1.1x). With
//     TARNWICK_BENCH_BEFORE_ENGINE naming an engine executable built from the code before
//     it, that engine checkpoints a second copy of the tree and restores it, and this
//     build's engine restores the first, both as engine processes in adjacent pairs.
//     Without it the earlier store is rebuilt from the new one: every object whose first
//     file in path order has none of the 19 text-like extensions is written back plain
//     and catalogued "none", as the earlier writer stored it, and both restores run the
//     same code in a child;
//   - the catalogue's bytes per `checkpoint_files` row.
// Then, on a history written straight into a catalogue (200 checkpoints of 1,000 files):
// the catalogue's bytes per file row of a long history, and its size after pruning it to
// 10 checkpoints with the space reclaim (the real prune) and without it (the same rows
// deleted by plain SQL), with the time the reclaim takes.
//
// Each timed operation runs in a forked child after a `sync`. Ratios are medians of the
// ratios of adjacent pairs, so load that drifts during a run hits both sides alike.
//
//   build/bin/store_bench [--runs N]     (or: scripts/bench.sh store_bench)
// TARNWICK_BENCH_ONLY=headers|python|catalogue runs one part.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "db/reclaim.hpp"
#include "db/schema.hpp"
#include "restore/restore.hpp"
#include "snapshot/snapshot.hpp"
#include "store/compressibility.hpp"
#include "store/store.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using bench::in_child;
using bench::must;
using bench::quote;
using bench::run_shell;
using bench::Sample;

constexpr double kMiB = 1024.0 * 1024.0;

bench::Targets targets;

// What a folder holds: the bytes of its regular files, and what it takes on disk
// (allocated blocks of every file and directory).
struct FolderSize {
    std::uint64_t file_bytes = 0;
    std::uint64_t disk_bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
};

// `skip`: a top-level entry left out (the project's metadata directory).
FolderSize folder_size(const fs::path& root, const std::string& skip = "") {
    FolderSize out;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0) out.disk_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it.depth() == 0 && it->path().filename() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        out.disk_bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (S_ISREG(st.st_mode)) {
            out.file_bytes += static_cast<std::uint64_t>(st.st_size);
            ++out.files;
        } else if (S_ISDIR(st.st_mode)) {
            ++out.directories;
        }
    }
    return out;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

std::string create_outcome(const fs::path& root) {
    auto r = checkpoint::create::create_with_metadata(root, "bench", {});
    if (!r) return "failed: " + r.error();
    return r->created ? r->created->checkpoint_id : "no_changes";
}

// Removes everything in `dir` except `.tarnwick/`, as a user who deleted every file would.
void empty_tree(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == ".tarnwick") continue;
        fs::remove_all(entry.path());
    }
}

std::int64_t scalar(base::sqlite::Connection& db, const std::string& sql) {
    auto stmt = must(db.prepare(sql));
    if (!must(stmt.step())) bench::die("no row: " + sql);
    return must(stmt.integer(0));
}

struct StoreMix {
    std::int64_t objects = 0, zstd = 0, size = 0, stored = 0;
};

StoreMix store_mix(const fs::path& root) {
    auto db = must(db::open_catalogue(root));
    StoreMix mix;
    mix.objects = scalar(db, "SELECT count(*) FROM cas_objects");
    mix.zstd = scalar(db, "SELECT count(*) FROM cas_objects WHERE compression = 'zstd'");
    mix.size = scalar(db, "SELECT coalesce(sum(size), 0) FROM cas_objects");
    mix.stored = scalar(db, "SELECT coalesce(sum(stored_size), 0) FROM cas_objects");
    return mix;
}

// Rewrites the store of `root` as the writer left it when only the 19 text-like
// extensions were compressed: an object was written from the first file of the snapshot
// (ascending path) that had its content, so it is plain unless that file's name is one
// of them.
void store_as_before(const fs::path& root) {
    auto db = must(db::open_catalogue(root));
    auto stmt = must(
        db.prepare("SELECT o.hash, (SELECT min(f.relative_path) FROM checkpoint_files f WHERE f.object_hash = o.hash) "
                   "FROM cas_objects o WHERE o.compression = 'zstd'"));
    std::vector<std::string> plain;
    while (must(stmt.step())) {
        const std::string first_path = must(stmt.text(1));
        if (!store::compressibility::is_text_extension(store::compressibility::extension_of(first_path))) {
            plain.push_back(must(stmt.text(0)));
        }
    }
    const fs::path scratch = root / ".tarnwick" / "plain.tmp";
    for (const auto& hash : plain) {
        must(store::restore_object_to(root, db, hash, scratch));
        fs::rename(scratch, must(store::object_path(root, hash)));
    }
    must(db.exec("BEGIN"));
    auto update = must(db.prepare("UPDATE cas_objects SET compression = 'none', stored_size = size WHERE hash = ?"));
    for (const auto& hash : plain) {
        update.reset();
        must(update.bind_text(1, hash));
        must(update.run());
    }
    must(db.exec("COMMIT"));
}

// One request to an engine executable on its standard input; its answer.
std::string ask_engine(const std::string& engine, const std::string& request, const fs::path& work) {
    const fs::path in = work / "request.json";
    const fs::path out = work / ("answer." + std::to_string(::getpid()) + ".json");
    bench::write_text(in, request);
    if (run_shell(quote(engine) + " < " + quote(in) + " > " + quote(out)) != 0) return "engine exited with failure";
    std::ifstream file(out, std::ios::binary);
    std::string answer((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    fs::remove(out);
    return answer;
}

std::string root_member(const fs::path& root) { return "\"root\":" + nlohmann::json(root.string()).dump(); }

// A checkpoint of `root` made by `engine`; its id.
std::string engine_create(const std::string& engine, const fs::path& root, const fs::path& work) {
    const std::string answer =
        ask_engine(engine, "{\"command\":\"checkpoint_create\"," + root_member(root) + ",\"message\":\"bench\"}", work);
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || parsed.value("result", "") != "created") bench::die("earlier engine: " + answer);
    return parsed.value("checkpoint_id", "");
}

std::string engine_restore(const std::string& engine, const fs::path& root, const std::string& id,
                           const fs::path& work) {
    const std::string answer = ask_engine(engine,
                                          "{\"command\":\"checkpoint_restore\"," + root_member(root) +
                                              ",\"checkpoint_id\":" + nlohmann::json(id).dump() + "}",
                                          work);
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    return !parsed.is_discarded() && parsed.value("result", "") == "restored" ? "restored" : "failed: " + answer;
}

void bench_tree(const std::string& name, const fs::path& source, const fs::path& work, int runs) {
    const fs::path tree = work / name;
    bench::copy_regular_files(source, tree);
    // git gets exactly the files a checkpoint holds (the snapshot leaves some out, such as
    // bytecode caches), in a work tree of their own.
    const auto files = must(snapshot::collect(tree));
    const fs::path git_tree = work / (name + "-git-tree");
    std::uint64_t file_bytes = 0;
    for (const auto& file : files) {
        fs::create_directories((git_tree / file.relative_path).parent_path());
        fs::copy_file(file.path, git_tree / file.relative_path);
        file_bytes += file.size;
    }
    std::printf("\n== %s: %s, %zu files of %.1f MiB in a checkpoint\n", name.c_str(), source.c_str(), files.size(),
                mib(file_bytes));

    // First checkpoint against git, in adjacent pairs on fresh stores.
    const fs::path shadow = work / (name + "-shadow.git");
    const std::string git =
        "GIT_CONFIG_NOSYSTEM=1 HOME=" + quote(work) +
        " git -c user.name=bench -c user.email=bench@example.invalid -c gc.auto=0 --git-dir=" + quote(shadow) +
        " --work-tree=" + quote(git_tree);
    std::vector<double> git_ms, first_ms, git_cpu, first_cpu;
    std::string checkpoint_id;
    for (int rep = 0; rep < std::max(3, runs / 2 + 1); ++rep) {
        fs::remove_all(tree / ".tarnwick");
        fs::remove_all(shadow);
        if (run_shell("git init -q --bare " + quote(shadow)) != 0) bench::die("git init failed");
        const Sample g = in_child(
            [&] { return run_shell(git + " add -A && " + git + " commit -q -m bench") == 0 ? "ok" : "git failed"; });
        if (g.outcome != "ok") bench::die("git add/commit: " + g.outcome);
        const Sample first = in_child([&] { return create_outcome(tree); });
        if (!first.ok || first.outcome.size() != 21) bench::die("first checkpoint: " + first.outcome);
        checkpoint_id = first.outcome;
        git_ms.push_back(g.ms);
        first_ms.push_back(first.ms);
        git_cpu.push_back(g.cpu_ms);
        first_cpu.push_back(first.cpu_ms);
    }
    if (run_shell(git + " gc -q") != 0) bench::die("git gc failed");
    const FolderSize git_objects = folder_size(shadow / "objects");
    fs::remove_all(shadow);
    fs::remove_all(git_tree);

    const FolderSize ours = folder_size(tree / ".tarnwick");
    const StoreMix mix = store_mix(tree);
    const std::uint64_t catalogue_file_bytes = ours.file_bytes - static_cast<std::uint64_t>(mix.stored);
    const auto rows = static_cast<std::int64_t>(files.size());

    std::printf("  first checkpoint         best %8.1f ms   median %8.1f ms\n", bench::best(first_ms),
                bench::median(first_ms));
    std::printf("  git add -A && git commit best %8.1f ms   median %8.1f ms\n", bench::best(git_ms),
                bench::median(git_ms));
    std::printf("  processor time, first checkpoint / git (all threads, all processes): %.3f\n",
                bench::paired_ratio(first_cpu, git_cpu));
    std::printf("  objects: %lld, %lld compressed; content %.1f MiB stored in %.1f MiB\n",
                static_cast<long long>(mix.objects), static_cast<long long>(mix.zstd), mib(mix.size), mib(mix.stored));
    std::printf("  .tarnwick/:        files %7.1f MiB (objects %.1f, catalogue %.1f)   on disk %7.1f MiB (%llu dirs)\n",
                mib(ours.file_bytes), mib(mix.stored), mib(catalogue_file_bytes), mib(ours.disk_bytes),
                static_cast<unsigned long long>(ours.directories));
    std::printf("  git objects after gc: files %7.1f MiB                              on disk %7.1f MiB\n",
                mib(git_objects.file_bytes), mib(git_objects.disk_bytes));
    std::printf("  on-disk ratio (directories and block rounding of one file per object): %.2fx\n",
                static_cast<double>(ours.disk_bytes) / static_cast<double>(git_objects.disk_bytes));
    std::printf("  catalogue bytes per checkpoint_files row: %.0f (%lld rows)\n",
                static_cast<double>(catalogue_file_bytes) / static_cast<double>(std::max<std::int64_t>(rows, 1)),
                static_cast<long long>(rows));
    targets.report(name + ": .tarnwick/ files / git objects after gc",
                   static_cast<double>(ours.file_bytes) / static_cast<double>(git_objects.file_bytes), 1.3);
    targets.report(name + ": first checkpoint / git add+commit", bench::paired_ratio(first_ms, git_ms), 0.3);

    // The same checkpoint as the store kept it before, beside the new one.
    const fs::path before = work / (name + "-before");
    fs::create_directories(before);
    std::string before_id = checkpoint_id;
    const char* before_engine = std::getenv("TARNWICK_BENCH_BEFORE_ENGINE");
    if (before_engine != nullptr && *before_engine != '\0') {
        bench::copy_regular_files(source, before);
        before_id = engine_create(before_engine, before, work);
    } else {
        fs::copy(tree / ".tarnwick", before / ".tarnwick", fs::copy_options::recursive);
        store_as_before(before);
    }
    const StoreMix before_mix = store_mix(before);
    const FolderSize before_store = folder_size(before / ".tarnwick");
    std::printf(
        "  before this change (%s): %lld of %lld objects compressed, stored in %.1f MiB; "
        ".tarnwick/ files %.1f MiB\n",
        before_engine != nullptr && *before_engine != '\0' ? "written by the earlier engine"
                                                           : "store rebuilt as the earlier writer left it",
        static_cast<long long>(before_mix.zstd), static_cast<long long>(before_mix.objects), mib(before_mix.stored),
        mib(before_store.file_bytes));
    // With the earlier engine, both restores run as engine processes, each of its own
    // build; otherwise both run the same restore code in a child.
    const fs::path this_engine = fs::read_symlink("/proc/self/exe").parent_path() / "tarnwick_engine";
    std::vector<double> old_ms, new_ms, old_cpu, new_cpu;
    auto restore_into = [&](const fs::path& root, const std::string& id, const char* engine, std::vector<double>& ms,
                            std::vector<double>& cpu) {
        empty_tree(root);
        const Sample s = in_child([&] {
            if (engine != nullptr) return engine_restore(engine, root, id, work);
            auto r = restore::restore(root, id);
            return r ? std::string("restored") : "failed: " + r.error();
        });
        if (s.outcome != "restored") bench::die("restore: " + s.outcome);
        ms.push_back(s.ms);
        cpu.push_back(s.cpu_ms);
    };
    const bool engines = before_engine != nullptr && *before_engine != '\0';
    const char* old_engine = engines ? before_engine : nullptr;
    const std::string new_engine_path = this_engine.string();
    const char* new_engine = engines ? new_engine_path.c_str() : nullptr;
    for (int round = 0; round < runs; ++round) {
        // Alternate which goes first, so neither always meets the other's writeback.
        if (round % 2 == 0) {
            restore_into(before, before_id, old_engine, old_ms, old_cpu);
            restore_into(tree, checkpoint_id, new_engine, new_ms, new_cpu);
        } else {
            restore_into(tree, checkpoint_id, new_engine, new_ms, new_cpu);
            restore_into(before, before_id, old_engine, old_ms, old_cpu);
        }
    }
    for (const auto& restored : {tree, before}) {
        const FolderSize back = folder_size(restored, ".tarnwick");
        if (back.files != files.size() || back.file_bytes != file_bytes) bench::die("restore incomplete");
    }
    std::printf("  full restore, before   best %8.1f ms   median %8.1f ms   processor median %8.1f ms\n",
                bench::best(old_ms), bench::median(old_ms), bench::median(old_cpu));
    std::printf("  full restore, now      best %8.1f ms   median %8.1f ms   processor median %8.1f ms\n",
                bench::best(new_ms), bench::median(new_ms), bench::median(new_cpu));
    // Processor time, the child's whole: less at the mercy of other work on the machine.
    std::printf("  processor time of the restore now / before: %.3f\n", bench::paired_ratio(new_cpu, old_cpu));
    targets.report(name + ": full restore now / before", bench::paired_ratio(new_ms, old_ms), 1.1);
    fs::remove_all(before);
    fs::remove_all(tree);
}

std::uint64_t catalogue_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        const auto size = fs::file_size(db::catalogue_path(root).string() + suffix, ec);
        if (!ec) total += size;
    }
    return total;
}

void bench_catalogue(const fs::path& work) {
    constexpr int kCheckpoints = 200, kFiles = 1000, kKeep = 10;
    std::printf("\n== catalogue: %d checkpoints of %d files, pruned to %d\n", kCheckpoints, kFiles, kKeep);
    const fs::path history = work / "history";
    bench::build_history(history, {kCheckpoints, kFiles, 10});
    const std::uint64_t full = catalogue_bytes(history);
    std::printf("  catalogue %.1f MiB: %.0f bytes per checkpoint_files row of a long history\n", mib(full),
                static_cast<double>(full) / (kCheckpoints * kFiles));

    auto fresh_copy = [&](const std::string& name) {
        const fs::path copy = work / name;
        fs::create_directories(copy);
        fs::copy(history / ".tarnwick", copy / ".tarnwick", fs::copy_options::recursive);
        return copy;
    };
    const fs::path with = fresh_copy("with-reclaim");
    const Sample pruned = in_child([&] {
        auto r = checkpoint::prune(with, kKeep);
        return r ? std::to_string(r->removed) : "failed: " + r.error();
    });
    if (pruned.outcome != std::to_string(kCheckpoints - kKeep)) bench::die("prune: " + pruned.outcome);
    const std::uint64_t with_bytes = catalogue_bytes(with);

    // The same rows gone without the reclaim: the file keeps every page it ever had.
    const fs::path without = fresh_copy("without-reclaim");
    std::uint64_t without_bytes = 0;
    Sample reclaimed;
    {
        auto db = must(db::open_catalogue(without));
        must(
            db.exec("BEGIN;"
                    "CREATE TEMP TABLE kept AS SELECT checkpoint_id FROM checkpoints "
                    "ORDER BY created_at DESC, checkpoint_id DESC LIMIT " +
                    std::to_string(kKeep) +
                    ";"
                    "DELETE FROM checkpoint_files WHERE checkpoint_id NOT IN (SELECT checkpoint_id FROM kept);"
                    "DELETE FROM checkpoints WHERE checkpoint_id NOT IN (SELECT checkpoint_id FROM kept);"
                    "DELETE FROM cas_objects WHERE hash NOT IN (SELECT object_hash FROM checkpoint_files);"
                    "COMMIT; DROP TABLE kept;"));
        db.close();
        without_bytes = catalogue_bytes(without);
        reclaimed = in_child([&] {
            auto again = db::open_catalogue(without);
            if (!again) return "failed: " + again.error();
            auto r = db::reclaim_space(*again);
            return r ? std::string(r->vacuumed ? "vacuumed" : "kept") : "failed: " + r.error();
        });
    }
    std::printf("  prune to %d with the reclaim (real prune): %.1f ms, catalogue %.2f MiB\n", kKeep, pruned.ms,
                mib(with_bytes));
    std::printf("  the same removal without it:               catalogue %.2f MiB\n", mib(without_bytes));
    std::printf("  the reclaim alone on that catalogue: %.1f ms (%s), catalogue %.2f MiB\n", reclaimed.ms,
                reclaimed.outcome.c_str(), mib(catalogue_bytes(without)));
    fs::remove_all(with);
    fs::remove_all(without);
    fs::remove_all(history);
}

// The Python standard library's folder: the newest /usr/lib/python3.N holding os.py.
fs::path python_stdlib() {
    fs::path found;
    int best_minor = -1;
    for (const auto& entry : fs::directory_iterator("/usr/lib")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("python3.", 0) != 0 || !fs::exists(entry.path() / "os.py")) continue;
        const int minor = std::atoi(name.c_str() + 8);
        if (minor > best_minor) {
            best_minor = minor;
            found = entry.path();
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    const std::string only = std::getenv("TARNWICK_BENCH_ONLY") ? std::getenv("TARNWICK_BENCH_ONLY") : "";
    const fs::path work = bench::make_work_dir("store-bench");
    std::printf("store benchmark in %s, %d runs per figure\n", work.c_str(), runs);

    if (only.empty() || only == "headers") bench_tree("headers", "/usr/include", work, runs);
    if (only.empty() || only == "python") {
        const fs::path stdlib = python_stdlib();
        if (stdlib.empty()) bench::die("no /usr/lib/python3.N with os.py (scripts/setup.sh installs it)");
        bench_tree("python", stdlib, work, runs);
    }
    if (only.empty() || only == "catalogue") bench_catalogue(work);

    fs::remove_all(work);
    return targets.summary();
}
