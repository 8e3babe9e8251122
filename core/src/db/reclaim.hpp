// Giving the catalogue's unused space back to the file system after checkpoints were
// removed. Deleted rows leave their pages on SQLite's free list, where later checkpoints
// reuse them, so after an ordinary removal they cost nothing. After a large prune or
// retention run, though, free pages can be most of the file and would stay for good, and
// one large removal transaction leaves a WAL as large as the pages it changed.
//
// `reclaim_space` rebuilds the file (VACUUM) only when its free pages are both at least
// half of it and at least 1 MiB. A rebuild reads and writes only the live pages, so at
// that share it costs no more than the removal that freed them; a smaller share is left
// to be filled by the next checkpoints instead of rewriting the whole catalogue after
// every removal. A WAL left above 4 MiB (about the size at which SQLite folds it back on
// its own) is then folded into the database and truncated, unless the catalogue's state is
// recorded clean: the engine connection's close then folds it and keeps the record.
// Tables, rows and settings stay exactly as they were. Housekeeping: it waits at most briefly for other connections, and
// whatever it cannot do now (another process holds the catalogue) is left for the next
// removal or the maintenance command.
//
// Runs on the caller's connection and thread, outside any transaction.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::db {

using base::sqlite::Connection;

inline constexpr std::int64_t kReclaimMinFreeBytes = 1 << 20;
inline constexpr std::int64_t kReclaimWalBytes = 4 << 20;
// How long the housekeeping waits for another connection's lock.
inline constexpr int kReclaimBusyTimeoutMs = 1000;

struct CatalogueSpace {
    std::int64_t database_bytes = 0;  // the file, free pages included
    std::int64_t free_bytes = 0;      // free pages times the page size
    std::int64_t wal_bytes = 0;
};

struct Reclaimed {
    CatalogueSpace before;
    CatalogueSpace after;
    bool vacuumed = false;
    bool wal_truncated = false;
};

// Whether a file of `page_count` pages with `freelist_count` free ones is worth rebuilding.
bool worth_rebuilding(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count);

Result<CatalogueSpace> measure_space(Connection& db);

// Rebuilds the catalogue and truncates its WAL when that pays (see above); the figures
// before and after. A failure leaves the catalogue as it was (SQLite's VACUUM is atomic).
Result<Reclaimed> reclaim_space(Connection& db);

}  // namespace tarnwick::db
