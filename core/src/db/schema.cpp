#include "db/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/metadata_dir.hpp"
#include "base/text.hpp"
#include "db/clean_state.hpp"

namespace tarnwick::db {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Invariants of these rows, numbered in docs/formats.md ("Catalogue invariants"); every
// writer keeps them within its transaction:
//   I1, I2  cas_objects.ref_count counts the file rows naming the object; 0 may be swept.
//   I3      a non-NULL checkpoint_files.object_hash names a cas_objects row.
//   I4      relative_path is NFC and unique within its checkpoint (checked by `initialize`).
//   I5      checkpoint_files.checkpoint_id names a checkpoints row (foreign key).
//   I6, I7  retention spares pinned and "safe_restore" checkpoints; prune by count does not.
//   I8      cas_objects.stored_size is 0 only for a NULL or 0 size.
constexpr std::string_view kCreateBatch =
    "CREATE TABLE IF NOT EXISTS db_meta ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
    "INSERT OR IGNORE INTO db_meta(key, value) VALUES ('schema_version', '1');"
    "INSERT OR IGNORE INTO db_meta(key, value) VALUES ('created_at', datetime('now'));"
    "CREATE TABLE IF NOT EXISTS checkpoints ( id INTEGER PRIMARY KEY, checkpoint_id TEXT UNIQUE NOT NULL, "
    "message TEXT NOT NULL, created_at TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, "
    "total_size_bytes INTEGER NOT NULL DEFAULT 0, file_count INTEGER NOT NULL DEFAULT 0 );"
    "CREATE TABLE IF NOT EXISTS checkpoint_files ( id INTEGER PRIMARY KEY, checkpoint_id TEXT NOT NULL, "
    "relative_path TEXT NOT NULL, hash TEXT NOT NULL, hash_algo TEXT NOT NULL DEFAULT 'blake3', "
    "size INTEGER NOT NULL, storage_path TEXT NOT NULL DEFAULT '', "
    "FOREIGN KEY(checkpoint_id) REFERENCES checkpoints(checkpoint_id) );";
constexpr std::string_view kCreateObjects =
    "CREATE TABLE IF NOT EXISTS cas_objects ( hash TEXT PRIMARY KEY, storage_path TEXT NOT NULL, "
    "ref_count INTEGER DEFAULT 1, hash_algo TEXT DEFAULT 'blake3', size INTEGER );";

// The policy table of the first version, with its column defaults, and its one row.
std::string create_retention_policy() {
    namespace d = retention_defaults;
    return "CREATE TABLE IF NOT EXISTS retention_policy ( id INTEGER PRIMARY KEY, keep_latest INTEGER DEFAULT " +
           std::to_string(d::kKeepLatest) + ", keep_daily_days INTEGER DEFAULT " + std::to_string(d::kKeepDailyDays) +
           ", keep_weekly_weeks INTEGER DEFAULT " + std::to_string(d::kKeepWeeklyWeeks) +
           ", max_total_size_bytes INTEGER DEFAULT " + std::to_string(d::kFirstMaxTotalSizeBytes) +
           ", max_age_days INTEGER DEFAULT " + std::to_string(d::kMaxAgeDays) + ", min_keep INTEGER DEFAULT " +
           std::to_string(d::kFirstMinKeep) +
           ", updated_at TEXT );"
           "INSERT OR IGNORE INTO retention_policy(id, updated_at) VALUES (1, datetime('now'));";
}

// Without this index every lookup of one checkpoint's files scans the file rows of every
// checkpoint, so listings, diffs and restores grow with the square of the history.
constexpr std::string_view kFilesIndex =
    "CREATE INDEX IF NOT EXISTS idx_checkpoint_files_checkpoint_id ON checkpoint_files(checkpoint_id)";

struct AddedColumn {
    std::string_view table, column, declaration;
};

constexpr AddedColumn kAddedColumns[] = {
    {"checkpoint_files", "object_hash", "TEXT"},
    {"checkpoints", "engine_version", "TEXT"},
    {"checkpoints", "parent_checkpoint_id", "TEXT"},
    {"checkpoints", "original_size_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"checkpoints", "stored_size_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"checkpoints", "reused_file_count", "INTEGER NOT NULL DEFAULT 0"},
    {"checkpoints", "changed_file_count", "INTEGER NOT NULL DEFAULT 0"},
    {"checkpoints", "trigger", "TEXT NOT NULL DEFAULT 'manual'"},
    {"checkpoints", "git_commit_sha", "TEXT"},
    {"checkpoints", "git_commit_message", "TEXT"},
    {"cas_objects", "backend", "TEXT NOT NULL DEFAULT 'local'"},
    {"cas_objects", "object_uri", "TEXT"},
    {"cas_objects", "encryption_key_id", "TEXT"},
    {"cas_objects", "sync_state", "TEXT"},
};

// Added after the paths are normalized. `file_mode` is 0644 or 0755 (checkpoint/file_mode.hpp);
// NULL, as in every row written before it or by a tool that does not know it, is "unknown".
constexpr AddedColumn kLateColumns[] = {
    {"cas_objects", "compression", "TEXT NOT NULL DEFAULT 'none'"},
    {"cas_objects", "stored_size", "INTEGER NOT NULL DEFAULT 0"},
    {"checkpoint_files", "file_mode", "INTEGER"},
};

constexpr std::string_view kTables[] = {"db_meta", "checkpoints", "checkpoint_files", "retention_policy",
                                        "cas_objects"};

Status pragma(Connection& db, std::string_view sql) {
    // journal_mode answers with a row; step through whatever comes back.
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    return stmt->run();
}

Result<std::string> pragma_text(Connection& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    std::string out;
    if (*row && stmt->column_type(0) == SQLITE_TEXT) out = *stmt->text(0);
    if (auto rest = stmt->run(); !rest) return fail(rest.error());
    return out;
}

Status run(Connection& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    return stmt->run();
}

// The single integer a query yields (0 when it yields no row).
Result<std::int64_t> count(Connection& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return 0;
    return stmt->integer(0);
}

}  // namespace

