#include "ipc/handler.hpp"

#include <unordered_set>

#include "backup/checkpoint.hpp"
#include "backup/create.hpp"

namespace tarnwick::ipc {
namespace {

// Answer for a command whose operation is not part of this build yet.
EngineResponse not_built(const char* code, const char* command) {
    return error_response(code, std::string(command) + " is not available in this build yet");
}

EngineResponse answer(EngineInfo&&) { return OkResponse{.result = "engine_info"}; }

EngineResponse answer(CheckpointCreate&& request) {
    backup::create::CheckpointCreateMetadata metadata{std::move(request.trigger), std::move(request.git_commit_sha),
                                                      std::move(request.git_commit_message)};
    auto created = backup::create::create_with_metadata(request.root, request.message, metadata);
    if (!created) return error_response("CHECKPOINT_CREATE_FAILED", std::move(created.error()));
    if (!*created) {
        return OkResponse{.result = "no_changes",
                          .message = std::move(request.message),
                          .file_count = 0,
                          .total_size_bytes = 0,
                          .files = std::vector<ResponseFile>{}};
    }
    auto& checkpoint = **created;
    std::vector<ResponseFile> files;
    files.reserve(checkpoint.files.size());
    for (auto& file : checkpoint.files) files.push_back(ResponseFile{std::move(file.relative_path), file.size});
    return OkResponse{.result = "created",
                      .checkpoint_id = std::move(checkpoint.checkpoint_id),
                      .created_at = std::move(checkpoint.created_at),
                      .message = std::move(request.message),
                      .file_count = checkpoint.file_count,
                      .total_size_bytes = checkpoint.total_size_bytes,
                      .files = std::move(files)};
}

EngineResponse answer(CheckpointList&& request) {
    auto listed = backup::checkpoint::list(request.root);
    if (!listed) return error_response("CHECKPOINT_LIST_FAILED", std::move(listed.error()));
    std::vector<ResponseCheckpoint> checkpoints;
    checkpoints.reserve(listed->size());
    for (auto& c : *listed) {
        std::vector<ResponseFile> files;
        files.reserve(c.files.size());
        for (auto& f : c.files) files.push_back(ResponseFile{std::move(f.relative_path), f.size});
        checkpoints.push_back(ResponseCheckpoint{std::move(c.checkpoint_id), std::move(c.created_at),
                                                 std::move(c.message), c.file_count, c.total_size_bytes, c.pinned,
                                                 std::move(c.trigger), std::move(c.git_commit_message),
                                                 std::move(files)});
    }
    return OkResponse{.result = "listed", .checkpoints = std::move(checkpoints)};
}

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

EngineResponse answer(CheckpointPrune&&) { return not_built("CHECKPOINT_PRUNE_FAILED", "checkpoint_prune"); }

EngineResponse answer(RetentionApply&&) { return not_built("RETENTION_APPLY_FAILED", "retention_apply"); }

EngineResponse answer(BackupDbViewerInspect&&) {
    return not_built("BACKUP_DB_VIEWER_INSPECT_FAILED", "backup_db_viewer_inspect");
}

EngineResponse answer(BackupDbMaintenance&&) {
    return not_built("BACKUP_DB_MAINTENANCE_FAILED", "backup_db_maintenance");
}

EngineResponse answer(BackupGraphSummary&&) {
    return not_built("BACKUP_GRAPH_SUMMARY_FAILED", "backup_graph_summary");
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
