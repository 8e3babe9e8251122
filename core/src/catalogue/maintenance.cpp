#include "catalogue/maintenance.hpp"

#include <sqlite3.h>

#include <limits>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "base/text.hpp"
#include "catalogue/maintenance_backups.hpp"
#include "db/read_only.hpp"
#include "security/path_guard.hpp"
#include "store/store.hpp"

namespace tarnwick::catalogue::maintenance {
namespace {

using base::sqlite::Connection;

constexpr std::string_view kOpenFailure = "failed to open backup DB for maintenance: ";

Result<std::string> query_text_pragma(Connection& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("query returned no rows");
    return stmt->text(0);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The figures read before any action, the plan drawn from them and the blockers.
Status measure(Connection& db, DbMaintenanceReport& report) {
    if (auto timeout = db.exec("PRAGMA busy_timeout = 15000"); !timeout) return timeout;
    auto journal_mode = query_text_pragma(db, "PRAGMA journal_mode");
    if (!journal_mode) return fail(journal_mode.error());
    report.journal_mode = std::move(*journal_mode);
    std::int64_t* const figures[] = {&report.page_size, &report.page_count, &report.freelist_count};
    const std::string_view names[] = {"page_size", "page_count", "freelist_count"};
    for (int i = 0; i < 3; ++i) {
        auto value = query_i64_pragma(db, names[i]);
        if (!value) return fail(value.error());
        *figures[i] = *value;
    }
    auto check = query_quick_check(db);
    if (!check) return fail(check.error());
    report.quick_check = std::move(*check);

    report.estimated_free_bytes = estimated_free_bytes(report.page_size, report.freelist_count);
    report.vacuum_recommended =
        vacuum_recommended(report.estimated_free_bytes, report.page_count, report.freelist_count);
    report.checkpoint_recommended = report.before.wal_bytes > 0;
    report.planned_action = planned_action(report.checkpoint_recommended, report.vacuum_recommended);
    if (report.quick_check != "ok") report.blockers.push_back("quick_check failed: " + report.quick_check);
    report.db_exists = true;
    return {};
}

// The raw files are copied inside a read transaction: while it lasts no other connection
// can restart the WAL, so the copied WAL still holds every frame that a checkpoint may
// be folding into the database file during the copy.
Result<std::filesystem::path> backup_while_reading(Connection& db, const std::filesystem::path& root,
                                                   const std::filesystem::path& database) {
    auto reading = base::sqlite::Transaction::begin(db, "BEGIN DEFERRED");
    if (!reading) return fail(reading.error());
    if (auto started = db.exec("SELECT COUNT(*) FROM sqlite_master"); !started) return fail(started.error());
    auto dir = create_raw_backup(root, database);
    reading->rollback();
    return dir;
}

// Acts on a catalogue that the read-only pass found healthy. The read-write connection is
// opened only here: one that has met a damaged page keeps the -wal and -shm it created
// when it closes, so a blocked apply must never open one.
Result<DbMaintenanceReport> apply_plan(const std::filesystem::path& root, const std::filesystem::path& database,
                                       DbMaintenanceReport report) {
    auto opened = Connection::open(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 0);
    if (!opened) return fail(std::string(kOpenFailure) + opened.error());
    Connection db = std::move(*opened);
    if (auto timeout = db.exec("PRAGMA busy_timeout = 15000"); !timeout) return fail(timeout.error());

    auto backup = backup_while_reading(db, root, database);
    if (!backup) return fail(backup.error());
    report.backup_path = base::path_text(*backup);

    const std::string& mode = *report.journal_mode;
    if (mode.size() == 3 && base::ascii_iequals(mode, "wal")) {
        if (auto done = run_wal_checkpoint(db); !done)
            return fail("failed to checkpoint backup DB WAL: " + done.error());
    } else {
        report.warnings.emplace_back(kWalTruncateSkipped);
    }
    if (report.vacuum_recommended) {
        if (auto done = db.exec("VACUUM"); !done) return fail("failed to vacuum backup DB: " + done.error());
    }
    // Store files that no row names (killed creations, sweeps cut short). Housekeeping: the
    // report describes the catalogue, which this does not change.
    (void)store::remove_leftovers(root, db);
    db.close();

    report.after = measure_db_files(database);
    report.reclaimed_bytes = saturating_sub(report.before.total_bytes, report.after.total_bytes);
    if (auto pruned = prune_maintenance_backups(root); !pruned) return fail(pruned.error());
    return report;
}

}  // namespace

void DbMaintenanceReport::write_members(base::JsonWriter& w) const {
    w.key("result").string("backup_db_maintenance");
    w.key("mode").string(mode);
    w.key("db_exists").boolean(db_exists);
    w.key("db_path").string(db_path);
    w.key("journal_mode").opt_string(journal_mode);
    w.key("page_size").i64(page_size);
    w.key("page_count").i64(page_count);
    w.key("freelist_count").i64(freelist_count);
    w.key("estimated_free_bytes").i64(estimated_free_bytes);
    w.key("quick_check").string(quick_check);
    w.key("planned_action").string(planned_action);
    w.key("vacuum_recommended").boolean(vacuum_recommended);
    w.key("checkpoint_recommended").boolean(checkpoint_recommended);
    w.key("backup_path").opt_string(backup_path);
    w.key("before");
    before.write(w);
    w.key("after");
    after.write(w);
    w.key("reclaimed_bytes").i64(reclaimed_bytes);
    w.key("blockers").string_array(blockers);
    w.key("warnings").string_array(warnings);
}

std::string planned_action(bool checkpoint_recommended, bool vacuum_recommended) {
    if (vacuum_recommended) return "checkpoint_and_vacuum";
    if (checkpoint_recommended) return "checkpoint_only";
    return "noop";
}

std::int64_t estimated_free_bytes(std::int64_t page_size, std::int64_t freelist_count) {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(page_size, freelist_count, &out)) return out;
    return (page_size < 0) != (freelist_count < 0) ? std::numeric_limits<std::int64_t>::min()
                                                   : std::numeric_limits<std::int64_t>::max();
}

bool vacuum_recommended(std::int64_t estimated_free_bytes, std::int64_t page_count, std::int64_t freelist_count) {
    if (estimated_free_bytes >= kVacuumFreeBytes) return true;
    return page_count > 0 && static_cast<double>(freelist_count) / static_cast<double>(page_count) >= kVacuumFreeRatio;
}

Result<std::int64_t> query_i64_pragma(Connection& db, std::string_view name) {
    auto stmt = db.prepare("PRAGMA " + std::string(name));
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("query returned no rows");
    return stmt->integer(0);
}

Result<std::string> query_quick_check(Connection& db) { return query_text_pragma(db, "PRAGMA quick_check"); }

Status run_wal_checkpoint(Connection& db) {
    auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("query returned no rows");
    return {};
}

Result<DbMaintenanceReport> inspect_inner(const std::filesystem::path& root, bool apply) {
    const auto database = security::resolve_under(root, ".tarnwick/tarnwick.db");
    if (!database) return fail("backup DB path escaped project root");
    // Backups and the vacuum would write into whatever folder a linked `.tarnwick` names.
    if (apply) {
        if (auto checked = base::check_metadata_dir(root); !checked) return fail(checked.error());
    }

    DbMaintenanceReport report;
    report.mode = apply ? "apply" : "dry_run";
    report.db_path = base::path_text(*database);
    report.before = measure_db_files(*database);
    report.after = report.before;
    if (!base::stat_follow(*database)) {
        report.blockers.emplace_back(kNoCatalogueBlocker);
        return report;
    }

    // Both modes measure through a read-only connection, so that nothing is written
    // unless the plan is carried out.
    auto measured = db::read_consistently(*database, kOpenFailure,
                                          [&](db::ReadOnlyCatalogue& catalogue) -> Result<DbMaintenanceReport> {
                                              DbMaintenanceReport out = report;
                                              if (auto done = measure(catalogue.connection(), out); !done)
                                                  return fail(done.error());
                                              // An immutable snapshot answers "delete" for its own connection; the stored
                                              // mode, which any other connection reports, is WAL.
                                              if (catalogue.is_snapshot()) out.journal_mode = "wal";
                                              return out;
                                          });
    if (!measured || !apply || !measured->blockers.empty()) return measured;
    return apply_plan(root, *database, std::move(*measured));
}

}  // namespace tarnwick::catalogue::maintenance
