// Subsystem settings/: the two per-project switches. May call: db (opened directly, see
// below) and base. Threads: stateless; writers in several processes serialize on a lock file.
//
// The two per-project switches. Auto-backup on commit is the `db_meta` row
// "auto_backup_on_commit" of the catalogue (opened directly, no pragmas, no busy time-out,
// so a writer in another process surfaces as SQLite's "database is locked"); AI enhancement
// is the "ai_enhancement:" line of `.tarnwick/config.yaml`, a line file that is not parsed
// as YAML. Defaults: auto-backup on, AI enhancement off.
//
// config.yaml is replaced whole through a temporary file and one rename, so a failed write
// leaves the previous content; concurrent setters in several processes are serialized by
// `config.yaml.lock` (base::acquire_lock), so no change is lost. A config.yaml that cannot
// be read as text is never overwritten.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::settings {

inline constexpr std::string_view kAutoBackupKey = "auto_backup_on_commit";
inline constexpr std::string_view kConfigFileName = "config.yaml";
inline constexpr std::string_view kLockTimeoutMessage = "timed out waiting for config.yaml lock";

// <root>/.tarnwick/config.yaml
std::filesystem::path config_path(const std::filesystem::path& root);

// Creates nothing when the catalogue does not exist (and then reads as on).
Result<bool> auto_backup_status(const std::filesystem::path& root);
Result<bool> set_auto_backup(const std::filesystem::path& root, bool enabled);

Result<bool> ai_enhancement_status(const std::filesystem::path& root);
Result<bool> set_ai_enhancement(const std::filesystem::path& root, bool enabled);

}  // namespace tarnwick::settings
