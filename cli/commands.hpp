// The command groups. Each adds its subcommands to the application; parsing records the
// chosen command in `Chosen`, which runs once the global options are known (they may
// stand before or after the command's own arguments).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/context.hpp"
#include "ipc/daemon_watch.hpp"

namespace tarnwick::cli {

struct Chosen {
    std::function<int(Context&)> run;
    bool needs_root = true;
};

// checkpoint, log, show, diff
void add_history_commands(CLI::App& app, Chosen& chosen);
// status, suggest, restore
void add_restore_commands(CLI::App& app, Chosen& chosen);
// prune, retention apply|show|set, pin, unpin
void add_retention_commands(CLI::App& app, Chosen& chosen);
// db info|check|vacuum|graph
void add_upkeep_commands(CLI::App& app, Chosen& chosen);
// scan-secrets
void add_secret_commands(CLI::App& app, Chosen& chosen);
// ignored
void add_ignore_commands(CLI::App& app, Chosen& chosen);
// daemon start|stop|status
void add_daemon_commands(CLI::App& app, Chosen& chosen);
// mirror set|show|unset|push, recover
void add_mirror_commands(CLI::App& app, Chosen& chosen);

// After a checkpoint: pushes to the project's mirror when one is set; a failure is one
// warning line and never the checkpoint's.
void mirror_after_checkpoint(const Context& ctx);

// watch
void add_watch_commands(CLI::App& app, Chosen& chosen);
// hook install|uninstall, config auto-backup|ai-enhancement
void add_commit_commands(CLI::App& app, Chosen& chosen);

// --quiet and --max-wait of `watch` and `daemon start --watch`, in seconds.
struct WatchTimes {
    double quiet = 2;
    double max_wait = 60;
};
void add_watch_options(CLI::App* command, WatchTimes& times);
ipc::WatchSettings watch_settings(const WatchTimes& times);

// help, completion
void add_help_commands(CLI::App& app, Chosen& chosen);

// "; did you mean \"checkpoint\"?" when `word` is near a subcommand of `at`, else "".
std::string did_you_mean(const CLI::App& at, const std::string& word);

// A subcommand with its one-line description, and for its help the details (if any) and
// an example.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& description,
                      const std::string& example, const std::string& details = "");

// Digits only: counts given on the command line are never negative or fractional.
const CLI::Validator& whole_number();

// The arguments after a `--` of `diff` (its paths), taken off before the parser sees the
// command line: the number of arguments it is to parse.
int take_separated_arguments(int argc, char** argv);
const std::vector<std::string>& arguments_after_separator();

// Records `run` as the command to execute when `command` is the one parsed.
void choose(CLI::App* command, Chosen& chosen, std::function<int(Context&)> run, bool needs_root = true);

}  // namespace tarnwick::cli
