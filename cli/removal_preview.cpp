/*
 * Holds what prune and retention apply share before removing checkpoints. refuse_unasked runs
 * first and stops a run that cannot be confirmed. show_and_ask then prints the aligned list, warns
 * about pinned checkpoints and about the one saved before the last restore, and either ends the
 * run with an exit status or lets it go on. newest_safe_restore finds that saved checkpoint for
 * the warning, and print_doomed_json gives a dry run's list as a listing answer.
 */
#include "cli/removal_preview.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/time.hpp"
#include "cli/output.hpp"
#include "cli/views.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::cli {
namespace {

using format::Paint;

// The warnings a person must read before saying yes.
std::vector<std::string> removal_warnings(const Context& ctx, const std::vector<Doomed>& doomed,
                                          const std::optional<std::string>& newest_safe_restore) {
    std::vector<std::string> warnings;
    std::uint64_t pinned = 0;
    // Pinned rows are counted so that one warning covers them all.
    for (const auto& d : doomed) pinned += d.row.pinned ? 1 : 0;
    if (pinned > 0) {
        warnings.push_back(
            fmt::format("{} pinned: they are removed all the same ('{}' spares pins)",
                        pinned == 1 ? std::string("1 of them is") : format::count(pinned) + " of them are",
                        ctx.command("retention apply")));
    }
    if (newest_safe_restore) {
        for (const auto& d : doomed) {
            // Only a row whose id equals the newest safe-restore checkpoint gets this warning.
            if (d.row.checkpoint_id != *newest_safe_restore) continue;
            warnings.push_back(
                fmt::format("{} holds the tree as it was before the last restore: it is the undo that "
                            "restore printed, and once it is removed the restore cannot be undone",
                            format::display(d.row.checkpoint_id)));
        }
    }
    return warnings;
}

void print_doomed(const Context& ctx, const std::vector<Doomed>& doomed) {
    const auto now = base::utc_now();
    // A first pass finds the widest age, trigger and reason, so the second pass can pad each
    // column to line up.
    std::size_t age_w = 0, trigger_w = 0, reason_w = 0;
    for (const auto& d : doomed) {
        age_w = std::max(age_w, format::age_of(d.row.created_at, now).size());
        // A missing trigger is shown as "-", and its width counts too.
        trigger_w = std::max(trigger_w, format::display(d.row.trigger.value_or("-")).size());
        reason_w = std::max(reason_w, d.reason.size());
    }
    for (const auto& d : doomed) {
        const auto& c = d.row;
        const std::string message =
            c.message.empty() ? ctx.paint("(no message)", Paint::dim()) : format::first_line(c.message);
        fmt::print("  {}  {}  {}  {}{}{}\n", ctx.paint(format::display(c.checkpoint_id), Paint::id()),
                   ctx.paint(fmt::format("{:<{}}", format::age_of(c.created_at, now), age_w), Paint::dim()),
                   fmt::format("{:<{}}", format::display(c.trigger.value_or("-")), trigger_w),
                   d.reason.empty() ? std::string() : fmt::format("{:<{}}  ", d.reason, reason_w),
                   c.pinned ? ctx.paint("[pinned] ", Paint::mark()) : std::string(), message);
    }
}

}  // namespace

void add_asking_flags(CLI::App* cmd, Asking& asking, std::string_view verb) {
    cmd->add_flag("-y,--yes", asking.yes, fmt::format("{} without asking", verb));
    cmd->add_flag("--dry-run", asking.dry_run, "Only list what would be removed");
}

std::optional<int> refuse_unasked(const Context& ctx, const Asking& asking, std::string_view command) {
    // The command may go on for a dry run, with --yes, or when not in JSON mode and the terminal
    // can ask; otherwise it exits with the usage status.
    if (asking.dry_run || asking.yes || (!ctx.json && ctx.terminal.can_ask())) return std::nullopt;
    print_error(
        fmt::format("{} asks for confirmation on a terminal; pass --yes to remove without asking, "
                    "or --dry-run to only see what it would remove",
                    command));
    return kExitUsage;
}

std::optional<std::string> newest_safe_restore(const std::vector<checkpoint::ListedCheckpoint>& newest_first) {
    for (const auto& c : newest_first) {
        // The list runs newest first, so the first checkpoint with the safe-restore trigger is the
        // newest one.
        if (c.trigger == checkpoint::kSafeRestoreTrigger) return c.checkpoint_id;
    }
    return std::nullopt;
}

std::optional<int> show_and_ask(const Context& ctx, const Asking& asking, const std::string& heading,
                                const std::vector<Doomed>& doomed, const std::optional<std::string>& newest_safe) {
    // The list and warnings are skipped only when both quiet and --yes are set.
    if (!ctx.quiet || !asking.yes) {
        fmt::print("{}\n", heading);
        print_doomed(ctx, doomed);
        for (const auto& w : removal_warnings(ctx, doomed, newest_safe)) print_warning(w);
    }
    if (asking.dry_run) {
        if (!ctx.quiet) fmt::print("Dry run: nothing was removed.\n");
        return kExitOk;
    }
    // A refused confirmation returns failure, so a script can tell that nothing was removed.
    if (!asking.yes &&
        !confirm(fmt::format("Remove {}?", format::plural(doomed.size(), "checkpoint", "checkpoints")))) {
        fmt::print("Nothing was removed.\n");
        return kExitFailure;
    }
    // Nothing returned means the caller goes ahead with the removal.
    return std::nullopt;
}

int print_doomed_json(std::vector<Doomed> doomed) {
    std::vector<ipc::ResponseCheckpoint> checkpoints;
    checkpoints.reserve(doomed.size());
    // doomed is taken by value, so its rows are moved out rather than copied.
    for (auto& d : doomed) checkpoints.push_back(views::response_checkpoint(std::move(d.row)));
    return print_engine_response(ipc::OkResponse{.result = "listed", .checkpoints = std::move(checkpoints)});
}

}  // namespace tarnwick::cli