std::filesystem::path catalogue_path(const std::filesystem::path& root) {
    return base::metadata_dir(root) / "tarnwick.db";
}

Result<Connection> open_catalogue_uninitialized(const std::filesystem::path& root) {
    // The catalogue of a `.tarnwick` that is a link would be another folder's, or one made
    // there: neither is this project's history.
    if (auto checked = base::check_metadata_dir(root); !checked) return fail(checked.error());
    auto db = Connection::open(catalogue_path(root), kOpenFlags, kBusyTimeoutMs);
    if (!db) return db;
    // Foreign keys are enforced on every catalogue connection.
    if (auto fk = db->exec("PRAGMA foreign_keys = ON"); !fk) return fail(fk.error());
    db->set_before_close(&fold_log_before_close);
    return db;
}

Result<Connection> open_catalogue(const std::filesystem::path& root) {
    auto db = open_catalogue_uninitialized(root);
    if (!db) return db;
    if (auto init = initialize(*db); !init) return fail(init.error());
    return db;
}

namespace {

Result<bool> has_column(Connection& db, std::string_view table, std::string_view column) {
    // Only the constant table names of this module are ever passed, so the name can stand
    // in the statement text.
    auto info = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
    if (!info) return fail(info.error());
    for (;;) {
        auto row = info->step();
        if (!row) return fail(row.error());
        if (!*row) return false;
        auto name = info->text(1);
        if (!name) return fail(name.error());
        if (*name == column) return true;
    }
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One pass in row order that proves there is nothing to rewrite and no two paths of one
// checkpoint that normalize alike: every path is already NFC, each checkpoint's rows are
// contiguous, and within a checkpoint the paths strictly increase (so no two are equal).
// That is how this engine writes every checkpoint, and such a pass reads the table
// sequentially instead of through the index. False whenever it cannot tell; the full
// pass then decides (and reports any error of its own).
bool nothing_to_normalize(Connection& db) {
    auto scan = db.prepare("SELECT checkpoint_id, relative_path FROM checkpoint_files ORDER BY id");
    if (!scan) return false;
    std::unordered_set<std::string> finished;
    std::string checkpoint, previous;
    bool first = true;
    for (;;) {
        auto row = scan->step();
        if (!row) return false;
        if (!*row) return true;
        auto current = scan->text_view(0);
        auto path = scan->text_view(1);
        if (!current || !path) return false;
        if (first || *current != checkpoint) {
            if (!first) finished.insert(checkpoint);
            if (finished.count(std::string(*current)) != 0) return false;
            checkpoint.assign(*current);
            first = false;
        } else if (*path <= previous) {
            return false;
        }
        if (!is_ascii(*path) && base::nfc(*path) != *path) return false;
        previous.assign(*path);
    }
}

// What the normalization would do: the rows to rewrite, in the order to rewrite them, or
// the failure for two paths of one checkpoint that are equal in NFC (found before any
// rewrite).
struct PathScan {
    std::vector<std::pair<std::int64_t, std::string>> updates;
    std::optional<std::string> duplicate;
};

Result<PathScan> scan_paths(Connection& db) {
    PathScan out;
    if (nothing_to_normalize(db)) return out;
    // The full pass: rows grouped by checkpoint (the index on checkpoint_id gives that
    // order without a sort), so only one checkpoint's paths are held at a time.
    auto select =
        db.prepare("SELECT id, checkpoint_id, relative_path FROM checkpoint_files ORDER BY checkpoint_id ASC, id ASC");
    if (!select) return fail(select.error());
    std::string checkpoint;
    bool first = true;
    std::unordered_set<std::string> seen;
    for (;;) {
        auto row = select->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto id = select->integer(0);
        if (!id) return fail(id.error());
        auto current = select->text_view(1);
        if (!current) return fail(current.error());
        if (first || *current != checkpoint) {
            checkpoint.assign(*current);
            seen.clear();
            first = false;
        }
        auto path = select->text_view(2);
        if (!path) return fail(path.error());
        const bool ascii = is_ascii(*path);
        std::string composed = ascii ? std::string(*path) : base::nfc(*path);
        const bool changed = !ascii && composed != *path;
        auto inserted = seen.insert(std::move(composed));
        if (!inserted.second) {
            out.updates.clear();
            out.duplicate = "invalid query: checkpoint " + checkpoint +
                            " holds two file paths that are equal in Unicode NFC: " + *inserted.first;
            return out;
        }
        if (changed) out.updates.emplace_back(*id, *inserted.first);
    }
    return out;
}

// True when every step of the initialization would leave the catalogue as it is: all
// tables, columns and the index present, the seed rows there, the version current, no
// retention default left to migrate, every path in NFC and unique within its checkpoint,
// every stored size set. Read in one transaction, so it describes one state. False on
// any doubt, a database error included: the steps then run and report their own.
Result<bool> check_clean(Connection& db) {
    for (const auto table : kTables) {
        auto present = count(
            db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(table) + "'");
        if (!present) return fail(present.error());
        if (*present != 1) return false;
    }
    for (const auto columns :
         {std::span<const AddedColumn>(kAddedColumns), std::span<const AddedColumn>(kLateColumns)}) {
        for (const auto& c : columns) {
            auto present = has_column(db, c.table, c.column);
            if (!present) return fail(present.error());
            if (!*present) return false;
        }
    }
    const std::string_view checks[] = {
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_checkpoint_files_checkpoint_id'",
        "SELECT count(*) FROM db_meta WHERE key = 'schema_version' AND value IS '3'",
        "SELECT count(*) FROM db_meta WHERE key = 'created_at'",
        "SELECT count(*) FROM db_meta WHERE key = 'auto_backup_on_commit'",
        "SELECT count(*) FROM retention_policy WHERE id = 1",
    };
    for (const auto sql : checks) {
        auto present = count(db, sql);
        if (!present) return fail(present.error());
        if (*present != 1) return false;
    }
    // The same conditions as the statements that would change these rows.
    const std::string untouched[] = {
        "SELECT count(*) FROM retention_policy WHERE id = 1 AND min_keep = " +
            std::to_string(retention_defaults::kFirstMinKeep),
        "SELECT count(*) FROM retention_policy WHERE id = 1 AND max_total_size_bytes = " +
            std::to_string(retention_defaults::kFirstMaxTotalSizeBytes),
        "SELECT count(*) FROM (SELECT 1 FROM cas_objects WHERE stored_size = 0 AND size IS NOT NULL "
        "AND stored_size IS NOT size LIMIT 1)",
    };
    for (const auto& sql : untouched) {
        auto matching = count(db, sql);
        if (!matching) return fail(matching.error());
        if (*matching != 0) return false;
    }
    auto paths = scan_paths(db);
    if (!paths) return fail(paths.error());
    return !paths->duplicate && paths->updates.empty();
}

bool nothing_to_initialize(Connection& db) {
    auto transaction = base::sqlite::Transaction::begin(db, "BEGIN DEFERRED");
    if (!transaction) return false;
    auto clean = check_clean(db);
    return clean && *clean;
}

Status run_initialization(Connection& db) {
    if (auto s = db.exec(kCreateBatch); !s) return s;
    if (auto s = db.exec(create_retention_policy()); !s) return s;
    if (auto s = db.exec(kCreateObjects); !s) return s;
    for (const auto& c : kAddedColumns) {
        if (auto s = add_column_if_missing(db, c.table, c.column, c.declaration); !s) return s;
    }
    if (auto s = run(db, "INSERT OR IGNORE INTO db_meta(key, value) VALUES ('auto_backup_on_commit', '0')"); !s) {
        return s;
    }
    if (auto s = migrate_retention_defaults(db); !s) return s;
    if (auto s = normalize_legacy_relative_paths(db); !s) return s;
    for (const auto& c : kLateColumns) {
        if (auto s = add_column_if_missing(db, c.table, c.column, c.declaration); !s) return s;
    }
    if (auto s = run(db, "UPDATE cas_objects SET stored_size = size WHERE stored_size = 0 AND size IS NOT NULL"); !s) {
        return s;
    }
    if (auto s = run(db, kFilesIndex); !s) return s;
    auto version = db.prepare(
        "INSERT INTO db_meta(key, value) VALUES ('schema_version', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!version) return fail(version.error());
    if (auto b = version->bind_text(1, "3"); !b) return b;
    return version->run();
}

}  // namespace

Status initialize(Connection& db) {
    auto mode = pragma_text(db, "PRAGMA journal_mode = WAL");
    if (!mode) return fail(mode.error());
    if (auto s = pragma(db, "PRAGMA busy_timeout = 5000"); !s) return s;
    if (auto s = pragma(db, "PRAGMA synchronous = NORMAL"); !s) return s;

    // A state already found clean needs nothing more: not one row is read.
    std::optional<ObservedState> before;
    if (*mode == "wal") before = observe_state(db);
    if (before && recorded_clean(db, before->state)) return {};

    // Otherwise look first, in one read transaction; only a catalogue that needs work is
    // written to, so an unchanged one is never written at all.
    if (nothing_to_initialize(db)) {
        // Recorded only when no commit came between the two observations, so the state
        // read by the check is the one named.
        if (before && before->recordable) {
            const auto after = observe_state(db);
            if (after && after->state == before->state) record_clean(db, before->state);
        }
        return {};
    }
    return run_initialization(db);
}

Status add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                             std::string_view declaration) {
    auto present = has_column(db, table, column);
    if (!present) return fail(present.error());
    if (*present) return {};
    auto added = db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                         std::string(declaration));
    if (added) return added;
    // Two engines opening a catalogue for the first time at once may both see the column
    // missing; the one whose ALTER comes second finds it there and carries on.
    auto now_present = has_column(db, table, column);
    if (now_present && *now_present) return {};
    return added;
}

