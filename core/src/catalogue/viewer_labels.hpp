// The pure parts of the catalogue viewer: the Korean labels, badges and display names of
// checkpoint rows, and the warnings that depend only on values already read. Every text
// here is shown to the user as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::catalogue::viewer {

inline constexpr std::string_view kSize64MibWarning =
    "백업 관리 DB 파일이 64MB를 넘었어요. 계속 커지면 DB 압축/정리 정책을 검토하세요.";
inline constexpr std::string_view kSize256MibWarning =
    "백업 관리 DB 파일이 256MB를 넘었어요. 백업 정리 뒤 DB 압축/정리 정책이 필요합니다.";
inline constexpr std::string_view kNoCheckpointsTableWarning =
    "checkpoints table이 없어 백업 row 요약을 0으로 표시합니다.";
inline constexpr std::string_view kNoCasObjectsTableWarning =
    "cas_objects table이 없어 object store 요약을 0으로 표시합니다.";
inline constexpr std::string_view kNoRetentionTableWarning =
    "retention_policy table이 없어 정리 정책을 표시하지 않습니다.";
inline constexpr std::string_view kOldRetentionSchemaWarning =
    "retention_policy schema가 오래되어 정리 정책을 표시하지 않습니다.";
inline constexpr std::string_view kOldCheckpointsSchemaWarning =
    "checkpoints schema가 오래되어 백업 row를 표시하지 않습니다.";

inline constexpr std::int64_t kSizeWarning64Mib = 67108864;
inline constexpr std::int64_t kSizeWarning256Mib = 268435456;

// "현재 엔진보다 새로운 백업 DB schema_version={version}입니다. ..." for a catalogue
// written by a newer engine.
std::string newer_schema_warning(std::int64_t version);

// A stored schema version as a decimal signed 64-bit number: an optional `+` or `-`, then
// digits only. Nothing for any other text or a value out of range.
std::optional<std::int64_t> parse_schema_version(std::string_view text);

// Versions from 4 on were written by an engine newer than this one.
bool is_newer_schema(const std::optional<std::string>& stored);

// The auto-backup setting as stored in db_meta: "1", "true", "TRUE", "yes" or "YES".
bool auto_backup_flag(const std::optional<std::string>& stored);

// Appends at most one size warning for the catalogue's files together.
void add_db_size_warnings(std::int64_t total_bytes, std::vector<std::string>& warnings);

std::string trigger_label(const std::optional<std::string>& trigger);

// "읽기 전용", then "Rust v2" for rust-v2 checkpoints, then one trigger badge.
std::vector<std::string> badges(const std::optional<std::string>& engine_version,
                                const std::optional<std::string>& trigger);

// The name a checkpoint row is shown under: its commit message or else its message,
// without the engine's own "tarnwick: checkpoint" prefix, labelled by its trigger.
std::string display_name(std::string_view message, const std::optional<std::string>& git_commit_message,
                         const std::optional<std::string>& trigger);

}  // namespace tarnwick::catalogue::viewer
