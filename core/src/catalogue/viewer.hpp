// The catalogue viewer: a read-only report on `.tarnwick/tarnwick.db` for the front end
// (file sizes, schema version, counts and sums, the auto-backup setting, the retention
// policy, the object store, every checkpoint as a display row, and warnings).
//
// It never writes: the catalogue is opened read-only with query_only on, the schema is
// never initialized, and no -wal or -shm file is created (see db/read_only.hpp). It copes
// with catalogues of older and newer shapes: missing tables and columns give zeros, empty
// lists, nulls and warnings, never a failure. Database errors end the call with SQLite's
// text. Records write themselves with their members in wire order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "catalogue/file_stats.hpp"

namespace tarnwick::catalogue::viewer {

using BackupDbViewerDbFileStats = DbFileStats;

struct BackupDbViewerRetentionPolicy {
    std::int64_t keep_latest = 0, keep_daily_days = 0, keep_weekly_weeks = 0, max_total_size_bytes = 0,
                 max_age_days = 0, min_keep = 0;
    void write(base::JsonWriter& w) const;
};

struct BackupDbViewerCompressionSummary {
    std::string compression;  // "unknown" for NULL
    std::int64_t object_count = 0;
    void write(base::JsonWriter& w) const;
};

struct BackupDbViewerObjectStore {
    bool exists = false;
    std::string path;
    std::vector<BackupDbViewerCompressionSummary> compression_summary;
    std::int64_t stored_size_bytes = 0;
    std::int64_t original_size_bytes = 0;
    // Files in the store that no row names and no running creation still needs; the next
    // prune, retention run or maintenance apply removes them. For people (`tarnwick db
    // info`); the engine's answer keeps the shape its peers read.
    std::int64_t leftover_file_count = 0;
    std::int64_t leftover_bytes = 0;
    void write(base::JsonWriter& w) const;
};

struct BackupDbViewerCheckpointRow {
    std::string checkpoint_id;
    std::string display_name;
    std::string created_at;
    bool pinned = false;
    std::optional<std::string> trigger;
    std::string trigger_label;
    std::optional<std::string> git_commit_sha;
    std::optional<std::string> git_commit_message;
    std::int64_t file_count = 0;
    std::int64_t total_size_bytes = 0;
    std::int64_t original_size_bytes = 0;
    std::int64_t stored_size_bytes = 0;
    std::int64_t reused_file_count = 0;
    std::int64_t changed_file_count = 0;
    std::optional<std::string> engine_version;
    std::optional<std::string> parent_checkpoint_id;
    std::vector<std::string> internal_badges;
    void write(base::JsonWriter& w) const;
};

struct BackupDbViewerInspectReport {
    bool db_exists = false;
    std::string db_path;
    BackupDbViewerDbFileStats db_file;
    std::optional<std::string> schema_version;
    std::int64_t checkpoint_count = 0;
    std::int64_t rust_v2_count = 0;
    std::int64_t legacy_count = 0;
    std::int64_t cas_object_count = 0;
    std::int64_t cas_ref_count = 0;
    std::int64_t total_original_size_bytes = 0;
    std::int64_t total_stored_size_bytes = 0;
    bool auto_backup_on_commit = false;
    std::optional<BackupDbViewerRetentionPolicy> retention_policy;
    BackupDbViewerObjectStore object_store;
    std::vector<BackupDbViewerCheckpointRow> checkpoints;  // newest first
    std::vector<std::string> warnings;                     // in the order they arose

    // The report's members without braces, for the response that carries them after its
    // own `result`.
    void write_members(base::JsonWriter& w) const;
};

// Failures: "backup DB path escaped project root", "object store path escaped project
// root", "failed to open backup DB read-only: <SQLite's text>", or SQLite's text of any
// query that fails.
// What to look at beyond the catalogue: the store's leftovers take a walk of the whole
// store, so only the command line, which shows them, asks for them.
enum class Leftovers { skipped, counted };
Result<BackupDbViewerInspectReport> inspect(const std::filesystem::path& root,
                                            Leftovers leftovers = Leftovers::skipped);

}  // namespace tarnwick::catalogue::viewer
