// watch: automatic checkpoints in the foreground, one printed line per checkpoint; the
// same engine as `daemon start --watch`, so clients are served meanwhile.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "ipc/daemon.hpp"

namespace tarnwick::cli {
namespace {

// Seconds as typed: a positive decimal number, fractions allowed.
const CLI::Validator& positive_seconds() {
    // Built once and shared by both options. The callback returns an empty string to accept the
    // text and a message to reject it.
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            try {
                std::size_t used = 0;
                // used counts the characters consumed, so trailing text such as "5s" fails the
                // used == text.size() test. stod throws on non-numbers and out-of-range values,
                // and the catch turns that into the same message.
                const double value = std::stod(text, &used);
                if (used == text.size() && std::isfinite(value) && value > 0 && value <= 31'536'000) return {};
            } catch (const std::exception&) {}
            return "\"" + text + "\" is not a number of seconds above 0 (at most a year)";
        },
        "");
    return validator;
}

std::chrono::nanoseconds to_span(double seconds) {
    // Rounds to the nearest nanosecond; for example, 0.25 becomes 250,000,000 ns. The validator's
    // upper bound keeps the product well inside int64.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// The one line a checkpoint prints: its id and message, and what retention removed.
std::string line_of(const checkpoint::automatic::AutoOutcome& outcome) {
    // Dereferences created without a check; it is reached only from the created case of the report
    // callback.
    std::string line = fmt::format("{}  {}", outcome.created->checkpoint_id, outcome.message);
    // Singular for exactly 1 removed, plural for any larger count; a count of 0 adds nothing.
    if (outcome.retention && outcome.retention->pruned_count > 0) {
        line += fmt::format(" (retention removed {} old checkpoint{})", outcome.retention->pruned_count,
                            outcome.retention->pruned_count == 1 ? "" : "s");
    }
    return line;
}

int run_watch(Context& ctx, const WatchTimes& times) {
    auto settings = watch_settings(times);
    settings.report = [&ctx](const ipc::WatchReport& report) {
        switch (report.kind) {
            case ipc::WatchReport::Kind::created:
                fmt::print("{}\n", line_of(*report.outcome));
                // A created checkpoint whose retention step failed still prints its line first,
                // then the warning.
                if (report.outcome->retention_error) {
                    print_warning("retention policy not applied: " + *report.outcome->retention_error);
                }
                break;
            case ipc::WatchReport::Kind::failed: print_warning("automatic checkpoint failed: " + report.text); break;
            case ipc::WatchReport::Kind::notice: print_warning(report.text); break;
        }
        // Flushing after every report makes each line appear at once even when stdout is a pipe
        // and fully buffered.
        std::fflush(stdout);
    };
    // The banner goes to stderr, so stdout carries only the checkpoint lines.
    if (!ctx.quiet) {
        std::fprintf(stderr,
                     "Watching %s; a checkpoint follows %g s of quiet after a change (at most %g s). Ctrl-C stops.\n",
                     ctx.root_text().c_str(), times.quiet, times.max_wait);
    }
    // Blocks while the engine runs; an error it returns becomes the exit status through failure.
    auto outcome = ipc::run_daemon(ctx.root.native(), settings);
    if (!outcome) return failure(outcome.error());
    return kExitOk;
}

}  // namespace

void add_watch_options(CLI::App* command, WatchTimes& times) {
    command->add_option("--quiet", times.quiet, "Seconds of quiet after a change before a checkpoint (default 2)")
        ->type_name("SECONDS")
        ->check(positive_seconds());
    command
        ->add_option("--max-wait", times.max_wait,
                     "During endless changes, a checkpoint at the latest after this many seconds (default 60)")
        ->type_name("SECONDS")
        ->check(positive_seconds());
}

// Only the two times are set from the typed seconds. report keeps its default, for the caller to
// fill in as run_watch does.
ipc::WatchSettings watch_settings(const WatchTimes& times) {
    ipc::WatchSettings settings;
    settings.quiet = to_span(times.quiet);
    settings.max_wait = to_span(times.max_wait);
    return settings;
}

void add_watch_commands(CLI::App& app, Chosen& chosen) {
    // Static because the options bind to these fields and the run callback reads them after
    // parsing, long after this function has returned.
    static WatchTimes times;
    auto* watch = add_command(app, "watch", "Take checkpoints by themselves while the project changes",
                              "tarnwick watch --quiet 5",
                              "Runs in the foreground and prints one line per checkpoint (trigger \"auto\"); the\n"
                              "stored retention policy is applied after each. Ctrl-C or SIGTERM stops it once a\n"
                              "checkpoint in progress is finished. `tarnwick daemon start --watch` does the same in\n"
                              "the background.");
    add_watch_options(watch, times);
    choose(watch, chosen, [](Context& ctx) { return run_watch(ctx, times); });
}

}  // namespace tarnwick::cli
