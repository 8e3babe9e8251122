// Checkpoint selectors: the ways a person may name a checkpoint on the command line. The
// full id; a unique prefix of one; `latest` and `latest~N` (N checkpoints before the
// newest); a time ago (`30m`, `2h`, `3d`), `yesterday` (the end of it), or a local date
// `YYYY-MM-DD` (the end of that day) with an optional `HH:MM` (`T` or one space between),
// each meaning the newest checkpoint taken at or before that moment. The engine itself only
// ever sees full ids. Reads the catalogue's checkpoint rows only; pure otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "cli/context.hpp"

namespace tarnwick::cli::selector {

// Why a selector named no single checkpoint: the error line, and the candidates of an
// ambiguous prefix (newest first), each shown on a line of its own.
struct Miss {
    std::string message;
    std::vector<checkpoint::ListedCheckpoint> candidates;
    bool not_found = false;  // no checkpoint matched at all
};

// The moment a time selector stands for, in UTC, with `now` as given; nothing when
// `text` is not a time selector.
std::optional<base::UtcInstant> moment_of(std::string_view text, base::UtcInstant now);

// The id `text` names among `listed` (newest first, as the listing gives them).
tl::expected<std::string, Miss> pick(std::string_view text, const std::vector<checkpoint::ListedCheckpoint>& listed,
                                     base::UtcInstant now);

// `pick` over the project's checkpoints; a failure to read them is a Miss with its text.
tl::expected<std::string, Miss> resolve(const Context& ctx, std::string_view text);

// Resolves `text` for a command: the full id, or nothing once the miss is printed (with
// its candidates) and `exit_code` set: 2 for a malformed selector, 1 otherwise. With
// --json a selector that matches nothing is handed on as typed, so the engine answers
// for it exactly as it always has.
std::optional<std::string> resolve_or_report(const Context& ctx, std::string_view text, int& exit_code);

}  // namespace tarnwick::cli::selector
