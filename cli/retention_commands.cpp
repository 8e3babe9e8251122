// prune, retention apply|show|set, pin and unpin: removing checkpoints, and the rules and
// pins that decide which ones stay. A removal is shown and asked about first
// (removal_preview.hpp) and carried out exactly as shown.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "catalogue/viewer.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/retention.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/removal_preview.hpp"
#include "cli/selector.hpp"
#include "cli/size_argument.hpp"
#include "cli/views.hpp"
#include "ipc/handler.hpp"

namespace tarnwick::cli {
namespace {

using format::Paint;
namespace retention = checkpoint::retention;

// ---- prune --------------------------------------------------------------------------

struct PruneOptions {
    // Required on the command line; checkpoints beyond the newest `keep` are planned for removal.
    std::uint64_t keep = 0;
    Asking asking;
};

// Plans the removal locally, shows it and asks, then carries out that same plan rather than
// planning again. In JSON mode without --dry-run the engine prunes directly, so nothing is listed
// or asked.
int run_prune(Context& ctx, const PruneOptions& options) {
    // When refuse_unasked returns a code, the run stops before anything is planned.
    if (auto refused = refuse_unasked(ctx, options.asking, "prune")) return *refused;
    if (ctx.json && !options.asking.dry_run) {
        return print_engine_response(ipc::handle(ipc::CheckpointPrune{ctx.root.native(), options.keep}));
    }
    auto plan = checkpoint::plan_prune(ctx.root, options.keep);
    if (!plan) {
        // The planning error is wrapped as CHECKPOINT_PRUNE_FAILED in JSON mode and printed as a
        // failure otherwise.
        if (ctx.json) return print_engine_response(ipc::error_response("CHECKPOINT_PRUNE_FAILED", plan.error()));
        return failure(plan.error());
    }
    std::vector<Doomed> doomed;
    std::uint64_t bytes = 0;
    // Every planned checkpoint is listed without a rule text; its total_size_bytes is summed into
    // the heading's figure.
    for (const auto& c : plan->checkpoints) {
        doomed.push_back(Doomed{c, {}});
        bytes += c.total_size_bytes;
    }
    // Reached only with --dry-run here, since a non-dry JSON run returned above.
    if (ctx.json) return print_doomed_json(std::move(doomed));
    if (doomed.empty()) {
        if (!ctx.quiet) {
            fmt::print("Nothing to prune: there are no more than {}.\n",
                       format::plural(options.keep, "checkpoint", "checkpoints"));
        }
        return kExitOk;
    }
    // The full listing is read only to find the newest safe-restore checkpoint that show_and_ask
    // is given.
    auto listed = checkpoint::list_headers(ctx.root);
    if (!listed) return failure(listed.error());
    const auto heading = fmt::format("Keeping the newest {} removes {} ({} of files):", format::count(options.keep),
                                     format::plural(doomed.size(), "checkpoint", "checkpoints"), format::size(bytes));
    // show_and_ask returns an exit code when the run must stop here (a dry run or a refusal); with
    // nothing returned the removal goes ahead.
    if (auto stop = show_and_ask(ctx, options.asking, heading, doomed, newest_safe_restore(*listed))) return *stop;

    // The shown plan is executed as is, so the removal matches the list the person agreed to.
    auto pruned = checkpoint::prune_planned(ctx.root, *plan);
    if (!pruned) return failure(where_failed("cannot remove checkpoints of", ctx.root, pruned.error()));
    const auto [count, freed] = *pruned;
    if (!ctx.quiet) {
        fmt::print("Removed {}, freed {}.\n", format::plural(count, "checkpoint", "checkpoints"), format::size(freed));
    }
    return kExitOk;
}

// ---- retention apply ----------------------------------------------------------------

std::string rule_text(retention::Rule rule, const retention::Policy& policy) {
    // Builds the text shown beside each checkpoint for the rule that lets it go. A value outside
    // the two handled rules yields empty text.
    switch (rule) {
        case retention::Rule::max_age: return fmt::format("past max-age-days ({})", policy.max_age_days);
        case retention::Rule::size_limit:
            return fmt::format("over max-total-size ({})", format::size(policy.max_total_size_bytes));
    }
    return {};
}

// Follows run_prune's pattern: propose, list with rule texts, ask, and then apply exactly the
// proposed plan.
int run_retention_apply(Context& ctx, const Asking& asking) {
    if (auto refused = refuse_unasked(ctx, asking, "retention apply")) return *refused;
    if (ctx.json && !asking.dry_run) return print_engine_response(ipc::handle(ipc::RetentionApply{ctx.root.native()}));
    // A successful proposal may still be empty; that case falls back to an empty plan, which leads
    // to the "keeps every checkpoint" message.
    auto proposal = retention::propose(ctx.root);
    if (!proposal) {
        if (ctx.json) return print_engine_response(ipc::error_response("RETENTION_APPLY_FAILED", proposal.error()));
        return failure(proposal.error());
    }
    const retention::CleanupPlan empty_plan;
    const retention::CleanupPlan& plan = *proposal ? (*proposal)->plan : empty_plan;

    // The listing gives what a person recognises a checkpoint by; the plan alone decides.
    std::vector<checkpoint::ListedCheckpoint> listed;
    // Headers are read only when something would be removed; otherwise `listed` stays empty.
    if (!plan.checkpoint_ids.empty()) {
        auto headers = checkpoint::list_headers(ctx.root);
        if (!headers) return failure(headers.error());
        listed = std::move(*headers);
    }
    // The map holds pointers into `listed`, which is not changed again while the map is in use.
    std::map<std::string, const checkpoint::ListedCheckpoint*> by_id;
    for (const auto& c : listed) by_id.emplace(c.checkpoint_id, &c);
    std::vector<Doomed> doomed;
    for (std::size_t i = 0; i < plan.checkpoint_ids.size(); ++i) {
        const auto& id = plan.checkpoint_ids[i];
        const auto found = by_id.find(id);
        // An id the listing lacks still appears, with a row holding only its id.
        checkpoint::ListedCheckpoint row =
            found != by_id.end() ? *found->second : checkpoint::ListedCheckpoint{.checkpoint_id = id};
        // plan.rules runs parallel to checkpoint_ids. `*proposal` is dereferenced only in this
        // loop, which runs only when a proposal held a plan.
        doomed.push_back(Doomed{std::move(row), rule_text(plan.rules.at(i), (*proposal)->policy)});
    }
    if (ctx.json) return print_doomed_json(std::move(doomed));
    if (doomed.empty()) {
        if (!ctx.quiet) fmt::print("The retention policy keeps every checkpoint.\n");
        return kExitOk;
    }
    const auto heading =
        fmt::format("The retention policy no longer keeps {} ({} of files):",
                    format::plural(doomed.size(), "checkpoint", "checkpoints"), format::size(plan.planned_bytes));
    if (auto stop = show_and_ask(ctx, asking, heading, doomed, newest_safe_restore(listed))) return *stop;

    auto outcome = retention::apply_planned(ctx.root, plan);
    if (!outcome) return failure(where_failed("cannot remove checkpoints of", ctx.root, outcome.error()));
    if (!ctx.quiet) {
        fmt::print("Removed {} of {} planned ({} of checkpoint data); {} freed on disk.\n",
                   format::count(outcome->pruned_count),
                   format::plural(outcome->planned_count, "checkpoint", "checkpoints"),
                   format::size(outcome->planned_bytes), format::size(outcome->reclaimed_bytes));
        // Fewer removed than planned: the message attributes the rest to pins set since the
        // proposal.
        if (outcome->pruned_count < outcome->planned_count) {
            fmt::print("The others were pinned meanwhile and stay.\n");
        }
    }
    // The removal summary is printed first, then the run still exits with a failure when stored
    // files were left behind.
    if (outcome->partial_failure) {
        return failure("the checkpoints are removed, but some of their stored files could not be deleted");
    }
    return kExitOk;
}

// ---- retention show and set ---------------------------------------------------------

int print_policy(const Context& ctx, const retention::Policy& p, bool stored) {
    // JSON output uses the catalogue viewer's row shape, with the size cast to a signed 64-bit
    // value.
    if (ctx.json) {
        base::JsonWriter w;
        catalogue::viewer::BackupDbViewerRetentionPolicy{
            p.keep_latest,  p.keep_daily_days, p.keep_weekly_weeks, static_cast<std::int64_t>(p.max_total_size_bytes),
            p.max_age_days, p.min_keep}
            .write(w);
        fmt::print("{}\n", w.str());
        return kExitOk;
    }
    // `stored` false means `p` is the default policy, and the note says so.
    if (!stored) fmt::print("No catalogue yet; a new one starts with this policy:\n");
    // Each row is the name padded to 19 columns, the value padded to 12, then its meaning.
    const auto row = [](std::string_view name, const std::string& value, const std::string& meaning) {
        fmt::print("{:<19}{:<12}{}\n", name, value, meaning);
    };
    row("keep-latest", std::to_string(p.keep_latest), fmt::format("the newest {} always stay", p.keep_latest));
    row("min-keep", std::to_string(p.min_keep), fmt::format("and never fewer than the newest {}", p.min_keep));
    // The daily rule keeps every checkpoint for at most 7 days: keep_daily_days 30 prints "every
    // one of the last 7", while 3 prints "the last 3".
    row("keep-daily-days", std::to_string(p.keep_daily_days),
        fmt::format("one per day for {} days, every one of the last {}", p.keep_daily_days,
                    std::min<std::uint32_t>(p.keep_daily_days, 7)));
    row("keep-weekly-weeks", std::to_string(p.keep_weekly_weeks),
        fmt::format("one per week for {} weeks", p.keep_weekly_weeks));
    // Monthly keeping is shown as capped at 365 days: max_age_days 400 prints "one per month for
    // 365 days".
    row("max-age-days", std::to_string(p.max_age_days),
        fmt::format("older ones go unless a rule above keeps them; one per month for {} days",
                    std::min<std::uint32_t>(p.max_age_days, 365)));
    // Zero is printed as a bare "0" with "no size limit"; any other value shows the human size
    // plus the exact byte count.
    row("max-total-size", p.max_total_size_bytes == 0 ? std::string("0") : format::size(p.max_total_size_bytes),
        p.max_total_size_bytes == 0
            ? std::string("no size limit")
            : fmt::format("{} bytes; over it, the oldest not kept go first, automatic ones before others",
                          format::count(p.max_total_size_bytes)));
    fmt::print(
        "Pinned checkpoints and those saved before a restore always stay. Times count back from the newest "
        "checkpoint.\n");
    return kExitOk;
}

int run_retention_show(Context& ctx) {
    auto policy = retention::stored_policy(ctx.root);
    if (!policy) return failure(policy.error());
    // A failed read is an error; a missing policy prints the defaults with stored set to false.
    return print_policy(ctx, policy->value_or(retention::Policy{}), policy->has_value());
}

struct SetOptions {
    // Keys are option names without the dashes. The option callbacks fill it only for options
    // actually given, so absent ones leave the stored values alone.
    std::map<std::string, std::uint64_t> counts;  // option name -> value, as given
    std::string max_total_size;
    CLI::Option* size_option = nullptr;
};

int run_retention_set(Context& ctx, const SetOptions& options) {
    // size_option is set when the command is registered, and its count shows whether
    // --max-total-size was given.
    const bool size_given = options.size_option->count() > 0;
    if (options.counts.empty() && !size_given) {
        return usage_error(
            "retention set needs at least one of --keep-latest, --keep-daily-days, --keep-weekly-weeks, "
            "--max-total-size, --max-age-days, --min-keep");
    }
    for (const auto& [name, value] : options.counts) {
        // The policy's count fields are 32-bit, so e.g. 4294967296 is refused instead of being
        // truncated by the cast below.
        if (value > UINT32_MAX) return usage_error(fmt::format("--{} {} is more than {}", name, value, UINT32_MAX));
    }
    std::optional<std::uint64_t> size;
    if (size_given) {
        auto parsed = parse_size(options.max_total_size);
        if (!parsed) return usage_error("--max-total-size: " + parsed.error());
        size = *parsed;
    }
    auto stored = retention::stored_policy(ctx.root);
    if (!stored) return failure(stored.error());
    // Starts from the stored policy, or the defaults when none is stored, and overwrites only the
    // values given.
    retention::Policy policy = stored->value_or(retention::Policy{});
    const auto value = [&](std::string_view name, std::uint32_t& field) {
        if (auto it = options.counts.find(std::string(name)); it != options.counts.end()) {
            field = static_cast<std::uint32_t>(it->second);
        }
    };
    value("keep-latest", policy.keep_latest);
    value("keep-daily-days", policy.keep_daily_days);
    value("keep-weekly-weeks", policy.keep_weekly_weeks);
    value("max-age-days", policy.max_age_days);
    value("min-keep", policy.min_keep);
    if (size) policy.max_total_size_bytes = *size;
    // A value the catalogue would not give back is a mistake in what was asked for.
    if (auto ok = retention::storable(policy); !ok) return usage_error(ok.error());
    if (auto s = retention::store_policy(ctx.root, policy); !s) return failure(s.error());
    // JSON prints the new policy even under --quiet; the human form and the apply hint are
    // silenced by it.
    if (ctx.json || !ctx.quiet) print_policy(ctx, policy, true);
    if (!ctx.json && !ctx.quiet) {
        fmt::print("See what it would remove now with: {}\n", ctx.command("retention apply --dry-run"));
    }
    return kExitOk;
}

// ---- pin and unpin ------------------------------------------------------------------

int run_pin(Context& ctx, const std::string& typed, bool pin) {
    int exit_code = kExitOk;
    const auto selected = selector::resolve_or_report(ctx, typed, exit_code);
    if (!selected) return exit_code;
    const std::string& id = *selected;
    auto changed = checkpoint::set_pinned(ctx.root, id, pin);
    if (!changed) {
        // The engine's not-found text is matched literally and reworded with the displayed id; any
        // other error is passed through.
        if (changed.error() == "checkpoint not found") {
            return failure(fmt::format("checkpoint not found: {}", format::display(id)));
        }
        return failure(changed.error());
    }
    // JSON answers in the listing's shape with only the affected checkpoint; if it is gone from
    // the listing, the rows are empty.
    if (ctx.json) {
        auto listed = checkpoint::list_headers(ctx.root);
        if (!listed) return print_engine_response(ipc::error_response("CHECKPOINT_LIST_FAILED", listed.error()));
        std::vector<ipc::ResponseCheckpoint> rows;
        for (auto& c : *listed) {
            if (c.checkpoint_id == id) rows.push_back(views::response_checkpoint(std::move(c)));
        }
        return print_engine_response(ipc::OkResponse{.result = "listed", .checkpoints = std::move(rows)});
    }
    if (ctx.quiet) return kExitOk;
    const auto shown = ctx.paint(format::display(id), Paint::id());
    // The four messages cover pin or unpin combined with whether anything changed, so repeating a
    // pin or unpin still exits kExitOk.
    if (pin && *changed) {
        fmt::print("Pinned {}: the retention policy keeps it (prune still removes it).\n", shown);
    } else if (pin) {
        fmt::print("{} is pinned already.\n", shown);
    } else if (*changed) {
        fmt::print("Unpinned {}: the retention policy may remove it now.\n", shown);
    } else {
        fmt::print("{} is not pinned.\n", shown);
    }
    return kExitOk;
}

}  // namespace

// The options of each command live in a shared_ptr captured by its callback, so they outlive this
// function.
void add_retention_commands(CLI::App& app, Chosen& chosen) {
    {
        auto options = std::make_shared<PruneOptions>();
        auto* cmd =
            add_command(app, "prune", "Remove all but the newest N checkpoints", "tarnwick prune --keep 50",
                        "Lists what goes and asks first (unless --yes; off a terminal --yes or --dry-run is\n"
                        "needed). Every older checkpoint goes, pinned ones and those saved before a restore\n"
                        "included, and with them the stored files that no remaining checkpoint needs. With\n"
                        "--json: the engine's prune answer (needs --yes), or with --dry-run the checkpoints it\n"
                        "would remove in the shape of the listing answer.");
        cmd->add_option("--keep", options->keep, "How many of the newest checkpoints to keep")
            ->required()
            ->type_name("N")
            ->check(whole_number());
        add_asking_flags(cmd, options->asking, "Prune");
        choose(cmd, chosen, [options](Context& ctx) { return run_prune(ctx, *options); });
    }
    {
        auto* group = add_command(app, "retention", "The retention policy stored in the catalogue: show, set, apply",
                                  "tarnwick retention apply");
        // `retention` alone is refused by the parser; exactly one of apply, show or set must
        // follow.
        group->require_subcommand(1);
        auto asking = std::make_shared<Asking>();
        auto* apply =
            add_command(*group, "apply", "Remove the checkpoints the retention policy no longer keeps",
                        "tarnwick retention apply --dry-run",
                        "Lists what goes, with the rule that lets it go, and asks first (unless --yes; off a\n"
                        "terminal --yes or --dry-run is needed). Pinned checkpoints and those saved before a\n"
                        "restore always stay. With --json: the engine's retention answer (needs --yes), or\n"
                        "with --dry-run the checkpoints it would remove in the shape of the listing answer.");
        add_asking_flags(apply, *asking, "Remove");
        choose(apply, chosen, [asking](Context& ctx) { return run_retention_apply(ctx, *asking); });

        choose(add_command(*group, "show", "Show the stored retention policy", "tarnwick retention show",
                           "With --json: the policy as one object, with the keys of the catalogue's columns."),
               chosen, run_retention_show);

        auto set = std::make_shared<SetOptions>();
        auto* cmd = add_command(*group, "set", "Change values of the stored retention policy",
                                "tarnwick retention set --keep-latest 50 --max-total-size 5G",
                                "Values not given stay as they are. Counts run from 0 to 4294967295; SIZE is bytes\n"
                                "or a whole number with K, M, G or T (powers of 1024), 0 for no limit.");
        // This table drives the five count options; their names double as keys of
        // SetOptions::counts and of the lookups in run_retention_set.
        const std::pair<std::string_view, const char*> counts[] = {
            {"keep-latest", "The newest N checkpoints always stay"},
            {"keep-daily-days", "Keep one checkpoint per day for N days"},
            {"keep-weekly-weeks", "Keep one checkpoint per week for N weeks"},
            {"max-age-days", "Remove checkpoints older than N days that no other rule keeps"},
            {"min-keep", "Never keep fewer than the newest N"},
        };
        for (const auto& [name, description] : counts) {
            const std::string key(name);
            // The callback runs only when the option is given and stores the value under its name,
            // which is how run_retention_set tells given from absent.
            cmd->add_option_function<std::uint64_t>(
                   "--" + key, [set, key](const std::uint64_t& v) { set->counts[key] = v; }, description)
                ->type_name("N")
                ->check(whole_number());
        }
        set->size_option =
            cmd->add_option("--max-total-size", set->max_total_size,
                            "Remove the oldest checkpoints no rule keeps while the history's stored size is over SIZE")
                ->type_name("SIZE");
        choose(cmd, chosen, [set](Context& ctx) { return run_retention_set(ctx, *set); });
    }
    // Registers pin and unpin from one loop; each command gets its own id string and captures its
    // own direction.
    for (const bool pin : {true, false}) {
        auto id = std::make_shared<std::string>();
        auto* cmd =
            pin ? add_command(app, "pin", "Pin a checkpoint so that the retention policy keeps it",
                              "tarnwick pin 20250301091542123456Z",
                              "Pinning a pinned checkpoint changes nothing. 'tarnwick log' marks pins; 'tarnwick\n"
                              "prune' removes pinned checkpoints like any other, and says so first.")
                : add_command(app, "unpin", "Take the pin off a checkpoint", "tarnwick unpin 20250301091542123456Z");
        cmd->add_option("id", *id, "Checkpoint id")->required()->type_name("ID");
        choose(cmd, chosen, [id, pin](Context& ctx) { return run_pin(ctx, *id, pin); });
    }
}

}  // namespace tarnwick::cli
