/*
 * Turns each decoded request into exactly one response: each `answer` overload calls one operation
 * and maps its result to a success shape with a fixed `result` word, or to the command's failure
 * code carrying the operation's text. `handle` reaches these overloads through the command table,
 * picked by the request's variant index. `handle_into` streams the listing and encodes every other
 * answer whole. Creating, restoring and finding no changes also update the last-match record,
 * which notes the checkpoint the tree matches. The `(void)` casts drop that record's own failures,
 * so the answer never depends on the record.
 */
#include "ipc/handler.hpp"

#include <cstdio>

#include "base/json_writer.hpp"
#include "catalogue/catalogue.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "checkpoint/last_match.hpp"
#include "checkpoint/retention.hpp"
#include "insight/insight.hpp"
#include "ipc/command_answers.hpp"
#include "ipc/command_table.hpp"
#include "ipc/streamed_listing.hpp"
#include "memory/memory.hpp"
#include "restore/files.hpp"
#include "restore/preview.hpp"
#include "restore/restore.hpp"
#include "restore/suggestions.hpp"
#include "secrets/secrets.hpp"
#include "security/disk.hpp"
#include "settings/settings.hpp"

namespace tarnwick::ipc {
namespace answers {
namespace {

// Both preview commands share this helper, so both fail under `CheckpointRestorePreview`'s failure
// code. On success the preview record encodes its own JSON layout, and the response embeds that
// text as it is.
EngineResponse previewed(std::string checkpoint_id, Result<restore::preview::RestorePreview> preview) {
    if (!preview) return error_response(failure_code<CheckpointRestorePreview>(), preview.error());
    return OkResponse{
        .result = "previewed", .checkpoint_id = std::move(checkpoint_id), .preview = EncodedJson{preview->to_json()}};
}

}  // namespace

// Reached when a creation found nothing new. The match is recorded only when there is a base
// checkpoint id. The counts are zero and `files` is an empty list rather than absent, so the
// no-changes answer carries the same fields as a created one.
EngineResponse unchanged(const std::filesystem::path& root, const std::optional<std::string>& base_id,
                         std::string message) {
    if (base_id) (void)checkpoint::last_match::record(root, *base_id, checkpoint::last_match::Event::unchanged);
    return OkResponse{.result = "no_changes",
                      .message = std::move(message),
                      .file_count = 0,
                      .total_size_bytes = 0,
                      .files = std::vector<ResponseFile>{}};
}

EngineResponse answer(EngineInfo&&) { return OkResponse{.result = "engine_info"}; }

EngineResponse answer(CheckpointCreate&& request) {
    // The metadata strings are moved out of the request, but `root` and `message` stay in it.
    // `message` is still needed for the response and for the unchanged answer.
    checkpoint::create::CheckpointCreateMetadata metadata{std::move(request.trigger), std::move(request.git_commit_sha),
                                                          std::move(request.git_commit_message)};
    auto created = checkpoint::create::create_with_metadata(request.root, request.message, metadata);
    if (!created) return error_response(failure_code<CheckpointCreate>(), std::move(created.error()));
    // The answer's shape is fixed for every peer; a file left as it was goes to the log.
    for (const auto& warning : created->warnings) std::fprintf(stderr, "tarnwick: warning: %s\n", warning.c_str());
    // This must come before `*created->created` is used; an unchanged result has no created
    // checkpoint to read.
    if (created->unchanged()) return unchanged(request.root, created->base_id, std::move(request.message));
    auto& checkpoint = *created->created;
    (void)checkpoint::last_match::record(request.root, checkpoint.checkpoint_id,
                                         checkpoint::last_match::Event::created);
    std::vector<ResponseFile> files;
    files.reserve(checkpoint.files.size());
    // Copies each entry by index into the response's own file list, taking its relative path and
    // size.
    for (std::size_t i = 0; i < checkpoint.files.size(); ++i) {
        files.push_back(ResponseFile{std::string(checkpoint.files.relative_path(i)), checkpoint.files.file_size(i)});
    }
    // Empties the checkpoint's file table once its entries have been copied, so that table is not
    // held next to the response's list while the answer is built.
    checkpoint.files = {};
    return OkResponse{.result = "created",
                      .checkpoint_id = std::move(checkpoint.checkpoint_id),
                      .created_at = std::move(checkpoint.created_at),
                      .message = std::move(request.message),
                      .file_count = checkpoint.file_count,
                      .total_size_bytes = checkpoint.total_size_bytes,
                      .files = std::move(files)};
}

// The in-memory form of the listing: every checkpoint with all its files. `handle_into` never
// comes here, because it streams the listing from the catalogue instead.
EngineResponse answer(CheckpointList&& request) {
    auto listed = checkpoint::list(request.root);
    if (!listed) return error_response(failure_code<CheckpointList>(), std::move(listed.error()));
    std::vector<ResponseCheckpoint> checkpoints;
    checkpoints.reserve(listed->size());
    for (auto& c : *listed) {
        std::vector<ResponseFile> files;
        files.reserve(c.files.size());
        for (auto& f : c.files) files.push_back(ResponseFile{std::move(f.relative_path), f.size});
        checkpoints.push_back(ResponseCheckpoint{
            std::move(c.checkpoint_id), std::move(c.created_at), std::move(c.message), c.file_count, c.total_size_bytes,
            c.pinned, std::move(c.trigger), std::move(c.git_commit_message), std::move(files)});
    }
    return OkResponse{.result = "listed", .checkpoints = std::move(checkpoints)};
}

EngineResponse answer(CheckpointRestore&& request) {
    const auto code = failure_code<CheckpointRestore>();
    const std::filesystem::path root(request.root);
    // The free-space check runs first, so a short disk fails the request before the last-match
    // record is forgotten or any file is touched.
    if (auto space = security::disk::ensure_min_free_space(root); !space) return error_response(code, space.error());
    // Mid-way the tree matches no checkpoint; the record comes back only with success.
    (void)checkpoint::last_match::forget(root);
    if (auto restored = restore::restore(root, request.checkpoint_id); !restored) {
        return error_response(code, restored.error());
    }
    (void)checkpoint::last_match::record(root, request.checkpoint_id, checkpoint::last_match::Event::restored);
    return OkResponse{.result = "restored", .checkpoint_id = std::move(request.checkpoint_id)};
}

EngineResponse answer(CheckpointDiff&& request) {
    auto diff =
        checkpoint::diff::between_checkpoints(request.root, request.from_checkpoint_id, request.to_checkpoint_id);
    if (!diff) return error_response(failure_code<CheckpointDiff>(), diff.error());
    return OkResponse{.result = "diffed", .diff = EncodedJson{diff->to_json()}};
}

EngineResponse answer(CheckpointRestorePreview&& request) {
    auto preview = restore::preview::preview_full(request.root, request.checkpoint_id);
    return previewed(std::move(request.checkpoint_id), std::move(preview));
}

EngineResponse answer(CheckpointRestoreFilesPreview&& request) {
    auto preview = restore::preview::preview_selected(request.root, request.checkpoint_id, request.relative_paths);
    return previewed(std::move(request.checkpoint_id), std::move(preview));
}

EngineResponse answer(CheckpointRestoreFilesSafe&& request) {
    auto count = restore::files::restore_selected(request.root, request.checkpoint_id, request.relative_paths);
    if (!count) return error_response(failure_code<CheckpointRestoreFilesSafe>(), count.error());
    return OkResponse{
        .result = "restored_files", .checkpoint_id = std::move(request.checkpoint_id), .restored_count = *count};
}

EngineResponse answer(CheckpointRestoreSuggestions&& request) {
    // A missing `cap` falls back to the suggestions module's default limit. A given cap, zero
    // included, is passed through as it is.
    auto outcome = restore::suggestions::suggest(request.root, request.checkpoint_id,
                                                 request.cap.value_or(restore::suggestions::kDefaultLimit));
    if (!outcome) return error_response(failure_code<CheckpointRestoreSuggestions>(), outcome.error());
    return OkResponse{.result = "suggested",
                      .checkpoint_id = std::move(request.checkpoint_id),
                      .suggestions = EncodedJson{outcome->suggestions_json()},
                      .legacy_notice = std::move(outcome->legacy_notice)};
}

EngineResponse answer(CheckpointPrune&& request) {
    auto pruned = checkpoint::prune(request.root, request.keep_latest);
    if (!pruned) return error_response(failure_code<CheckpointPrune>(), std::move(pruned.error()));
    // The operation's `removed` and `bytes_freed` become `pruned_count` and `pruned_bytes`.
    return OkResponse{.result = "pruned", .pruned_count = pruned->removed, .pruned_bytes = pruned->bytes_freed};
}

EngineResponse answer(RetentionApply&& request) {
    auto outcome = checkpoint::retention::apply(request.root);
    if (!outcome) return error_response(failure_code<RetentionApply>(), std::move(outcome.error()));
    // Uses its own shape because `partial_failure` travels inside a success answer, next to the
    // counts planned and pruned.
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
    auto report = catalogue::viewer::inspect(request.root);
    if (!report) return error_response(failure_code<BackupDbViewerInspect>(), std::move(report.error()));
    // The lambda writes the report's members without their surrounding braces, so they appear at
    // the response's own level, right after `result`.
    return DbViewerResponse{"backup_db_viewer_inspect",
                            {base::object_members([&](base::JsonWriter& w) { report->write_members(w); })}};
}

EngineResponse answer(BackupDbMaintenance&& request) {
    // `request.apply` goes to the operation unchanged; this handler adds no check of its own.
    auto report = catalogue::maintenance::inspect_inner(request.root, request.apply);
    if (!report) return error_response(failure_code<BackupDbMaintenance>(), std::move(report.error()));
    return DbMaintenanceResponse{"backup_db_maintenance",
                                 {base::object_members([&](base::JsonWriter& w) { report->write_members(w); })}};
}

EngineResponse answer(BackupGraphSummary&& request) {
    auto report = catalogue::graph_summary::summarize(request.root);
    if (!report) return error_response(failure_code<BackupGraphSummary>(), std::move(report.error()));
    return GraphSummaryResponse{"backup_graph_summary",
                                {base::object_members([&](base::JsonWriter& w) { report->write_members(w); })}};
}

EngineResponse answer(ProjectScan&& r) {
    auto report = insight::project_scan::scan(r.root);
    if (!report) return error_response(failure_code<ProjectScan>(), std::move(report.error()));
    return ProjectScanResponse{.result = "project_scan", .files = EncodedJson{report->files_json()}};
}

EngineResponse answer(SecretScanDiff&& request) {
    // Works only on the given diff text and path hint, touches no root, and has no failure path.
    const auto findings = secrets::scan_unified_diff(request.diff_text, request.path_hint);
    return SecretScanResponse{.result = "secret_scan_diff",
                              .path_hint = std::move(request.path_hint),
                              .findings = EncodedJson{secrets::findings_json(findings)}};
}

EngineResponse answer(AiEnhancementStatus&& r) {
    auto enabled = settings::ai_enhancement_status(r.root);
    if (!enabled) return error_response(failure_code<AiEnhancementStatus>(), std::move(enabled.error()));
    return SettingResponse{.result = "ai_enhancement_status", .enabled = *enabled};
}

EngineResponse answer(AutoBackupStatus&& r) {
    auto enabled = settings::auto_backup_status(r.root);
    if (!enabled) return error_response(failure_code<AutoBackupStatus>(), std::move(enabled.error()));
    return SettingResponse{.result = "auto_backup_status", .enabled = *enabled};
}

EngineResponse answer(AnchorListMeta&& r) {
    // The operation returns JSON directly, with no failure case, so this command always answers as
    // a success.
    return AnchorMetaResponse{.result = "anchor_list_meta", .meta = insight::anchor_meta::list_anchor_meta(r.root)};
}

EngineResponse answer(AiEnhancementSet&& r) {
    auto enabled = settings::set_ai_enhancement(r.root, r.enabled);
    if (!enabled) return error_response(failure_code<AiEnhancementSet>(), std::move(enabled.error()));
    return SettingResponse{.result = "ai_enhancement_set", .enabled = *enabled};
}

EngineResponse answer(AutoBackupSet&& r) {
    auto enabled = settings::set_auto_backup(r.root, r.enabled);
    if (!enabled) return error_response(failure_code<AutoBackupSet>(), std::move(enabled.error()));
    return SettingResponse{.result = "auto_backup_set", .enabled = *enabled};
}

EngineResponse answer(AnchorSetIntent&& r) {
    // The optional fields are moved as they are, so a field absent from the request stays absent
    // in the update.
    auto entry = insight::anchor_meta::set_anchor_intent(
        r.root, r.anchor_name,
        insight::anchor_meta::IntentUpdate{.intent = std::move(r.intent),
                                           .connects = std::move(r.connects),
                                           .warning = std::move(r.warning),
                                           .aliases = std::move(r.aliases),
                                           .description = std::move(r.description)});
    if (!entry) return error_response(failure_code<AnchorSetIntent>(), std::move(entry.error()));
    return AnchorIntentResponse{
        .result = "anchor_set_intent", .anchor_name = std::move(r.anchor_name), .entry = std::move(*entry)};
}

// The read is audited before it is answered; a summary whose audit line could not be
// written is not handed out.
EngineResponse answer(MemorySummaryRead&& r) {
    auto summary = memory::state::read_summary(r.root);
    if (!summary) return error_response(failure_code<MemorySummaryRead>(), std::move(summary.error()));
    // The audit event is built only after a successful read, so a failed read leaves no success
    // entry in the log.
    auto event = memory::audit::build_event(r.root, "memory_summary_read", r.tool, "success");
    if (auto appended = memory::audit::append_event(memory::audit::log_path(r.root), std::move(event)); !appended) {
        // The audit failure goes out under `failure_code` called with 1, not the code used for a
        // failed read. The summary that was read is dropped.
        return error_response(failure_code<MemorySummaryRead>(1), std::move(appended.error()));
    }
    return MemorySummaryResponse{.result = "memory_summary_read", .payload = std::move(*summary)};
}

EngineResponse answer(MeaningfulOverlap&& r) {
    // Scores only the two token lists it is given and cannot fail.
    return OverlapResponse{.result = "meaningful_overlap",
                           .matches = insight::score_path::meaningful_overlap(r.request_tokens, r.candidate_tokens)};
}

}  // namespace answers

// The variant's index selects the table entry. This relies on the table following the
// alternatives' order; for example `CheckpointCreate`, alternative 1, uses entry 1.
EngineResponse handle(EngineRequest request) {
    const auto& command = command_table()[request.index()];
    return command.handle(std::move(request));
}

// Only the listing is streamed; every other command is encoded in one piece.
bool is_streamed(const EngineRequest& request) { return std::holds_alternative<CheckpointList>(request); }

Status handle_into(EngineRequest request, ResponseSink& sink) {
    // The listing is written to the sink as the catalogue is read and is never built as a whole
    // `OkResponse` here.
    if (const auto* listing = std::get_if<CheckpointList>(&request)) return stream_listing(listing->root, sink);
    auto encoded = encode_response(handle(std::move(request)));
    // If encoding fails, the fallback line is still written, so the peer gets a line either way.
    // The status returned is the sink's write result.
    return sink.write(encoded ? *encoded : serialize_failed_line(encoded.error()));
}

}  // namespace tarnwick::ipc
