#include "ipc/handler.hpp"

#include <unordered_set>

#include "backup/checkpoint.hpp"
#include "backup/db_maintenance.hpp"
#include "backup/db_viewer.hpp"
#include "backup/graph_summary.hpp"
#include "backup/retention.hpp"
#include "base/json_writer.hpp"
#include "secret_scan.hpp"

namespace tarnwick::ipc {
namespace {

// Answer for a command whose operation is not part of this build yet.
EngineResponse not_built(const char* code, const char* command) {
    return error_response(code, std::string(command) + " is not available in this build yet");
}

EngineResponse answer(EngineInfo&&) { return OkResponse{.result = "engine_info"}; }

EngineResponse answer(CheckpointCreate&&) { return not_built("CHECKPOINT_CREATE_FAILED", "checkpoint_create"); }

EngineResponse answer(CheckpointList&&) { return not_built("CHECKPOINT_LIST_FAILED", "checkpoint_list"); }

EngineResponse answer(CheckpointRestore&&) { return not_built("CHECKPOINT_RESTORE_FAILED", "checkpoint_restore"); }

EngineResponse answer(CheckpointDiff&&) { return not_built("CHECKPOINT_DIFF_FAILED", "checkpoint_diff"); }

EngineResponse answer(CheckpointRestorePreview&&) {
    return not_built("CHECKPOINT_PREVIEW_FAILED", "checkpoint_restore_preview");
}

EngineResponse answer(CheckpointRestoreFilesPreview&&) {
    return not_built("CHECKPOINT_PREVIEW_FAILED", "checkpoint_restore_files_preview");
}

EngineResponse answer(CheckpointRestoreFilesSafe&&) {
    return not_built("CHECKPOINT_RESTORE_FILES_FAILED", "checkpoint_restore_files_safe");
}

EngineResponse answer(CheckpointRestoreSuggestions&&) {
    return not_built("CHECKPOINT_SUGGESTIONS_FAILED", "checkpoint_restore_suggestions");
}

EngineResponse answer(CheckpointPrune&& request) {
    auto pruned = backup::checkpoint::prune(request.root, request.keep_latest);
    if (!pruned) return error_response("CHECKPOINT_PRUNE_FAILED", std::move(pruned.error()));
    return OkResponse{.result = "pruned", .pruned_count = pruned->first, .pruned_bytes = pruned->second};
}

EngineResponse answer(RetentionApply&& request) {
    auto outcome = backup::retention::apply(request.root);
    if (!outcome) return error_response("RETENTION_APPLY_FAILED", std::move(outcome.error()));
    return RetentionResponse{
        .result = "retention_applied",
        .pruned_count = outcome->pruned_count,
        .planned_count = outcome->planned_count,
        .planned_bytes = outcome->planned_bytes,
        .reclaimed_bytes = outcome->reclaimed_bytes,
        .partial_failure = outcome->partial_failure,
    };
}

EngineResponse answer(BackupDbViewerInspect&& request) {
    auto report = backup::db_viewer::inspect(request.root);
    if (!report) return error_response("BACKUP_DB_VIEWER_INSPECT_FAILED", std::move(report.error()));
    return DbViewerResponse{"backup_db_viewer_inspect",
                            {base::object_members([&](base::JsonWriter& w) { report->write_members(w); })}};
}

EngineResponse answer(BackupDbMaintenance&& request) {
    auto report = backup::db_maintenance::inspect_inner(request.root, request.apply);
    if (!report) return error_response("BACKUP_DB_MAINTENANCE_FAILED", std::move(report.error()));
    return DbMaintenanceResponse{"backup_db_maintenance",
                                 {base::object_members([&](base::JsonWriter& w) { report->write_members(w); })}};
}

EngineResponse answer(BackupGraphSummary&& request) {
    auto report = backup::graph_summary::summarize(request.root);
    if (!report) return error_response("BACKUP_GRAPH_SUMMARY_FAILED", std::move(report.error()));
    return GraphSummaryResponse{"backup_graph_summary",
                                {base::object_members([&](base::JsonWriter& w) { report->write_members(w); })}};
}

EngineResponse answer(ProjectScan&&) { return not_built("PROJECT_SCAN_FAILED", "project_scan"); }

EngineResponse answer(SecretScanDiff&& request) {
    const auto findings = secret_scan::scan_unified_diff(request.diff_text, request.path_hint);
    return SecretScanResponse{.result = "secret_scan_diff",
                              .path_hint = std::move(request.path_hint),
                              .findings = EncodedJson{secret_scan::findings_json(findings)}};
}

EngineResponse answer(AiEnhancementStatus&&) {
    return not_built("AI_ENHANCEMENT_STATUS_FAILED", "ai_enhancement_status");
}

EngineResponse answer(AutoBackupStatus&&) { return not_built("AUTO_BACKUP_STATUS_FAILED", "auto_backup_status"); }

EngineResponse answer(AnchorListMeta&&) { return not_built("ANCHOR_LIST_META_FAILED", "anchor_list_meta"); }

EngineResponse answer(AiEnhancementSet&&) { return not_built("AI_ENHANCEMENT_SET_FAILED", "ai_enhancement_set"); }

EngineResponse answer(AutoBackupSet&&) { return not_built("AUTO_BACKUP_SET_FAILED", "auto_backup_set"); }

EngineResponse answer(AnchorSetIntent&&) { return not_built("ANCHOR_SET_INTENT_FAILED", "anchor_set_intent"); }

EngineResponse answer(MemorySummaryRead&&) {
    return not_built("MEMORY_SUMMARY_READ_FAILED", "memory_summary_read");
}

EngineResponse answer(MeaningfulOverlap&&) { return not_built("MEANINGFUL_OVERLAP_FAILED", "meaningful_overlap"); }

}  // namespace

EngineResponse handle(EngineRequest request) {
    return std::visit([](auto&& alternative) { return answer(std::move(alternative)); }, std::move(request));
}

}  // namespace tarnwick::ipc
