#include "db/read_only.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"

namespace tarnwick::db {
namespace {

constexpr int kPlainFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int kSnapshotFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;

// A URI for `path` that SQLite decodes back to the same bytes: everything but unreserved
// characters and `/` is percent-encoded, so `?`, `#` and `%` in a folder name stay part of
// the path. The empty authority keeps a path that starts with `//` a path.
std::string immutable_uri(const std::filesystem::path& absolute) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : absolute.native()) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0x0F]);
        }
    }
    uri += "?immutable=1";
    return uri;
}

// No frames can be waiting in a WAL that is missing or empty, so the main file is the
// whole database at this moment.
bool wal_is_empty(const std::filesystem::path& real) {
    std::filesystem::path wal = real;
    wal += "-wal";
    struct stat st {};
    if (::lstat(wal.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool has_wal_header(const std::filesystem::path& path) {
    auto fd = base::open_read(path);
    if (!fd) return false;
    unsigned char header[20];
    const auto got = base::read_full(fd->get(), header, sizeof header);
    if (!got || *got != sizeof header) return false;
    // Bytes 18 and 19 are the write and read format versions; 2 means WAL.
    return std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 && header[19] == 2;
}

Result<ReadOnlyCatalogue> ReadOnlyCatalogue::open(const std::filesystem::path& path, SnapshotUse use) {
    ReadOnlyCatalogue out;
    if (use == SnapshotUse::allowed) {
        auto identity = base::stat_follow(path);
        // SQLite names the -wal after the file a link points to, so look there.
        auto real = base::canonicalize(path);
        if (identity && real && wal_is_empty(*real) && has_wal_header(*real)) {
            auto db = base::sqlite::Connection::open(immutable_uri(*real), kSnapshotFlags, 0);
            if (!db) return fail(db.error());
            out.db_ = std::move(*db);
            out.snapshot_ = true;
            out.file_ = path;
            out.identity_ = *identity;
            return out;
        }
    }
    auto db = base::sqlite::Connection::open(path, kPlainFlags, 0);
    if (!db) return fail(db.error());
    out.db_ = std::move(*db);
    return out;
}

bool ReadOnlyCatalogue::still_valid() const {
    if (!snapshot_) return true;
    auto now = base::stat_follow(file_);
    return now && same_file_state(identity_, *now);
}

}  // namespace tarnwick::db
