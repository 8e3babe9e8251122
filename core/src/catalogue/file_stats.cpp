/*
 * Reads the sizes of the database file and of the -wal and -shm files beside it, following links.
 * Any file that cannot be stat'ed, or that reports a negative size, counts 0. The total is then
 * added with saturation, and write emits all four figures as one JSON object.
 */
#include "catalogue/file_stats.hpp"

#include <limits>

#include "base/fs.hpp"

namespace tarnwick::catalogue {
namespace {

std::int64_t size_or_zero(const std::filesystem::path& path) {
    auto st = base::stat_follow(path);
    if (!st || st->st_size < 0) return 0;
    return static_cast<std::int64_t>(st->st_size);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // __builtin_add_overflow leaves the wrapped value in sum, so on overflow the limit is returned
    // instead.
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

// Appends to the whole name rather than replacing an extension: "tarnwick.db" becomes
// "tarnwick.db-wal".
std::filesystem::path beside(const std::filesystem::path& database, const char* suffix) {
    std::filesystem::path out = database;
    out += suffix;
    return out;
}

}  // namespace

void DbFileStats::write(base::JsonWriter& w) const {
    w.begin_object();
    w.key("database_bytes").i64(database_bytes);
    w.key("wal_bytes").i64(wal_bytes);
    w.key("shm_bytes").i64(shm_bytes);
    w.key("total_bytes").i64(total_bytes);
    w.end_object();
}

DbFileStats measure_db_files(const std::filesystem::path& database) {
    DbFileStats stats;
    stats.database_bytes = size_or_zero(database);
    stats.wal_bytes = size_or_zero(beside(database, "-wal"));
    stats.shm_bytes = size_or_zero(beside(database, "-shm"));
    // Each addition saturates on its own, so once a partial sum reaches the limit the total stays
    // there.
    stats.total_bytes = saturating_add(saturating_add(stats.database_bytes, stats.wal_bytes), stats.shm_bytes);
    return stats;
}

}  // namespace tarnwick::catalogue
