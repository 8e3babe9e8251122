// The JSON wire format between the front end and the engine: the request record with one
// alternative per command, the response shapes, and their strict decoding and compact
// encoding. Decoding never partially succeeds: a request decodes whole or fails with the
// reader's diagnostic ("<text> at line L column C").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarnwick::base {
class JsonWriter;
}  // namespace tarnwick::base

namespace tarnwick::ipc {

using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// ---- requests -------------------------------------------------------------------------

// The longest request read: the whole of standard input in one-shot mode, one line
// without its line feed in the daemon. Ample for any real request (a selection of a
// hundred thousand paths is a few MiB), small enough that reading is bounded.
inline constexpr std::size_t max_request_bytes = std::size_t{64} << 20;

// One line per record, so the whole protocol reads as a table.
// clang-format off
struct EngineInfo {};
struct CheckpointCreate { std::string root, message; OptText trigger, git_commit_sha, git_commit_message; };
struct CheckpointList { std::string root; };
struct CheckpointRestore { std::string root, checkpoint_id; };
struct CheckpointDiff { std::string root, from_checkpoint_id, to_checkpoint_id; };
struct CheckpointRestorePreview { std::string root, checkpoint_id; };
struct CheckpointRestoreFilesPreview { std::string root, checkpoint_id; TextList relative_paths; };
struct CheckpointRestoreFilesSafe { std::string root, checkpoint_id; TextList relative_paths; };
struct CheckpointRestoreSuggestions { std::string root, checkpoint_id; std::optional<std::uint64_t> cap; };
struct CheckpointPrune { std::string root; std::uint64_t keep_latest = 0; };
struct RetentionApply { std::string root; };
struct BackupDbViewerInspect { std::string root; };
struct BackupDbMaintenance { std::string root; bool apply = false; };
struct BackupGraphSummary { std::string root; };
struct ProjectScan { std::string root; };
struct SecretScanDiff { std::string diff_text, path_hint; };
struct AiEnhancementStatus { std::string root; };
struct AutoBackupStatus { std::string root; };
struct AnchorListMeta { std::string root; };
struct AiEnhancementSet { std::string root; bool enabled = false; };
struct AutoBackupSet { std::string root; bool enabled = false; };
struct AnchorSetIntent {
    std::string root, anchor_name, intent;
    std::optional<TextList> connects;
    OptText warning;
    std::optional<TextList> aliases;
    OptText description;
};
struct MemorySummaryRead { std::string root; std::string tool = "twk-gui"; };
struct MeaningfulOverlap { TextList request_tokens, candidate_tokens; };

// Alternatives in command-table order; the index is the command's number. The table
// (command_table.hpp) must follow this order, which its compilation checks.
using EngineRequest = std::variant<
    EngineInfo, CheckpointCreate, CheckpointList, CheckpointRestore, CheckpointDiff, CheckpointRestorePreview,
    CheckpointRestoreFilesPreview, CheckpointRestoreFilesSafe, CheckpointRestoreSuggestions, CheckpointPrune,
    RetentionApply, BackupDbViewerInspect, BackupDbMaintenance, BackupGraphSummary, ProjectScan, SecretScanDiff,
    AiEnhancementStatus, AutoBackupStatus, AnchorListMeta, AiEnhancementSet, AutoBackupSet, AnchorSetIntent,
    MemorySummaryRead, MeaningfulOverlap>;

// The command name of each alternative, in table order (taken from the command table).
const std::vector<std::string_view>& command_names();

// ---- responses ------------------------------------------------------------------------

// A report already encoded as compact JSON by the record that owns its layout.
struct EncodedJson { std::string text; };
// The members of a report object, encoded without the surrounding braces, for the shapes
// that write a report's members at the response's own level.
struct EncodedMembers { std::string text; };

struct ResponseFile {
    std::string relative_path;
    std::uint64_t size = 0;
};

struct ResponseCheckpoint {
    std::string checkpoint_id, created_at, message;
    std::uint64_t file_count = 0, total_size_bytes = 0;
    bool pinned = false;
    OptText trigger, git_commit_message;
    std::vector<ResponseFile> files;
};

struct OkResponse {
    std::string result;
    OptText checkpoint_id, created_at, message;
    std::optional<std::uint64_t> file_count, total_size_bytes;
    std::optional<std::vector<ResponseFile>> files;
    std::optional<std::vector<ResponseCheckpoint>> checkpoints;
    std::optional<std::uint64_t> pruned_count, pruned_bytes;
    std::optional<EncodedJson> diff, preview;
    std::optional<std::uint64_t> restored_count;
    std::optional<EncodedJson> suggestions;
    OptText legacy_notice;
};

struct ErrorResponse { std::string code, message; };

struct RetentionResponse {
    std::string result;
    std::uint64_t pruned_count = 0, planned_count = 0, planned_bytes = 0, reclaimed_bytes = 0;
    bool partial_failure = false;
};

// Report members written right after `result`.
struct DbViewerResponse { std::string result; EncodedMembers report; };
struct DbMaintenanceResponse { std::string result; EncodedMembers report; };
struct GraphSummaryResponse { std::string result; EncodedMembers report; };

struct ProjectScanResponse { std::string result; EncodedJson files; };
struct SecretScanResponse { std::string result, path_hint; EncodedJson findings; };
struct SettingResponse { std::string result; bool enabled = false; };
struct AnchorMetaResponse { std::string result; nlohmann::json meta; };
struct AnchorIntentResponse { std::string result, anchor_name; nlohmann::json entry; };
struct MemorySummaryResponse { std::string result; nlohmann::json payload; };
struct OverlapResponse { std::string result; TextList matches; };
// clang-format on

using EngineResponse =
    std::variant<OkResponse, ErrorResponse, RetentionResponse, DbViewerResponse, DbMaintenanceResponse,
                 GraphSummaryResponse, ProjectScanResponse, SecretScanResponse, SettingResponse, AnchorMetaResponse,
                 AnchorIntentResponse, MemorySummaryResponse, OverlapResponse>;

inline EngineResponse error_response(std::string code, std::string message) {
    return ErrorResponse{std::move(code), std::move(message)};
}

// ---- decoding and encoding ------------------------------------------------------------

// The whole text must be one JSON value forming a request, white space around it allowed.
Result<EngineRequest> decode_request(std::string_view text);

// Compact JSON of a response, members in their wire order. Fails only on an internal
// fault, with the fault's text.
Result<std::string> encode_response(const EngineResponse& response);

// The one-shot fallback line body (without the line feed) when encoding fails.
std::string serialize_failed_line(std::string_view error_text);

// The listing's success response in pieces, for writing it while the catalogue is read:
// `encode_listed_head`, then for each checkpoint `encode_checkpoint_head` (its `files` are
// not written), `encode_listed_file` per file and `encode_checkpoint_end`, then
// `encode_listed_tail` give exactly the bytes `encode_response` gives for the whole
// "listed" OkResponse.
void encode_listed_head(base::JsonWriter& w);
void encode_checkpoint_head(base::JsonWriter& w, const ResponseCheckpoint& checkpoint);
void encode_listed_file(base::JsonWriter& w, std::string_view relative_path, std::uint64_t size);
void encode_checkpoint_end(base::JsonWriter& w);
void encode_listed_tail(base::JsonWriter& w);

}  // namespace tarnwick::ipc