Status migrate_retention_defaults(Connection& db) {
    namespace d = retention_defaults;
    auto min_keep = db.prepare("UPDATE retention_policy SET min_keep = ? WHERE id = 1 AND min_keep = ?");
    if (!min_keep) return fail(min_keep.error());
    if (auto b = min_keep->bind_int(1, d::kMinKeep); !b) return b;
    if (auto b = min_keep->bind_int(2, d::kFirstMinKeep); !b) return b;
    if (auto s = min_keep->run(); !s) return s;
    auto stmt =
        db.prepare("UPDATE retention_policy SET max_total_size_bytes = ? WHERE id = 1 AND max_total_size_bytes = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind_int(1, static_cast<std::int64_t>(d::kMaxTotalSizeBytes)); !b) return b;
    if (auto b = stmt->bind_int(2, static_cast<std::int64_t>(d::kFirstMaxTotalSizeBytes)); !b) return b;
    return stmt->run();
}

Status normalize_legacy_relative_paths(Connection& db) {
    auto scan = scan_paths(db);
    if (!scan) return fail(scan.error());
    if (scan->duplicate) return fail(*scan->duplicate);
    if (scan->updates.empty()) return {};
    auto update = db.prepare("UPDATE checkpoint_files SET relative_path = ? WHERE id = ?");
    if (!update) return fail(update.error());
    for (const auto& [id, composed] : scan->updates) {
        update->reset();
        if (auto b = update->bind_text(1, composed); !b) return b;
        if (auto b = update->bind_int(2, id); !b) return b;
        if (auto s = update->run(); !s) return s;
    }
    return {};
}

}  // namespace tarnwick::db
