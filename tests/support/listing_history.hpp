// A history for the listing's tests, written with SQL alone: many checkpoints with many
// file rows, with the values that the encoding has to get right (quotes, control
// characters and non-ASCII text in messages and paths, NULL commit messages,
// pinned values other than 1, negative sizes). Fast enough for histories of megabytes.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::test {

// Creates `.tarnwick/` and the initialized catalogue when missing, then adds the rows.
// Checkpoint ids are "C0000", "C0001", ... (the highest is the newest).
void seed_listing_history(const std::filesystem::path& root, int checkpoints, int files_per_checkpoint);

// Runs `sql` on the catalogue of `root` without initializing it.
void catalogue_sql(const std::filesystem::path& root, const std::string& sql);

}  // namespace tarnwick::test
