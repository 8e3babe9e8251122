// Health check and upkeep of the catalogue `.tarnwick/tarnwick.db`: measures its files,
// page figures and quick_check, plans a WAL truncate and a VACUUM, and in mode "apply"
// carries the plan out after copying the raw database files aside (db_maintenance_backups).
//
// A dry run, a missing catalogue and a damaged one (quick_check not "ok") change nothing:
// both modes measure through a read-only connection that creates no -wal or -shm, and
// only an apply that nothing blocks opens the catalogue read-write. The catalogue is
// touched only after all three raw files were copied; a failure after that ends the call
// with the actions already done left done and the raw backup left in place. Database
// failures carry SQLite's text. Uses its own connection on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "catalogue/file_stats.hpp"

namespace tarnwick::catalogue::maintenance {

using DbMaintenanceFileStats = DbFileStats;

inline constexpr std::string_view kNoCatalogueBlocker = "backup DB does not exist";
inline constexpr std::string_view kWalTruncateSkipped = "journal_mode이 WAL이 아니어서 WAL truncate를 건너뜁니다.";
inline constexpr std::int64_t kVacuumFreeBytes = 16777216;  // 16 MiB
inline constexpr double kVacuumFreeRatio = 0.1;

struct DbMaintenanceReport {
    std::string mode;  // "apply" or "dry_run"
    bool db_exists = false;
    std::string db_path;
    std::optional<std::string> journal_mode;
    std::int64_t page_size = 0;
    std::int64_t page_count = 0;
    std::int64_t freelist_count = 0;
    std::int64_t estimated_free_bytes = 0;
    std::string quick_check = "not_run";
    std::string planned_action = "noop";
    bool vacuum_recommended = false;
    bool checkpoint_recommended = false;
    std::optional<std::string> backup_path;
    DbMaintenanceFileStats before;
    DbMaintenanceFileStats after;
    std::int64_t reclaimed_bytes = 0;
    std::vector<std::string> blockers;
    std::vector<std::string> warnings;

    // Members without braces, "result" first; the response writes them after its own
    // `result`, so a response carries that member twice.
    void write_members(base::JsonWriter& w) const;
};

// "checkpoint_and_vacuum", else "checkpoint_only", else "noop".
std::string planned_action(bool checkpoint_recommended, bool vacuum_recommended);

// page_size × freelist_count, saturated at the signed 64-bit limits.
std::int64_t estimated_free_bytes(std::int64_t page_size, std::int64_t freelist_count);

// At least 16 MiB of free pages, or at least a tenth of the pages free.
bool vacuum_recommended(std::int64_t estimated_free_bytes, std::int64_t page_count, std::int64_t freelist_count);

// "PRAGMA <name>": the first column of the first row as an integer.
Result<std::int64_t> query_i64_pragma(base::sqlite::Connection& db, std::string_view name);
// "PRAGMA quick_check": the first column of the first row ("ok" when healthy).
Result<std::string> query_quick_check(base::sqlite::Connection& db);
// "PRAGMA wal_checkpoint(TRUNCATE)"; needs a result row, whose values are not examined.
Status run_wal_checkpoint(base::sqlite::Connection& db);

// The report for the project root; in mode "apply" (apply true) also acts when nothing
// blocks. Failures: "backup DB path escaped project root", "failed to open backup DB for
// maintenance: ...", "maintenance backup path escaped project root", "backup DB
// maintenance refuses to follow symlinks", "failed to checkpoint backup DB WAL: ...",
// "failed to vacuum backup DB: ...", or a database or file-system error's own text.
Result<DbMaintenanceReport> inspect_inner(const std::filesystem::path& root, bool apply);

}  // namespace tarnwick::catalogue::maintenance
