// db info|check|vacuum|graph: keeping the catalogue in shape.
#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalogue/graph_summary.hpp"
#include "catalogue/maintenance.hpp"
#include "catalogue/viewer.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "db/read_only.hpp"
#include "db/schema.hpp"
#include "ipc/handler.hpp"
#include "store/store.hpp"

namespace tarnwick::cli {
namespace {

using format::Paint;

// Counts and sizes arrive signed; a negative one is shown as 0 rather than wrapped round to a huge
// unsigned number.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::string file_sizes(const catalogue::DbFileStats& s) {
    return fmt::format("{} (database {}, log {}, shared memory {})", format::size(non_negative(s.total_bytes)),
                       format::size(non_negative(s.database_bytes)), format::size(non_negative(s.wal_bytes)),
                       format::size(non_negative(s.shm_bytes)));
}

// The members of a maintenance answer, read back from the answer itself.
nlohmann::json report_members(const ipc::EngineResponse& response) {
    // Any other kind of answer gives an empty object.
    const auto* answer = std::get_if<ipc::DbMaintenanceResponse>(&response);
    if (answer == nullptr) return nlohmann::json::object();
    // The report text is a list of members without braces, so braces are added here. Parsing with
    // exceptions off yields a discarded value on bad text, which is not an object and so becomes
    // {}.
    auto parsed = nlohmann::json::parse("{" + answer->report.text + "}", nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The engine's maintenance answer writes `result` twice (its report repeats it, and peers
// of the engine are left as they are); what the command line prints holds each key once.
ipc::EngineResponse maintenance_answer(const Context& ctx, bool apply) {
    // The engine answer is edited in place before it is returned and printed.
    auto response = ipc::handle(ipc::BackupDbMaintenance{ctx.root.native(), apply});
    if (auto* answer = std::get_if<ipc::DbMaintenanceResponse>(&response)) {
        // With result "ok" and text "result":"ok","db_exists":true, the leading member and its
        // comma are cut, leaving "db_exists":true. A match anywhere but at the start is left as it
        // is.
        const std::string repeated = "\"result\":\"" + answer->result + "\"";
        auto& text = answer->report.text;
        if (text.starts_with(repeated + ",")) {
            text.erase(0, repeated.size() + 1);
        } else if (text == repeated) {
            text.clear();
        }
    }
    return response;
}

// Labels are left-aligned in 13 columns so the values line up; a label of 13 characters or more
// runs straight into its value.
void print_field(std::string_view label, std::string_view value) { fmt::print("{:<13}{}\n", label, value); }

// ---- db info ------------------------------------------------------------------------

int run_db_info(Context& ctx) {
    // With --json, the engine's own inspect answer is printed as it is; the text below reads the
    // catalogue directly.
    if (ctx.json) return print_engine_response(ipc::handle(ipc::BackupDbViewerInspect{ctx.root.native()}));
    auto report = catalogue::viewer::inspect(ctx.root, catalogue::viewer::Leftovers::counted);
    if (!report) return failure(report.error());
    const auto& r = *report;
    print_field("Catalogue", format::display(r.db_path));
    // Without a catalogue, only its path and the warnings are printed.
    if (r.db_exists) {
        print_field("Size", file_sizes(r.db_file));
        print_field("Schema", format::display(r.schema_version.value_or("-")));
        print_field(
            "Checkpoints",
            fmt::format("{} ({} current, {} legacy)", format::count(non_negative(r.checkpoint_count)),
                        format::count(non_negative(r.rust_v2_count)), format::count(non_negative(r.legacy_count))));
        print_field("Backed up",
                    fmt::format("{} of files, stored as {}", format::size(non_negative(r.total_original_size_bytes)),
                                format::size(non_negative(r.total_stored_size_bytes))));
        std::string compression;
        // Builds one comma-separated entry per compression kind, count then name, and shows "none"
        // when the summary is empty.
        for (const auto& c : r.object_store.compression_summary) {
            compression += fmt::format("{}{} {}", compression.empty() ? "" : ", ",
                                       format::count(non_negative(c.object_count)), format::display(c.compression));
        }
        print_field("Objects", fmt::format("{} ({}), {} stored for {}; {} references",
                                           format::count(non_negative(r.cas_object_count)),
                                           compression.empty() ? "none" : compression,
                                           format::size(non_negative(r.object_store.stored_size_bytes)),
                                           format::size(non_negative(r.object_store.original_size_bytes)),
                                           format::count(non_negative(r.cas_ref_count))));
        // The Leftovers line appears only when there are some.
        if (r.object_store.leftover_file_count > 0) {
            print_field("Leftovers", fmt::format("{} files, {}, that no checkpoint names (removed by the next prune, "
                                                 "retention run or `db vacuum`)",
                                                 format::count(non_negative(r.object_store.leftover_file_count)),
                                                 format::size(non_negative(r.object_store.leftover_bytes))));
        }
        if (r.retention_policy) {
            const auto& p = *r.retention_policy;
            // A max_total_size_bytes of 0 is shown as no size limit.
            print_field("Retention",
                        fmt::format("keep the newest {} (at least {}), daily for {} days, weekly for {} weeks, "
                                    "nothing older than {} days, {} in all",
                                    p.keep_latest, p.min_keep, p.keep_daily_days, p.keep_weekly_weeks, p.max_age_days,
                                    p.max_total_size_bytes == 0
                                        ? std::string("no size limit")
                                        : "at most " + format::size(non_negative(p.max_total_size_bytes))));
        }
        print_field("Auto-backup", r.auto_backup_on_commit ? "on commit" : "off");
    }
    for (const auto& warning : r.warnings)
        fmt::print("{} {}\n", ctx.paint("note:", Paint::mark()), format::display(warning));
    return kExitOk;
}

// ---- db check and vacuum ------------------------------------------------------------

int run_db_check(Context& ctx) {
    if (ctx.json) {
        // The same engine request as db vacuum, with its flag false.
        auto response = maintenance_answer(ctx, false);
        const int status = print_engine_response(response);
        if (status != kExitOk) return status;
        // A damaged catalogue is a finding.
        const auto report = report_members(response);
        // Exit 1 only when a catalogue exists and its quick check says anything but ok. A missing
        // catalogue, or a report lacking these members, passes.
        return report.value("db_exists", false) && report.value("quick_check", "") != "ok" ? kExitFailure : kExitOk;
    }
    // The checks run in order and stop at the first failure: integrity, then missing objects, then
    // whether upkeep is due.
    auto report = catalogue::maintenance::inspect_inner(ctx.root, false);
    if (!report) return failure(report.error());
    const auto& r = *report;
    // Having no catalogue yet is not a failure.
    if (!r.db_exists) {
        fmt::print("No catalogue yet at {}.\n", format::display(r.db_path));
        return kExitOk;
    }
    const bool healthy = r.quick_check == "ok";
    print_field("Catalogue", format::display(r.db_path));
    print_field("Integrity", healthy ? ctx.paint("ok", Paint::added())
                                     : ctx.paint(format::display(r.quick_check), Paint::removed()));
    print_field("Journal", format::display(r.journal_mode.value_or("-")));
    print_field("Size", file_sizes(r.before));
    print_field("Free pages", fmt::format("{} of {} ({})", format::count(non_negative(r.freelist_count)),
                                          format::count(non_negative(r.page_count)),
                                          format::size(non_negative(r.estimated_free_bytes))));
    // A failed integrity check shows its text both in the table and in the error line, and ends
    // the check before any object is looked up.
    if (!healthy) {
        print_error("the catalogue failed its integrity check: " + r.quick_check);
        return kExitFailure;
    }
    // Missing objects are looked up through a read-only connection to the catalogue.
    auto missing = db::read_consistently(db::catalogue_path(ctx.root),
                                         "failed to open backup DB read-only: ", [&](db::ReadOnlyCatalogue& catalogue) {
                                             return store::missing_objects(ctx.root, catalogue.connection());
                                         });
    if (!missing) return failure(missing.error());
    if (missing->used + missing->unused == 0) {
        print_field("Objects", fmt::format("all {} in place", format::count(missing->checked)));
    } else {
        print_field("Objects",
                    fmt::format("{} of {} missing: {} used by checkpoints, {} by none (the next "
                                "checkpoint of that content writes them again)",
                                format::count(missing->used + missing->unused), format::count(missing->checked),
                                format::count(missing->used), format::count(missing->unused)));
    }
    // Objects that no checkpoint uses may be missing without failing the check; only missing
    // objects that checkpoints use make it exit 1.
    if (missing->used > 0) {
        print_error("some checkpoints cannot be restored whole: their objects are missing from the store");
        return kExitFailure;
    }
    // Any planned action other than noop is reported as upkeep that db vacuum would do.
    if (r.planned_action == "noop") {
        print_field("Upkeep", "nothing to do");
    } else {
        print_field("Upkeep", fmt::format("{} ({})",
                                          r.vacuum_recommended ? "the log can be folded in and the file compacted"
                                                               : "the log can be folded in",
                                          ctx.command("db vacuum")));
    }
    return kExitOk;
}

int run_db_vacuum(Context& ctx) {
    if (ctx.json) {
        auto response = maintenance_answer(ctx, true);
        const int status = print_engine_response(response);
        if (status != kExitOk) return status;
        // Blockers leave the catalogue untouched: the upkeep did not happen.
        const auto blockers = report_members(response).value("blockers", nlohmann::json::array());
        return blockers.empty() ? kExitOk : kExitFailure;
    }
    // inspect_inner is called with true here, where db check passes false, and its blockers are
    // checked before anything is printed.
    auto report = catalogue::maintenance::inspect_inner(ctx.root, true);
    if (!report) return failure(where_failed("cannot vacuum the catalogue of", ctx.root, report.error()));
    const auto& r = *report;
    if (!r.blockers.empty()) {
        std::string reasons;
        // All blockers are joined with "; " into a single failure line.
        for (const auto& b : r.blockers) reasons += (reasons.empty() ? "" : "; ") + b;
        return failure("the catalogue was left as it is: " + reasons);
    }
    // --quiet hides the report but not the exit status.
    if (!ctx.quiet) {
        if (r.backup_path) fmt::print("Saved a raw copy of the catalogue in {}.\n", format::display(*r.backup_path));
        for (const auto& warning : r.warnings)
            fmt::print("{} {}\n", ctx.paint("note:", Paint::mark()), format::display(warning));
        // The two sizes are the catalogue's total file bytes before and after the upkeep.
        fmt::print("{}: {} -> {}.\n", r.vacuum_recommended ? "Folded in the log and compacted" : "Folded in the log",
                   format::size(non_negative(r.before.total_bytes)), format::size(non_negative(r.after.total_bytes)));
    }
    return kExitOk;
}

// ---- db graph -----------------------------------------------------------------------

struct GraphOptions {
    // The defaults show two folder levels below the root and ten entries per folder.
    std::uint64_t depth = 2;
    std::uint64_t width = 10;
};

void print_node(const Context& ctx, const catalogue::graph_summary::BackupGraphNode& node, std::int64_t total,
                const std::string& indent, std::uint64_t depth, const GraphOptions& options) {
    // depth counts the levels already printed below the root, so --depth 0 shows the root line
    // alone.
    if (depth >= options.depth) return;
    const std::size_t shown = std::min<std::size_t>(node.children.size(), options.width);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& child = node.children[i];
        // last is judged against all the children, so when some are cut no shown child closes the
        // branch; the "... more" line closes it instead.
        const bool last = i + 1 == node.children.size();
        // Each share is of the root's total, not the parent's, and is 0 when that total is 0 or
        // less.
        const double share = total > 0 ? 100.0 * static_cast<double>(child.size_bytes) / static_cast<double>(total) : 0;
        fmt::print("{}{}{}  {}  {}\n", indent, last ? "`-- " : "|-- ", format::display(child.name),
                   format::size(non_negative(child.size_bytes)),
                   ctx.paint(fmt::format("{:.1f}%", share), Paint::dim()));
        // A child under a last entry gets a blank indent and any other child gets a bar, so bars
        // continue only under branches still open.
        print_node(ctx, child, total, indent + (last ? "    " : "|   "), depth + 1, options);
    }
    // With 13 children and --width 10, ten are printed, and one line sums the sizes of the other
    // three.
    if (shown < node.children.size()) {
        std::int64_t rest = 0;
        for (std::size_t i = shown; i < node.children.size(); ++i) rest += node.children[i].size_bytes;
        fmt::print("{}`-- {}\n", indent,
                   ctx.paint(fmt::format("... {} more, {}", format::count(node.children.size() - shown),
                                         format::size(non_negative(rest))),
                             Paint::dim()));
    }
}

int run_db_graph(Context& ctx, const GraphOptions& options) {
    // --json prints the engine's graph summary unchanged; --depth and --width shape only the text
    // tree.
    if (ctx.json) return print_engine_response(ipc::handle(ipc::BackupGraphSummary{ctx.root.native()}));
    auto report = catalogue::graph_summary::summarize(ctx.root);
    if (!report) return failure(report.error());
    const auto& r = *report;
    if (r.db_exists) {
        fmt::print("Backed-up bytes by folder, over {}:\n",
                   format::plural(non_negative(r.file_row_count), "file row", "file rows"));
        fmt::print("{}  {}\n", format::display(r.root.name), format::size(non_negative(r.root.size_bytes)));
        // The root's size is the total that every share is measured against, and the tree starts
        // at depth 0.
        print_node(ctx, r.root, r.root.size_bytes, "", 0, options);
    }
    for (const auto& warning : r.warnings)
        fmt::print("{} {}\n", ctx.paint("note:", Paint::mark()), format::display(warning));
    return kExitOk;
}

}  // namespace

void add_upkeep_commands(CLI::App& app, Chosen& chosen) {
    {
        auto* group = add_command(app, "db", "Look after the catalogue (.tarnwick/tarnwick.db)", "tarnwick db check");
        // db alone is refused: exactly one subcommand must follow it.
        group->require_subcommand(1);
        choose(add_command(*group, "info", "Counts, sizes, the object store, the retention policy and warnings",
                           "tarnwick db info"),
               chosen, run_db_info);
        choose(add_command(*group, "check",
                           "Check the catalogue's integrity and whether it needs upkeep (exit 1 when damaged)",
                           "tarnwick db check"),
               chosen, run_db_check);
        choose(add_command(*group, "vacuum",
                           "Copy the catalogue aside, fold its log in and compact it when enough of it is free",
                           "tarnwick db vacuum"),
               chosen, run_db_vacuum);
        // Held in a shared pointer so that the values bound to --depth and --width, and the lambda
        // that reads them, outlive this function.
        auto options = std::make_shared<GraphOptions>();
        auto* graph = add_command(*group, "graph", "Backed-up bytes by folder, over all checkpoints",
                                  "tarnwick db graph --depth 3");
        graph->add_option("--depth", options->depth, "Folder levels to show (default 2)")
            ->type_name("N")
            ->check(whole_number());
        graph->add_option("--width", options->width, "Entries per folder (default 10)")
            ->type_name("N")
            ->check(whole_number());
        choose(graph, chosen, [options](Context& ctx) { return run_db_graph(ctx, *options); });
    }
}

}  // namespace tarnwick::cli
