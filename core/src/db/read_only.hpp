// Read-only access to a catalogue for the tools that only look at it (viewer, graph
// summary, maintenance dry run). They must leave the catalogue exactly as they found it,
// yet a plain read-only SQLite connection to a WAL database whose -wal file is missing
// creates an empty -wal and a -shm beside it, keeps them after closing, and cannot open
// at all where those files cannot be created.
//
// When the main file is a WAL database with no -wal beside it, it holds the whole
// database, so it is opened as an immutable snapshot: nothing is created, nothing is
// locked. A writer that checkpoints into the file while the snapshot is read would make
// the read inconsistent; `still_valid` notices that (the file's identity, size and times
// change), and `read_consistently` then reads once more over a plain read-only connection.
// Every other file gets the plain SQLITE_OPEN_READONLY connection under SQLite's locking.
// Never creates the database; one connection belongs to one thread. A snapshot holds no
// locks, and closing it closes a descriptor of the file, which drops every POSIX lock this
// process holds on it: open one only while the process has no other connection to the
// same catalogue (the engine opens one connection per request).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::db {

enum class SnapshotUse { allowed, never };

class ReadOnlyCatalogue {
public:
    // Opens the existing file at `path` (no create, no initialization, no busy timeout).
    // Failure: SQLite's text.
    static Result<ReadOnlyCatalogue> open(const std::filesystem::path& path, SnapshotUse use);

    base::sqlite::Connection& connection() { return db_; }
    bool is_snapshot() const { return snapshot_; }

    // False only for a snapshot whose file was replaced, resized or written since it was
    // opened; such a read may have mixed old and new pages.
    bool still_valid() const;

private:
    base::sqlite::Connection db_;
    bool snapshot_ = false;
    std::filesystem::path file_;
    struct stat identity_ {};
};

// True when `path` starts with the SQLite header of a database in WAL mode.
bool has_wal_header(const std::filesystem::path& path);

// Runs `read(ReadOnlyCatalogue&)`, which returns a Result, over a snapshot where one is
// possible and again over a plain read-only connection when the snapshot went stale
// meanwhile. An open failure is returned as `open_failure_prefix` + SQLite's text.
template <class Read>
auto read_consistently(const std::filesystem::path& path, std::string_view open_failure_prefix, Read&& read)
    -> std::invoke_result_t<Read&, ReadOnlyCatalogue&> {
    auto use = SnapshotUse::allowed;
    for (;;) {
        auto catalogue = ReadOnlyCatalogue::open(path, use);
        if (!catalogue) return fail(std::string(open_failure_prefix) + catalogue.error());
        auto out = read(*catalogue);
        if (catalogue->still_valid()) return out;
        use = SnapshotUse::never;
    }
}

}  // namespace tarnwick::db
