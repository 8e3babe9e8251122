// The raw backups that catalogue maintenance makes before it changes anything: byte
// copies of tarnwick.db, tarnwick.db-wal and tarnwick.db-shm in a private directory
// `.tarnwick/db_maintenance_backups/<UTC time>/` (directories 0700, files 0600), of which
// the three newest are kept. Symbolic links are refused where a copy would read through
// one or where the backups directory itself is one. A failed call leaves what it already
// made in place (a backup directory is never removed by a failure).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"

namespace tarnwick::catalogue::maintenance {

inline constexpr std::string_view kRefusesSymlinks = "backup DB maintenance refuses to follow symlinks";
inline constexpr std::size_t kKeptBackups = 3;

// "2025-01-02T03:04:05.123456Z" without `-`, `:` and `.`: "20250102T030405123456Z". Names
// of this form sort in the order of their times.
std::string backup_dir_name(base::UtcInstant now);

Status restrict_dir_permissions(const std::filesystem::path& dir);

// Copies `source` to `target` (created or replaced, then 0600). False without copying
// when `source` does not exist; refuses a `source` that is a symbolic link.
Result<bool> copy_if_exists(const std::filesystem::path& source, const std::filesystem::path& target);

// Makes a new backup directory named by the current time and copies the database's three
// files into it. Never writes into a directory that already exists under that name.
Result<std::filesystem::path> create_raw_backup(const std::filesystem::path& root,
                                                const std::filesystem::path& database);

// Deletes every backup directory but the kKeptBackups with the greatest names. Files and
// symbolic links in the backups directory are neither counted nor touched.
Status prune_maintenance_backups(const std::filesystem::path& root);

}  // namespace tarnwick::catalogue::maintenance
