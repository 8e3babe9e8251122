#include "db/reclaim.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "db/clean_state.hpp"

namespace tarnwick::db {
namespace {

Result<std::int64_t> pragma_integer(Connection& db, const char* sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(base::sqlite::kQueryReturnedNoRows));
    return stmt->integer(0);
}

std::int64_t file_bytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Puts the connection's busy timeout back when the housekeeping is done.
class BusyTimeout {
public:
    BusyTimeout(Connection& db, std::int64_t previous) : db_(db), previous_(previous) {}
    BusyTimeout(const BusyTimeout&) = delete;
    BusyTimeout& operator=(const BusyTimeout&) = delete;
    ~BusyTimeout() { sqlite3_busy_timeout(db_.get(), static_cast<int>(previous_)); }

private:
    Connection& db_;
    std::int64_t previous_;
};

bool recorded_clean_now(Connection& db) {
    const auto observed = observe_state(db);
    return observed && recorded_clean(db, observed->state);
}

}  // namespace

bool worth_rebuilding(std::int64_t page_size, std::int64_t page_count, std::int64_t freelist_count) {
    if (page_size <= 0 || page_count <= 0 || freelist_count <= 0) return false;
    // Below SQLite's own limit on pages, so the product cannot overflow.
    return freelist_count * page_size >= kReclaimMinFreeBytes && freelist_count * 2 >= page_count;
}

Result<CatalogueSpace> measure_space(Connection& db) {
    const char* name = sqlite3_db_filename(db.get(), "main");
    if (name == nullptr || *name == '\0') return fail("catalogue has no file");
    auto page_size = pragma_integer(db, "PRAGMA page_size");
    if (!page_size) return fail(page_size.error());
    auto free_pages = pragma_integer(db, "PRAGMA freelist_count");
    if (!free_pages) return fail(free_pages.error());
    const std::string path = name;
    return CatalogueSpace{file_bytes(path), *page_size * *free_pages, file_bytes(path + "-wal")};
}

Result<Reclaimed> reclaim_space(Connection& db) {
    if (db.in_transaction()) return fail("cannot reclaim catalogue space inside a transaction");
    auto previous = pragma_integer(db, "PRAGMA busy_timeout");
    if (!previous) return fail(previous.error());
    BusyTimeout restore_timeout(db, *previous);
    sqlite3_busy_timeout(db.get(), kReclaimBusyTimeoutMs);

    Reclaimed out;
    auto before = measure_space(db);
    if (!before) return fail(before.error());
    out.before = *before;
    auto page_size = pragma_integer(db, "PRAGMA page_size");
    if (!page_size) return fail(page_size.error());
    auto page_count = pragma_integer(db, "PRAGMA page_count");
    if (!page_count) return fail(page_count.error());
    auto free_pages = pragma_integer(db, "PRAGMA freelist_count");
    if (!free_pages) return fail(free_pages.error());

    if (worth_rebuilding(*page_size, *page_count, *free_pages)) {
        if (auto rebuilt = db.exec("VACUUM"); !rebuilt) return fail(rebuilt.error());
        out.vacuumed = true;
    }
    // A rebuild goes through the WAL whole; only the fold back shrinks the file itself. A
    // large log on a state recorded clean is left to the engine connection's close, which
    // folds it in the same way and carries the record across; folding it here would start
    // the log over unrecorded and cost the next opening a pass over every row.
    if (out.vacuumed || (out.before.wal_bytes > kReclaimWalBytes && !recorded_clean_now(db))) {
        auto folded = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!folded) return fail(folded.error());
        auto row = folded->step();
        if (!row) return fail(row.error());
        // The first column is 1 when a reader kept the log from being folded in whole; the
        // log then stays for the next checkpoint.
        if (*row) {
            auto busy = folded->integer(0);
            if (!busy) return fail(busy.error());
            out.wal_truncated = *busy == 0;
        }
    }
    auto after = measure_space(db);
    if (!after) return fail(after.error());
    out.after = *after;
    return out;
}

}  // namespace tarnwick::db
