// What the removing commands (prune, retention apply) share: the list of what goes, shown
// before it goes with what makes a checkpoint worth a second look (a pin, the saved tree of
// the last restore), the question on a terminal, and the --yes / --dry-run rules off one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "checkpoint/checkpoint.hpp"
#include "cli/context.hpp"

namespace tarnwick::cli {

// What a removing command was asked to do about asking.
struct Asking {
    bool yes = false;
    bool dry_run = false;
};

void add_asking_flags(CLI::App* cmd, Asking& asking, std::string_view verb);

// Off a terminal (or with --json) nobody can be asked, so the caller must say yes up front:
// the usage error's exit status then, nothing when the command may go on.
std::optional<int> refuse_unasked(const Context& ctx, const Asking& asking, std::string_view command);

struct Doomed {
    checkpoint::ListedCheckpoint row;
    std::string reason;  // empty for the prune, which has one rule
};

// The newest checkpoint saved before a restore, of the whole history.
std::optional<std::string> newest_safe_restore(const std::vector<checkpoint::ListedCheckpoint>& newest_first);

// Shows `heading` and what goes, warns, and asks. Nothing: go ahead; otherwise the exit
// status (a dry run ends here with success, a "no" with failure).
std::optional<int> show_and_ask(const Context& ctx, const Asking& asking, const std::string& heading,
                                const std::vector<Doomed>& doomed, const std::optional<std::string>& newest_safe);

// The checkpoints a dry run would remove, in the shape of the engine's listing answer.
int print_doomed_json(std::vector<Doomed> doomed);

}  // namespace tarnwick::cli
