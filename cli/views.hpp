// How the core's records are laid out for people: the changes between two checkpoints
// and what a restore would change, one file per line with a coloured kind, a size column
// and the path last (so long paths never push the columns apart), then a summary line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "checkpoint/checkpoint.hpp"
#include "checkpoint/diff.hpp"
#include "cli/context.hpp"
#include "ipc/protocol.hpp"
#include "restore/preview.hpp"

namespace tarnwick::cli::views {

// "3 added, 1 modified, 1 deleted, 10 unchanged; net +1.0 KiB"
std::string change_summary(const checkpoint::diff::DiffSummary& summary);
// Every added, modified and deleted file in path order, then the summary.
void print_changes(const Context& ctx, const checkpoint::diff::DiffResult& diff);

// Files a restore would write or delete.
std::uint64_t preview_changes(const restore::preview::PreviewSummary& summary);
// "1 to replace, 1 to bring back, 1 to delete, 10 unchanged"
std::string preview_summary(const restore::preview::PreviewSummary& summary);
// Every file the restore would change (unchanged ones left out) in path order, the first
// `limit` of them with "... and N more" for the rest, then the summary.
void print_preview(const Context& ctx, const restore::preview::RestorePreview& preview, std::size_t limit = SIZE_MAX);

// A listed checkpoint as the engine's listing answer carries it.
ipc::ResponseCheckpoint response_checkpoint(checkpoint::ListedCheckpoint&& c);

}  // namespace tarnwick::cli::views
