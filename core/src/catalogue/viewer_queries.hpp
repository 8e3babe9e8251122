// The viewer's reads from an open catalogue. Every statement text is built only from the
// fixed table and column names below, and only after the TableInfo gathered at the start
// has shown that each name it uses exists; what is missing becomes a zero, an empty list,
// nothing, or a warning. A failing query returns SQLite's text (or the typed-read text for
// a value of the wrong kind).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "catalogue/viewer.hpp"

namespace tarnwick::catalogue::viewer {

using base::sqlite::Connection;

// The catalogue's tables, and the columns of those the viewer reads by column name.
struct TableInfo {
    std::set<std::string> tables;
    std::map<std::string, std::set<std::string>> columns;

    bool has_table(std::string_view table) const;
    bool has_column(std::string_view table, std::string_view column) const;
    bool has_columns(std::string_view table, std::initializer_list<std::string_view> names) const;
};

// Table names from sqlite_master, then the columns of db_meta, checkpoints,
// retention_policy and cas_objects (empty for a table that is missing).
Result<TableInfo> load_table_info(Connection& db);

// The column names of `table`, which must be one of the fixed names and present.
Result<std::set<std::string>> columns_for(Connection& db, std::string_view table);

// The db_meta value of `key`; nothing when the table, its columns or the row are missing.
Result<std::optional<std::string>> read_meta_value(Connection& db, const TableInfo& info, std::string_view key);

Result<std::int64_t> aggregate_count(Connection& db, const TableInfo& info, std::string_view table);
// Checkpoints whose engine_version is "rust-v2".
Result<std::int64_t> aggregate_where_count(Connection& db, const TableInfo& info);
// All other checkpoints; every checkpoint when engine_version is missing.
Result<std::int64_t> aggregate_legacy_count(Connection& db, const TableInfo& info);
Result<std::int64_t> sum_column(Connection& db, const TableInfo& info, std::string_view table, std::string_view column);

// The report's counts and sums but `cas_object_count` (which adds up the object store's
// compression summary), read one after another in this order.
struct Aggregates {
    std::int64_t checkpoint_count = 0;
    std::int64_t rust_v2_count = 0;
    std::int64_t legacy_count = 0;
    std::int64_t cas_ref_count = 0;
    std::int64_t total_original_size_bytes = 0;
    std::int64_t total_stored_size_bytes = 0;
};
Result<Aggregates> load_aggregates(Connection& db, const TableInfo& info);

Result<std::optional<BackupDbViewerRetentionPolicy>> load_retention_policy(Connection& db, const TableInfo& info,
                                                                           std::vector<std::string>& warnings);
Result<BackupDbViewerObjectStore> load_object_store(Connection& db, const TableInfo& info,
                                                    const std::filesystem::path& directory);
Result<std::vector<BackupDbViewerCheckpointRow>> load_checkpoints(Connection& db, const TableInfo& info,
                                                                  std::vector<std::string>& warnings);

}  // namespace tarnwick::catalogue::viewer
