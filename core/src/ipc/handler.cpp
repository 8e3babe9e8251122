#include "ipc/handler.hpp"

#include <unordered_set>

#include "anchor_meta.hpp"
#include "backup/checkpoint.hpp"
#include "backup/create.hpp"
#include "backup/db_maintenance.hpp"
#include "backup/db_viewer.hpp"
#include "backup/graph_summary.hpp"
#include "base/json_writer.hpp"
#include "config.hpp"
#include "memory_audit.hpp"
#include "memory_state.hpp"
#include "project_scan.hpp"
#include "score_path.hpp"
#include "secret_scan.hpp"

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

EngineResponse answer(ProjectScan&& r) {
    auto report = project_scan::scan(r.root);
    if (!report) return error_response("PROJECT_SCAN_FAILED", std::move(report.error()));
    return ProjectScanResponse{.result = "project_scan", .files = EncodedJson{report->files_json()}};
}

EngineResponse answer(SecretScanDiff&& request) {
    const auto findings = secret_scan::scan_unified_diff(request.diff_text, request.path_hint);
    return SecretScanResponse{.result = "secret_scan_diff",
                              .path_hint = std::move(request.path_hint),
                              .findings = EncodedJson{secret_scan::findings_json(findings)}};
}

EngineResponse answer(AiEnhancementStatus&& r) {
    auto enabled = config::ai_enhancement_status(r.root);
    if (!enabled) return error_response("AI_ENHANCEMENT_STATUS_FAILED", std::move(enabled.error()));
    return SettingResponse{.result = "ai_enhancement_status", .enabled = *enabled};
}

EngineResponse answer(AutoBackupStatus&& r) {
    auto enabled = config::auto_backup_status(r.root);
    if (!enabled) return error_response("AUTO_BACKUP_STATUS_FAILED", std::move(enabled.error()));
    return SettingResponse{.result = "auto_backup_status", .enabled = *enabled};
}

EngineResponse answer(AnchorListMeta&& r) {
    return AnchorMetaResponse{.result = "anchor_list_meta", .meta = anchor_meta::list_anchor_meta(r.root)};
}

EngineResponse answer(AiEnhancementSet&& r) {
    auto enabled = config::set_ai_enhancement(r.root, r.enabled);
    if (!enabled) return error_response("AI_ENHANCEMENT_SET_FAILED", std::move(enabled.error()));
    return SettingResponse{.result = "ai_enhancement_set", .enabled = *enabled};
}

EngineResponse answer(AutoBackupSet&& r) {
    auto enabled = config::set_auto_backup(r.root, r.enabled);
    if (!enabled) return error_response("AUTO_BACKUP_SET_FAILED", std::move(enabled.error()));
    return SettingResponse{.result = "auto_backup_set", .enabled = *enabled};
}

EngineResponse answer(AnchorSetIntent&& r) {
    auto entry = anchor_meta::set_anchor_intent(
        r.root, r.anchor_name,
        anchor_meta::IntentUpdate{.intent = std::move(r.intent),
                                  .connects = std::move(r.connects),
                                  .warning = std::move(r.warning),
                                  .aliases = std::move(r.aliases),
                                  .description = std::move(r.description)});
    if (!entry) return error_response("ANCHOR_SET_INTENT_FAILED", std::move(entry.error()));
    return AnchorIntentResponse{
        .result = "anchor_set_intent", .anchor_name = std::move(r.anchor_name), .entry = std::move(*entry)};
}

// The read is audited before it is answered; a summary whose audit line could not be
// written is not handed out.
EngineResponse answer(MemorySummaryRead&& r) {
    auto summary = memory_state::read_summary(r.root);
    if (!summary) return error_response("MEMORY_SUMMARY_READ_FAILED", std::move(summary.error()));
    auto event = memory_audit::build_event(r.root, "memory_summary_read", r.tool, "success");
    if (auto appended = memory_audit::append_event(memory_audit::log_path(r.root), std::move(event)); !appended) {
        return error_response("MEMORY_AUDIT_APPEND_FAILED", std::move(appended.error()));
    }
    return MemorySummaryResponse{.result = "memory_summary_read", .payload = std::move(*summary)};
}

EngineResponse answer(MeaningfulOverlap&& r) {
    return OverlapResponse{.result = "meaningful_overlap",
                           .matches = score_path::meaningful_overlap(r.request_tokens, r.candidate_tokens)};
}

}  // namespace

EngineResponse handle(EngineRequest request) {
    return std::visit([](auto&& alternative) { return answer(std::move(alternative)); }, std::move(request));
}

}  // namespace tarnwick::ipc
