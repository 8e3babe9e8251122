// Subsystem db/: the catalogue as a database. Owns its path, the one read-write way
// operations open it (with the idempotent schema initialization), the read-only opener of
// the catalogue tools, and giving space back after large removals (reclaim.hpp). May
// call: base only. Threads: a connection belongs to the operation (and thread) that
// opened it; SQLite's locking serializes processes.
//
// The catalogue `.tarnwick/tarnwick.db`: its path, the one way operations open it, and the
// idempotent schema initialization that runs on every such opening (pragmas, missing
// tables and columns, the index on checkpoint files, retention default migrations, NFC
// paths, schema version). A connection belongs to the operation that opened it.
//
// The initialization looks before it writes: a catalogue that needs nothing is not written
// to. Once a state has been found clean it is recorded beside the catalogue
// (db/clean_state.hpp), and opening that state again reads no row at all; any commit by
// any other writer changes the state, and the next opening checks everything again. The
// state is read off SQLite's write-ahead log by db/wal_probe.hpp, the one place that
// knows SQLite's private layout of the log and its index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::db {

using base::sqlite::Connection;

inline constexpr int kBusyTimeoutMs = 5000;

// The `engine_version` of checkpoints whose files are in the object store; any other
// value, NULL included, marks a legacy checkpoint of plain copies.
inline constexpr std::string_view kObjectStoreEngineVersion = "rust-v2";

// The retention policy a new catalogue starts with. The table's column defaults are those
// of its first version, which differ in two values; every opening rewrites those two to the
// current ones (`migrate_retention_defaults`), so a policy row never keeps them.
namespace retention_defaults {
inline constexpr std::uint32_t kKeepLatest = 30;
inline constexpr std::uint32_t kKeepDailyDays = 14;
inline constexpr std::uint32_t kKeepWeeklyWeeks = 8;
inline constexpr std::uint64_t kMaxTotalSizeBytes = std::uint64_t{1} << 30;  // 0: no limit
inline constexpr std::uint32_t kMaxAgeDays = 180;
inline constexpr std::uint32_t kMinKeep = 20;
// The first version's, rewritten to the two above.
inline constexpr std::uint32_t kFirstMinKeep = 10;
inline constexpr std::uint64_t kFirstMaxTotalSizeBytes = std::uint64_t{2} << 30;
}  // namespace retention_defaults

// <root>/.tarnwick/tarnwick.db
std::filesystem::path catalogue_path(const std::filesystem::path& root);

// Read-write with create (a missing file is created), URI names, no mutex, extended
// codes, busy timeout 5000 ms, foreign keys on, `fold_log_before_close` as its last work;
// then `initialize`. The caller makes sure `.tarnwick/` exists or that creating the file
// is what it wants.
Result<Connection> open_catalogue(const std::filesystem::path& root);

// The same open flags without the initialization.
Result<Connection> open_catalogue_uninitialized(const std::filesystem::path& root);

Status initialize(Connection& db);
Status add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                             std::string_view declaration);
Status migrate_retention_defaults(Connection& db);
Status normalize_legacy_relative_paths(Connection& db);

}  // namespace tarnwick::db
