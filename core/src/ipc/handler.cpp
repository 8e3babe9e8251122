#include "ipc/handler.hpp"

#include <unordered_set>

#include "backup/checkpoint.hpp"
#include "backup/db_maintenance.hpp"
#include "backup/db_viewer.hpp"
#include "backup/diff.hpp"
#include "backup/disk.hpp"
#include "backup/graph_summary.hpp"
#include "backup/restore/files.hpp"
#include "backup/restore/preview.hpp"
#include "backup/suggestions.hpp"
#include "base/json_writer.hpp"

namespace tarnwick::ipc {
namespace {

// Answer for a command whose operation is not part of this build yet.
EngineResponse not_built(const char* code, const char* command) {
    return error_response(code, std::string(command) + " is not available in this build yet");
}

EngineResponse answer(EngineInfo&&) { return OkResponse{.result = "engine_info"}; }

EngineResponse answer(CheckpointCreate&&) { return not_built("CHECKPOINT_CREATE_FAILED", "checkpoint_create"); }

EngineResponse answer(CheckpointList&&) { return not_built("CHECKPOINT_LIST_FAILED", "checkpoint_list"); }

EngineResponse answer(CheckpointRestore&& request) {
    constexpr const char* kCode = "CHECKPOINT_RESTORE_FAILED";
    const std::filesystem::path root(request.root);
    if (auto space = backup::disk::ensure_min_free_space(root); !space) return error_response(kCode, space.error());
    if (auto restored = backup::checkpoint::restore(root, request.checkpoint_id); !restored) {
        return error_response(kCode, restored.error());
    }
    return OkResponse{.result = "restored", .checkpoint_id = std::move(request.checkpoint_id)};
}

EngineResponse answer(CheckpointDiff&& request) {
    auto diff = backup::diff::between_checkpoints(request.root, request.from_checkpoint_id, request.to_checkpoint_id);
    if (!diff) return error_response("CHECKPOINT_DIFF_FAILED", diff.error());
    return OkResponse{.result = "diffed", .diff = EncodedJson{diff->to_json()}};
}

EngineResponse previewed(std::string checkpoint_id, Result<backup::restore::preview::RestorePreview> preview) {
    if (!preview) return error_response("CHECKPOINT_PREVIEW_FAILED", preview.error());
    return OkResponse{.result = "previewed",
                      .checkpoint_id = std::move(checkpoint_id),
                      .preview = EncodedJson{preview->to_json()}};
}

EngineResponse answer(CheckpointRestorePreview&& request) {
    auto preview = backup::restore::preview::preview_full(request.root, request.checkpoint_id);
    return previewed(std::move(request.checkpoint_id), std::move(preview));
}

EngineResponse answer(CheckpointRestoreFilesPreview&& request) {
    auto preview =
        backup::restore::preview::preview_selected(request.root, request.checkpoint_id, request.relative_paths);
    return previewed(std::move(request.checkpoint_id), std::move(preview));
}

EngineResponse answer(CheckpointRestoreFilesSafe&& request) {
    auto count = backup::restore::files::restore_selected(request.root, request.checkpoint_id, request.relative_paths);
    if (!count) return error_response("CHECKPOINT_RESTORE_FILES_FAILED", count.error());
    return OkResponse{.result = "restored_files",
                      .checkpoint_id = std::move(request.checkpoint_id),
                      .restored_count = *count};
}

EngineResponse answer(CheckpointRestoreSuggestions&& request) {
    auto outcome = backup::suggestions::suggest(request.root, request.checkpoint_id,
                                                request.cap.value_or(backup::suggestions::kDefaultLimit));
    if (!outcome) return error_response("CHECKPOINT_SUGGESTIONS_FAILED", outcome.error());
    return OkResponse{.result = "suggested",
                      .checkpoint_id = std::move(request.checkpoint_id),
                      .suggestions = EncodedJson{outcome->suggestions_json()},
                      .legacy_notice = std::move(outcome->legacy_notice)};
}

EngineResponse answer(CheckpointPrune&&) { return not_built("CHECKPOINT_PRUNE_FAILED", "checkpoint_prune"); }

EngineResponse answer(RetentionApply&&) { return not_built("RETENTION_APPLY_FAILED", "retention_apply"); }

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

EngineResponse answer(SecretScanDiff&&) { return not_built("SECRET_SCAN_DIFF_FAILED", "secret_scan_diff"); }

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
