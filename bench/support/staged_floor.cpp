/*
 * Restores one checkpoint into a folder at the least cost its layout allows. The catalogue rows
 * are read first. Every parent folder is then created, and worker threads claim rows through a
 * shared atomic counter. Each row's object is read whole, decoded if it is zstd, and written to a
 * hidden temporary beside its target. After the threads return, one pass renames each temporary
 * into place in row order. Any failure only sets a shared flag, so the work goes on and the result
 * is 1.
 */
#include "support/staged_floor.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;

// One file of the checkpoint. `size` is its decoded length and `stored` its length on disk; these
// two set the read and decode buffers exactly.
struct Row {
    std::string path;    // relative to the project
    std::string object;  // relative to .tarnwick/
    bool zstd = false;
    std::size_t size = 0;
    std::size_t stored = 0;
};

// Collects the checkpoint's files in `checkpoint_files.id` order with one read-only join. It
// returns false, after printing why, when the catalogue cannot be opened or the statement cannot
// be prepared or bound.
bool load_rows(const fs::path& project, const std::string& id, std::vector<Row>& rows) {
    sqlite3* db = nullptr;
    const auto catalogue = project / ".tarnwick" / "tarnwick.db";
    if (sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor: cannot open %s\n", catalogue.c_str());
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT f.relative_path, o.storage_path, o.compression, o.size, o.stored_size FROM checkpoint_files f "
        "JOIN cas_objects o ON o.hash = f.object_hash WHERE f.checkpoint_id = ? ORDER BY f.id";
    bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
        Row row;
        row.path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        row.object = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        // Drops the first ten characters, the length of `.tarnwick/`, so the path opens relative
        // to the store descriptor.
        row.object.erase(0, std::string(".tarnwick/").size());
        row.zstd = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2))) == "zstd";
        row.size = static_cast<std::size_t>(sqlite3_column_int64(stmt, 3));
        row.stored = static_cast<std::size_t>(sqlite3_column_int64(stmt, 4));
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (!ok) std::fprintf(stderr, "floor: cannot read the rows of %s\n", id.c_str());
    return ok;
}

// "a/b/c" gives "a/b"; "c" gives "", meaning the root itself.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "a/b/c" gives "c"; a path without a slash is returned whole.
std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int staged_floor(const fs::path& project, const std::string& id, const fs::path& into) {
    std::vector<Row> rows;
    if (!load_rows(project, id, rows)) return 1;
    std::set<std::string> dirs;
    for (const auto& row : rows) {
        // Walks up each path: "a/b/c" inserts "a/b", then "a". The set drops duplicates shared by
        // many files.
        for (std::string dir = parent_of(row.path); !dir.empty(); dir = parent_of(dir)) dirs.insert(dir);
    }
    fs::create_directories(into);
    const int root = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int store = ::open((project / ".tarnwick").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || store < 0) return 1;
    // Parents sort before their children.
    for (const auto& dir : dirs) (void)::mkdirat(root, dir.c_str(), 0777);

    std::atomic<bool> failed = false;
    std::atomic<std::size_t> next = 0;
    // Each `fetch_add` claims 16 rows. With 40 rows, threads get 0–15, 16–31 and 32–39, and the
    // next claim (48) ends a thread's loop.
    constexpr std::size_t kChunk = 16;
    const auto stage = [&] {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::string stored, content, dir;
        int dir_fd = -1;
        for (std::size_t first; (first = next.fetch_add(kChunk)) < rows.size();) {
            for (std::size_t i = first; i < std::min(first + kChunk, rows.size()); ++i) {
                const Row& row = rows[i];
                stored.resize(row.stored);
                const int in = ::openat(store, row.object.c_str(), O_RDONLY | O_CLOEXEC);
                const bool read =
                    in >= 0 && ::pread(in, stored.data(), row.stored, 0) == static_cast<ssize_t>(row.stored);
                if (in >= 0) ::close(in);
                // Points at the raw bytes, or at the decoded bytes for zstd rows.
                const std::string* data = &stored;
                if (read && row.zstd) {
                    content.resize(row.size);
                    const auto n = ZSTD_decompressDCtx(dctx, content.data(), row.size, stored.data(), row.stored);
                    if (ZSTD_isError(n) || n != row.size) failed = true;
                    data = &content;
                }
                // The folder descriptor is reused while consecutive rows share a parent. Row order
                // thus saves one `openat` per file.
                if (std::string parent = parent_of(row.path); parent != dir || dir_fd < 0) {
                    if (dir_fd >= 0) ::close(dir_fd);
                    dir = std::move(parent);
                    dir_fd = ::openat(root, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                }
                // "x.py" is staged as ".x.py.floor.tmp". `O_EXCL` makes a leftover temporary count
                // as a failure.
                const std::string temp = "." + name_of(row.path) + ".floor.tmp";
                const int out = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                const bool written =
                    out >= 0 && ::write(out, data->data(), data->size()) == static_cast<ssize_t>(data->size());
                if (out >= 0) ::close(out);
                if (!read || !written) failed = true;
            }
        }
        if (dir_fd >= 0) ::close(dir_fd);
        ZSTD_freeDCtx(dctx);
    };
    // Every thread runs the same `stage` loop on its own zstd context.
    base::run_on_threads(snapshot::worker_count(), stage);
    // Every file staged: now into place, in order, as the restore does.
    std::string dir;
    int dir_fd = -1;
    for (const auto& row : rows) {
        if (std::string parent = parent_of(row.path); parent != dir || dir_fd < 0) {
            if (dir_fd >= 0) ::close(dir_fd);
            dir = std::move(parent);
            dir_fd = ::openat(root, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        const std::string name = name_of(row.path);
        // Renames within one folder descriptor, reusing the temporary name built while staging.
        if (::renameat(dir_fd, ("." + name + ".floor.tmp").c_str(), dir_fd, name.c_str()) != 0) failed = true;
    }
    if (dir_fd >= 0) ::close(dir_fd);
    ::close(store);
    ::close(root);
    if (failed) std::fprintf(stderr, "floor: a file could not be written\n");
    return failed ? 1 : 0;
}

}  // namespace tarnwick::bench
