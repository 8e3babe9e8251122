/*
 * Builds the catalogue viewer's report and writes it as JSON. inspect resolves the catalogue and
 * object-store paths under the root and measures the catalogue files. When the catalogue is
 * missing it returns at once with only those facts and a warning; otherwise db::read_consistently
 * opens it read-only and hands the connection to read_report. read_report fills the report step by
 * step from the loaders in viewer_queries, guided by one TableInfo snapshot. The first failing
 * step ends the call with no report.
 */
#include "catalogue/viewer.hpp"

#include <limits>

#include "base/fs.hpp"
#include "catalogue/texts.hpp"
#include "catalogue/viewer_labels.hpp"
#include "catalogue/viewer_queries.hpp"
#include "db/read_only.hpp"
#include "security/path_guard.hpp"
#include "store/store.hpp"

namespace tarnwick::catalogue::viewer {
namespace {

// Everything read through the connection, in the order the report is built.
Result<BackupDbViewerInspectReport> read_report(Connection& db, BackupDbViewerInspectReport report,
                                                const std::filesystem::path& root,
                                                const std::filesystem::path& object_dir, Leftovers leftovers) {
    auto& warnings = report.warnings;
    if (auto guarded = db.exec("PRAGMA query_only = 1"); !guarded) {
        warnings.push_back(catalogue::texts::query_only_failed(guarded.error()));
    }
    // The table and column snapshot is taken once, and every later step consults it to pick a real
    // query, a fallback or a zero.
    auto info = load_table_info(db);
    if (!info) return fail(info.error());

    auto version = read_meta_value(db, *info, "schema_version");
    if (!version) return fail(version.error());
    report.schema_version = std::move(*version);
    // is_newer_schema is true only when the stored text parses, so dereferencing
    // parse_schema_version here never meets an empty optional; a stored "4" gives a warning naming
    // version 4.
    if (is_newer_schema(report.schema_version)) {
        warnings.push_back(newer_schema_warning(*parse_schema_version(*report.schema_version)));
    }
    add_db_size_warnings(report.db_file.total_bytes, warnings);

    auto auto_backup = read_meta_value(db, *info, "auto_backup_on_commit");
    if (!auto_backup) return fail(auto_backup.error());
    report.auto_backup_on_commit = auto_backup_flag(*auto_backup);

    // These three warnings are raised only here; the loaders below treat the same missing tables
    // as empty and add only their own old-schema warnings.
    if (!info->has_table("checkpoints")) warnings.emplace_back(kNoCheckpointsTableWarning);
    if (!info->has_table("cas_objects")) warnings.emplace_back(kNoCasObjectsTableWarning);
    if (!info->has_table("retention_policy")) warnings.emplace_back(kNoRetentionTableWarning);

    auto policy = load_retention_policy(db, *info, warnings);
    if (!policy) return fail(policy.error());
    report.retention_policy = *policy;
    auto store = load_object_store(db, *info, object_dir);
    if (!store) return fail(store.error());
    report.object_store = std::move(*store);
    // The leftover walk runs only when the caller asks for it and cas_objects exists; otherwise
    // both leftover fields stay 0.
    if (leftovers == Leftovers::counted && info->has_table("cas_objects")) {
        auto found = store::find_leftovers(root, db);
        if (!found) return fail(found.error());
        report.object_store.leftover_file_count = static_cast<std::int64_t>(found->count);
        report.object_store.leftover_bytes = static_cast<std::int64_t>(found->bytes);
    }
    auto rows = load_checkpoints(db, *info, warnings);
    if (!rows) return fail(rows.error());
    report.checkpoints = std::move(*rows);

    auto aggregates = load_aggregates(db, *info);
    if (!aggregates) return fail(aggregates.error());
    report.checkpoint_count = aggregates->checkpoint_count;
    report.rust_v2_count = aggregates->rust_v2_count;
    report.legacy_count = aggregates->legacy_count;
    // The object count is the sum of the per-compression counts, e.g. groups of 2 and 3 give 5; on
    // overflow it is pinned at the largest int64 and, the counts being COUNT(*) results, stays
    // there.
    report.cas_object_count = 0;
    for (const auto& entry : report.object_store.compression_summary) {
        if (__builtin_add_overflow(report.cas_object_count, entry.object_count, &report.cas_object_count)) {
            report.cas_object_count = std::numeric_limits<std::int64_t>::max();
        }
    }
    report.cas_ref_count = aggregates->cas_ref_count;
    report.total_original_size_bytes = aggregates->total_original_size_bytes;
    report.total_stored_size_bytes = aggregates->total_stored_size_bytes;
    // Set last, so db_exists is true only on a report that every step above completed.
    report.db_exists = true;
    return report;
}

}  // namespace

void BackupDbViewerRetentionPolicy::write(base::JsonWriter& w) const {
    w.begin_object();
    w.key("keep_latest").i64(keep_latest);
    w.key("keep_daily_days").i64(keep_daily_days);
    w.key("keep_weekly_weeks").i64(keep_weekly_weeks);
    w.key("max_total_size_bytes").i64(max_total_size_bytes);
    w.key("max_age_days").i64(max_age_days);
    w.key("min_keep").i64(min_keep);
    w.end_object();
}

void BackupDbViewerCompressionSummary::write(base::JsonWriter& w) const {
    w.begin_object();
    w.key("compression").string(compression);
    w.key("object_count").i64(object_count);
    w.end_object();
}

// The leftover fields are not written here, so this object has the same keys whether or not
// leftovers were counted.
void BackupDbViewerObjectStore::write(base::JsonWriter& w) const {
    w.begin_object();
    w.key("exists").boolean(exists);
    w.key("path").string(path);
    w.key("compression_summary").begin_array();
    for (const auto& entry : compression_summary) entry.write(w);
    w.end_array();
    w.key("stored_size_bytes").i64(stored_size_bytes);
    w.key("original_size_bytes").i64(original_size_bytes);
    w.end_object();
}

void BackupDbViewerCheckpointRow::write(base::JsonWriter& w) const {
    w.begin_object();
    w.key("checkpoint_id").string(checkpoint_id);
    w.key("display_name").string(display_name);
    w.key("created_at").string(created_at);
    w.key("pinned").boolean(pinned);
    w.key("trigger").opt_string(trigger);
    w.key("trigger_label").string(trigger_label);
    w.key("git_commit_sha").opt_string(git_commit_sha);
    w.key("git_commit_message").opt_string(git_commit_message);
    w.key("file_count").i64(file_count);
    w.key("total_size_bytes").i64(total_size_bytes);
    w.key("original_size_bytes").i64(original_size_bytes);
    w.key("stored_size_bytes").i64(stored_size_bytes);
    w.key("reused_file_count").i64(reused_file_count);
    w.key("changed_file_count").i64(changed_file_count);
    w.key("engine_version").opt_string(engine_version);
    w.key("parent_checkpoint_id").opt_string(parent_checkpoint_id);
    w.key("internal_badges").string_array(internal_badges);
    w.end_object();
}

// Writes keys only, with no begin_object or end_object, so the caller must already have an object
// open; an absent retention policy is written as an explicit null.
void BackupDbViewerInspectReport::write_members(base::JsonWriter& w) const {
    w.key("db_exists").boolean(db_exists);
    w.key("db_path").string(db_path);
    w.key("db_file");
    db_file.write(w);
    w.key("schema_version").opt_string(schema_version);
    w.key("checkpoint_count").i64(checkpoint_count);
    w.key("rust_v2_count").i64(rust_v2_count);
    w.key("legacy_count").i64(legacy_count);
    w.key("cas_object_count").i64(cas_object_count);
    w.key("cas_ref_count").i64(cas_ref_count);
    w.key("total_original_size_bytes").i64(total_original_size_bytes);
    w.key("total_stored_size_bytes").i64(total_stored_size_bytes);
    w.key("auto_backup_on_commit").boolean(auto_backup_on_commit);
    w.key("retention_policy");
    if (retention_policy) {
        retention_policy->write(w);
    } else {
        w.null();
    }
    w.key("object_store");
    object_store.write(w);
    w.key("checkpoints").begin_array();
    for (const auto& row : checkpoints) row.write(w);
    w.end_array();
    w.key("warnings").string_array(warnings);
}

Result<BackupDbViewerInspectReport> inspect(const std::filesystem::path& root, Leftovers leftovers) {
    // Both paths go through resolve_under before anything touches the disk; either one escaping
    // root fails the call.
    const auto db_path = security::resolve_under(root, ".tarnwick/tarnwick.db");
    if (!db_path) return fail("backup DB path escaped project root");
    const auto object_dir = security::resolve_under(root, ".tarnwick/rust_objects/blake3");
    if (!object_dir) return fail("object store path escaped project root");

    BackupDbViewerInspectReport report;
    report.db_path = base::path_text(*db_path);
    // Sizes are measured before the existence check, so they are reported even when the catalogue
    // is missing.
    report.db_file = measure_db_files(*db_path);

    // Without a catalogue nothing is opened: db_exists stays false, the schema version null and
    // the counts zero, but the report still says whether the object store directory exists.
    if (!base::stat_follow(*db_path)) {
        report.object_store.exists = base::stat_follow(*object_dir).has_value();
        report.object_store.path = base::path_text(*object_dir);
        report.warnings.emplace_back(catalogue::texts::kNoCatalogue);
        return report;
    }
    // The lambda passes a copy of the pre-filled report, so each run of read_report starts from
    // the same state.
    return db::read_consistently(*db_path,
                                 "failed to open backup DB read-only: ", [&](db::ReadOnlyCatalogue& catalogue) {
                                     return read_report(catalogue.connection(), report, root, *object_dir, leftovers);
                                 });
}

}  // namespace tarnwick::catalogue::viewer
