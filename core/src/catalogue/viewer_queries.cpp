/*
 * Reads the viewer's data from a catalogue whose shape may be older or newer than this engine's.
 * load_table_info first records which tables exist and the columns of four of them. Every loader
 * then consults that TableInfo and either runs its query, substitutes a fallback or returns zero
 * or nothing, so a missing table or column never reaches SQLite as an error. Queries go through
 * two helpers, aggregate for one-value statements and for_each_row for statements whose rows a
 * callback consumes, and the first error from either ends the caller's work.
 */
#include "catalogue/viewer_queries.hpp"

#include <array>
#include <utility>

#include "base/fs.hpp"
#include "catalogue/viewer_labels.hpp"
#include "db/schema.hpp"

namespace tarnwick::catalogue::viewer {
namespace {

// Only these four tables get a column set; has_column on any other table is always false.
constexpr std::array<std::string_view, 4> kTablesWithColumns = {"db_meta", "checkpoints", "retention_policy",
                                                                "cas_objects"};

// Every count and sum of the report has this one shape: one aggregate over one table,
// answered by SQLite in one row.
Result<std::int64_t> aggregate(Connection& db, std::string_view expression, std::string_view table,
                               std::string_view condition = {}) {
    // The parts are pasted into the SQL as given; every caller in this file passes fixed table and
    // column names and a constant built from db::kObjectStoreEngineVersion.
    std::string sql = "SELECT " + std::string(expression) + " FROM " + std::string(table);
    if (!condition.empty()) sql += " WHERE " + std::string(condition);
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY yields exactly one row in SQLite, so an empty result means the
    // statement was not of that shape.
    if (!*row) return fail("query returned no rows");
    return stmt->integer(0);
}

// Steps through every row of `sql`, handing each to `read` (which returns a Status).
template <class Read>
Status for_each_row(Connection& db, const std::string& sql, Read&& read) {
    auto stmt = db.prepare(sql);
    if (!stmt) return fail(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        // The callback gets the statement as const, and its first failing Status is returned as
        // is, leaving whatever it already collected with the caller.
        if (auto s = read(static_cast<const base::sqlite::Statement&>(*stmt)); !s) return s;
    }
}

struct OptionalColumn {
    std::string_view name;
    std::string_view fallback;  // what an older catalogue without the column reads as
};

// The order of these nine entries is the order of result columns 6 to 14 that read_checkpoint_row
// reads by index, so an entry moved here must be moved there too.
constexpr std::array<OptionalColumn, 9> kOptionalCheckpointColumns = {{
    {"engine_version", "NULL"},
    {"parent_checkpoint_id", "NULL"},
    {"original_size_bytes", "0"},
    {"stored_size_bytes", "0"},
    {"reused_file_count", "0"},
    {"changed_file_count", "0"},
    {"trigger", "NULL"},
    {"git_commit_sha", "NULL"},
    {"git_commit_message", "NULL"},
}};

std::string checkpoint_select(const TableInfo& info) {
    std::string sql = "SELECT checkpoint_id, created_at, message, pinned, total_size_bytes, file_count";
    for (const auto& column : kOptionalCheckpointColumns) {
        sql += ", ";
        if (info.has_column("checkpoints", column.name)) {
            sql += column.name;
        } else {
            sql += column.fallback;
            sql += " AS ";
            sql += column.name;
        }
    }
    // Newest first; equal created_at values fall back to checkpoint_id, so they still come out in
    // a fixed order.
    sql += " FROM checkpoints ORDER BY created_at DESC, checkpoint_id DESC";
    return sql;
}

using base::sqlite::RowReader;

Result<BackupDbViewerCheckpointRow> read_checkpoint_row(const base::sqlite::Statement& stmt) {
    BackupDbViewerCheckpointRow row;
    std::string message;
    std::int64_t pinned = 0;
    RowReader read(stmt);
    read.text(0, row.checkpoint_id);
    read.text(1, row.created_at);
    read.text(2, message);
    read.integer(3, pinned);
    read.integer(4, row.total_size_bytes);
    read.integer(5, row.file_count);
    read.opt_text(6, row.engine_version);
    read.opt_text(7, row.parent_checkpoint_id);
    read.integer(8, row.original_size_bytes);
    read.integer(9, row.stored_size_bytes);
    read.integer(10, row.reused_file_count);
    read.integer(11, row.changed_file_count);
    read.opt_text(12, row.trigger);
    read.opt_text(13, row.git_commit_sha);
    read.opt_text(14, row.git_commit_message);
    // RowReader's error is checked once after all fifteen reads; the derived fields below are
    // computed only for a row that read without error.
    if (read.error()) return fail(*read.error());
    // Any nonzero pinned value counts as pinned.
    row.pinned = pinned != 0;
    row.display_name = display_name(message, row.git_commit_message, row.trigger);
    row.trigger_label = trigger_label(row.trigger);
    row.internal_badges = badges(row.engine_version, row.trigger);
    return row;
}

}  // namespace

// Names match exactly as read from sqlite_master, case included.
bool TableInfo::has_table(std::string_view table) const { return tables.find(std::string(table)) != tables.end(); }

bool TableInfo::has_column(std::string_view table, std::string_view column) const {
    const auto it = columns.find(std::string(table));
    return it != columns.end() && it->second.find(std::string(column)) != it->second.end();
}

// True for an empty list; false as soon as one name is missing.
bool TableInfo::has_columns(std::string_view table, std::initializer_list<std::string_view> names) const {
    for (const auto name : names) {
        if (!has_column(table, name)) return false;
    }
    return true;
}

Result<std::set<std::string>> columns_for(Connection& db, std::string_view table) {
    std::set<std::string> names;
    auto read = for_each_row(db, "PRAGMA table_info(" + std::string(table) + ")", [&](const auto& row) -> Status {
        auto name = row.text(1);
        if (!name) return fail(name.error());
        names.insert(std::move(*name));
        return {};
    });
    if (!read) return fail(read.error());
    return names;
}

Result<TableInfo> load_table_info(Connection& db) {
    TableInfo info;
    auto read = for_each_row(db, "SELECT name FROM sqlite_master WHERE type = 'table'", [&](const auto& row) -> Status {
        auto name = row.text(0);
        if (!name) return fail(name.error());
        info.tables.insert(std::move(*name));
        return {};
    });
    if (!read) return fail(read.error());
    for (const auto table : kTablesWithColumns) {
        std::set<std::string> names;
        if (info.has_table(table)) {
            auto found = columns_for(db, table);
            if (!found) return fail(found.error());
            names = std::move(*found);
        }
        info.columns.emplace(std::string(table), std::move(names));
    }
    return info;
}

Result<std::optional<std::string>> read_meta_value(Connection& db, const TableInfo& info, std::string_view key) {
    // A catalogue without db_meta, or without its key and value columns, reads every key as
    // absent; a key with no row is absent too, and only the first matching row is read.
    if (!info.has_columns("db_meta", {"key", "value"})) return std::optional<std::string>();
    auto stmt = db.prepare("SELECT value FROM db_meta WHERE key = ?");
    if (!stmt) return fail(stmt.error());
    // The key is bound as a parameter, not pasted into the SQL.
    if (auto bound = stmt->bind_text(1, key); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    auto value = stmt->text(0);
    if (!value) return fail(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> aggregate_count(Connection& db, const TableInfo& info, std::string_view table) {
    if (!info.has_table(table)) return 0;
    return aggregate(db, "COUNT(*)", table);
}

Result<std::int64_t> aggregate_where_count(Connection& db, const TableInfo& info) {
    // Without engine_version no checkpoint can be rust-v2, so the count is 0 without a query.
    if (!info.has_column("checkpoints", "engine_version")) return 0;
    return aggregate(db, "COUNT(*)", "checkpoints",
                     "engine_version = '" + std::string(db::kObjectStoreEngineVersion) + "'");
}

Result<std::int64_t> aggregate_legacy_count(Connection& db, const TableInfo& info) {
    // Without the column every checkpoint is a legacy one.
    if (!info.has_column("checkpoints", "engine_version")) return aggregate_count(db, info, "checkpoints");
    // IS NULL is spelled out because the != comparison yields NULL, not true, for a NULL version,
    // and such rows would otherwise be counted as neither kind.
    return aggregate(
        db, "COUNT(*)", "checkpoints",
        "engine_version IS NULL OR engine_version != '" + std::string(db::kObjectStoreEngineVersion) + "'");
}

Result<std::int64_t> sum_column(Connection& db, const TableInfo& info, std::string_view table,
                                std::string_view column) {
    if (!info.has_column(table, column)) return 0;
    // COALESCE turns the NULL that SUM gives over an empty table into 0.
    return aggregate(db, "COALESCE(SUM(" + std::string(column) + "), 0)", table);
}

Result<Aggregates> load_aggregates(Connection& db, const TableInfo& info) {
    using Read = Result<std::int64_t> (*)(Connection&, const TableInfo&);
    // Each entry pairs a member of Aggregates with the function that reads it; they run in this
    // order, and the first failure returns with no partial result.
    const std::pair<std::int64_t Aggregates::*, Read> reads[] = {
        {&Aggregates::checkpoint_count,
         [](Connection& c, const TableInfo& i) { return aggregate_count(c, i, "checkpoints"); }},
        {&Aggregates::rust_v2_count, aggregate_where_count},
        {&Aggregates::legacy_count, aggregate_legacy_count},
        {&Aggregates::cas_ref_count,
         [](Connection& c, const TableInfo& i) { return sum_column(c, i, "cas_objects", "ref_count"); }},
        {&Aggregates::total_original_size_bytes,
         [](Connection& c, const TableInfo& i) { return sum_column(c, i, "checkpoints", "original_size_bytes"); }},
        {&Aggregates::total_stored_size_bytes,
         [](Connection& c, const TableInfo& i) { return sum_column(c, i, "checkpoints", "stored_size_bytes"); }},
    };
    Aggregates out;
    for (const auto& [member, read] : reads) {
        auto value = read(db, info);
        if (!value) return fail(value.error());
        out.*member = *value;
    }
    return out;
}

Result<std::optional<BackupDbViewerRetentionPolicy>> load_retention_policy(Connection& db, const TableInfo& info,
                                                                           std::vector<std::string>& warnings) {
    using Out = std::optional<BackupDbViewerRetentionPolicy>;
    // No table means no policy and no warning here; read_report adds the warning for that case.
    if (!info.has_table("retention_policy")) return Out();
    // `id` is named by the WHERE clause, so it has to be there as well.
    if (!info.has_columns("retention_policy", {"id", "keep_latest", "keep_daily_days", "keep_weekly_weeks",
                                               "max_total_size_bytes", "max_age_days", "min_keep"})) {
        warnings.emplace_back(kOldRetentionSchemaWarning);
        return Out();
    }
    auto stmt = db.prepare(
        "SELECT keep_latest, keep_daily_days, keep_weekly_weeks, max_total_size_bytes, max_age_days, min_keep "
        "FROM retention_policy WHERE id = 1");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return Out();
    BackupDbViewerRetentionPolicy policy;
    RowReader read(*stmt);
    read.integer(0, policy.keep_latest);
    read.integer(1, policy.keep_daily_days);
    read.integer(2, policy.keep_weekly_weeks);
    read.integer(3, policy.max_total_size_bytes);
    read.integer(4, policy.max_age_days);
    read.integer(5, policy.min_keep);
    if (read.error()) return fail(*read.error());
    return Out(policy);
}

Result<BackupDbViewerObjectStore> load_object_store(Connection& db, const TableInfo& info,
                                                    const std::filesystem::path& directory) {
    BackupDbViewerObjectStore store;
    if (info.has_column("cas_objects", "compression")) {
        auto read = for_each_row(
            db, "SELECT compression, COUNT(*) FROM cas_objects GROUP BY compression ORDER BY compression ASC",
            [&](const auto& row) -> Status {
                auto compression = row.opt_text(0);
                if (!compression) return fail(compression.error());
                auto count = row.integer(1);
                if (!count) return fail(count.error());
                // SQLite puts all NULL compressions into one group, which sorts first in ascending
                // order and is shown as "unknown".
                store.compression_summary.push_back({compression->value_or("unknown"), *count});
                return {};
            });
        if (!read) return fail(read.error());
    } else if (info.has_table("cas_objects")) {
        auto count = aggregate_count(db, info, "cas_objects");
        if (!count) return fail(count.error());
        if (*count != 0) store.compression_summary.push_back({"unknown", *count});
    }
    store.exists = base::stat_follow(directory).has_value();
    store.path = base::path_text(directory);
    // Byte totals come from the stored_size and size columns of cas_objects and are 0 when the
    // table or the column is missing.
    auto stored = sum_column(db, info, "cas_objects", "stored_size");
    if (!stored) return fail(stored.error());
    auto original = sum_column(db, info, "cas_objects", "size");
    if (!original) return fail(original.error());
    store.stored_size_bytes = *stored;
    store.original_size_bytes = *original;
    return store;
}

Result<std::vector<BackupDbViewerCheckpointRow>> load_checkpoints(Connection& db, const TableInfo& info,
                                                                  std::vector<std::string>& warnings) {
    std::vector<BackupDbViewerCheckpointRow> rows;
    if (!info.has_table("checkpoints")) return rows;
    // Only the six columns the SELECT names without a fallback are required; a table lacking any
    // of them gives the old-schema warning and no rows.
    if (!info.has_columns("checkpoints",
                          {"checkpoint_id", "created_at", "message", "pinned", "total_size_bytes", "file_count"})) {
        warnings.emplace_back(kOldCheckpointsSchemaWarning);
        return rows;
    }
    auto read = for_each_row(db, checkpoint_select(info), [&](const auto& stmt) -> Status {
        auto row = read_checkpoint_row(stmt);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
        return {};
    });
    if (!read) return fail(read.error());
    return rows;
}

}  // namespace tarnwick::catalogue::viewer
