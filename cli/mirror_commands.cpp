// mirror set|show|unset|push and recover: a copy of every checkpoint outside the project,
// and getting the history back from it once `.tarnwick/` is gone.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/progress_bar.hpp"
#include "mirror/mirror.hpp"

namespace tarnwick::cli {
namespace {

// Options of `mirror set` and `recover`, filled in by the command-line parser before the run
// function reads them. use_default and target exclude each other in `set`; run_set enforces this.
struct TargetOptions {
    std::string target;
    bool use_default = false;
    std::string identity;
    std::string known_hosts;
    unsigned connections = 0;  // 0: not given
};

void add_key_options(CLI::App* command, TargetOptions& options) {
    command->add_option("--identity", options.identity, "Private key file for an sftp:// mirror")->type_name("FILE");
    command->add_option("--known-hosts", options.known_hosts, "Known-hosts file for an sftp:// mirror")
        ->type_name("FILE");
}

// A local file named on the command line, made absolute from where the user stands.
std::string absolute_from(const Context& ctx, const std::string& text) {
    // Resolved against ctx.cwd rather than the process's working directory. lexically_normal only
    // tidies the text and does not follow symlinks.
    const fs::path p(text);
    return base::path_text(p.is_absolute() ? p.lexically_normal() : (ctx.cwd / p).lexically_normal());
}

Result<mirror::TargetSpec> given_of(const Context& ctx, const TargetOptions& options) {
    mirror::TargetSpec given;
    if (options.use_default) {
        auto target = mirror::default_target(ctx.root);
        if (!target) return fail(target.error());
        given.target = base::path_text(*target);
    } else if (mirror::is_sftp(options.target)) {
        given.target = options.target;
    } else {
        given.target = absolute_from(ctx, options.target);
    }
    if (!options.identity.empty()) given.identity = absolute_from(ctx, options.identity);
    if (!options.known_hosts.empty()) given.known_hosts = absolute_from(ctx, options.known_hosts);
    if (options.connections != 0) given.connections = options.connections;
    return given;
}

// A folder mirror inside the project would be cleaned, deleted and lost with it.
Status check_folder_target(const Context& ctx, const fs::path& folder, bool make_parents) {
    // Only the --default case may create missing parents; a folder the user names must have an
    // existing parent. The parent is canonicalized rather than the folder, because the folder may
    // not exist yet. Doing so still catches a parent reached through a symlink that points into
    // the project.
    const fs::path parent = folder.parent_path();
    if (make_parents) {
        if (auto made = base::create_dir_all(parent); !made) return made;
    }
    auto real_parent = base::canonicalize(parent);
    if (!real_parent) return fail("cannot use " + base::path_text(folder) + " as a mirror: " + real_parent.error());
    const fs::path real = *real_parent / folder.filename();
    if (base::path_starts_with(real, ctx.root)) {
        return fail("a mirror inside the project would go with it; choose a folder outside " + ctx.root_text());
    }
    // The folder is created only after the inside-the-project check passes.
    return base::create_dir_all(real);
}

// Wraps open_target's error into this file's Result, so callers handle it like every other failure
// here.
Result<std::unique_ptr<mirror::Target>> connect(const mirror::TargetSpec& given) {
    auto target = mirror::open_target(given);
    if (!target) return fail(target.error());
    return target;
}

// With three checkpoints pushed this reads "Pushed" plus the pluralized count, the target and the
// bytes sent. With none pushed it says the mirror is up to date.
std::string pushed_line(const mirror::PushResult& r, const std::string& where) {
    if (r.pushed.empty()) return "The mirror at " + where + " is up to date.";
    return fmt::format("Pushed {} to {} ({} sent).", format::plural(r.pushed.size(), "checkpoint", "checkpoints"),
                       where, format::size(r.bytes_sent));
}

int run_push(Context& ctx) {
    // The Result holds an optional. An error means the setting could not be read, while an empty
    // optional means no mirror is set; the two are reported differently.
    auto given = mirror::read_setting(ctx.root);
    if (!given) return failure(given.error());
    if (!*given) return failure("no mirror is set for this project (see `tarnwick mirror set --help`)");
    auto target = connect(**given);
    if (!target) return failure(target.error());
    auto bar = progress_bar_if(ctx.progress());
    auto pushed = mirror::push(ctx.root, **target, bar.get());
    // The bar is finished whether or not the push succeeded, before anything else is printed.
    if (bar) bar->finish();
    if (!pushed) return failure("mirror " + (*given)->target + " not updated: " + pushed.error());
    if (!ctx.quiet) fmt::print("{}\n", pushed_line(*pushed, (*given)->target));
    return kExitOk;
}

int run_set(Context& ctx, const TargetOptions& options) {
    // True when both TARGET and --default are given or when neither is, so exactly one must be
    // chosen.
    if (options.use_default == !options.target.empty()) return usage_error("give either a TARGET or --default");
    auto given = given_of(ctx, options);
    if (!given) return failure(given.error());
    if (!mirror::is_sftp(given->target)) {
        // use_default doubles as make_parents: only the default folder's parents are created on
        // demand.
        if (auto ok = check_folder_target(ctx, fs::path(given->target), options.use_default); !ok) {
            return failure(ok.error());
        }
    } else {
        // A host that cannot be reached or trusted now is not kept as the mirror.
        auto target = connect(*given);
        if (!target) return failure(target.error());
        if (auto reached = (*target)->connect(); !reached) return failure("mirror not set: " + reached.error());
    }
    // The setting is written only after the folder check or the sftp connection has succeeded. The
    // exit code of `set` is then that of the push that follows.
    if (auto saved = mirror::write_setting(ctx.root, *given); !saved) return failure(saved.error());
    if (!ctx.quiet) fmt::print("Mirror set to {}\n", given->target);
    // The history so far goes across now rather than with the next checkpoint.
    return run_push(ctx);
}

int run_mirror_show(Context& ctx) {
    auto given = mirror::read_setting(ctx.root);
    if (!given) return failure(given.error());
    if (!*given) {
        fmt::print("No mirror is set. `tarnwick mirror set --default` keeps one in {}\n",
                   base::path_text(mirror::default_target(ctx.root).value_or("the user's data folder")));
        return kExitOk;
    }
    auto waiting = mirror::backlog(ctx.root, **given);
    if (!waiting) return failure(waiting.error());
    fmt::print("Mirror:  {}\n", (*given)->target);
    if ((*given)->identity) fmt::print("Key:     {}\n", *(*given)->identity);
    if ((*given)->known_hosts) fmt::print("Hosts:   {}\n", *(*given)->known_hosts);
    if ((*given)->connections) fmt::print("Connections: {}\n", *(*given)->connections);
    if (waiting->waiting.empty()) {
        fmt::print("Backlog: none; every checkpoint is on the mirror\n");
    } else {
        fmt::print("Backlog: {} not yet pushed (`tarnwick mirror push` sends them)\n",
                   format::plural(waiting->waiting.size(), "checkpoint", "checkpoints"));
        // At most five waiting checkpoints are named. With eight waiting, five lines follow and
        // then "and 3 more".
        constexpr std::size_t kShown = 5;
        for (std::size_t i = 0; i < std::min(kShown, waiting->waiting.size()); ++i) {
            fmt::print("  {}\n", waiting->waiting[i]);
        }
        if (waiting->waiting.size() > kShown) fmt::print("  and {} more\n", waiting->waiting.size() - kShown);
    }
    // An error kept from the last failed push is shown even when the backlog is empty. When its
    // time was not recorded, "?" is shown instead.
    if (waiting->error) fmt::print("Last push failed at {}: {}\n", waiting->failed_at.value_or("?"), *waiting->error);
    return kExitOk;
}

int run_unset(Context& ctx) {
    // The setting is read first only to tell the user afterwards whether a mirror had been set. It
    // is removed either way, and the mirror's content is not touched.
    auto given = mirror::read_setting(ctx.root);
    if (!given) return failure(given.error());
    if (auto removed = mirror::remove_setting(ctx.root); !removed) return failure(removed.error());
    if (ctx.quiet) return kExitOk;
    if (*given) {
        fmt::print("Mirror unset. What it holds stays in {}\n", (*given)->target);
    } else {
        fmt::print("No mirror was set.\n");
    }
    return kExitOk;
}

// The mirror to recover from: the one named, else the one set, else the default folder
// when it holds a mirror.
Result<mirror::TargetSpec> recovery_source(const Context& ctx, const TargetOptions& options) {
    // A --from target wins over everything. A set mirror comes next, but only when reading the
    // setting succeeds and finds one. The default folder is used only when it holds the mirror
    // marker file. The copy keeps any --identity and --known-hosts given.
    if (!options.target.empty()) return given_of(ctx, options);
    if (auto set = mirror::read_setting(ctx.root); set && *set) return **set;
    auto fallback = mirror::default_target(ctx.root);
    if (fallback && base::exists_follow(*fallback / std::string(mirror::kMarkerName))) {
        TargetOptions d = options;
        d.use_default = true;
        return given_of(ctx, d);
    }
    return fail("no mirror is set for this project and none is at " +
                base::path_text(fallback.value_or("the default place")) + "; name one with --from");
}

int run_recover(Context& ctx, const TargetOptions& options) {
    auto given = recovery_source(ctx, options);
    if (!given) return failure(given.error());
    auto target = connect(*given);
    if (!target) return failure(target.error());
    auto bar = progress_bar_if(ctx.progress());
    // The spec is passed along with the connected target, so recover receives both the resolved
    // target and how it was named.
    auto report = mirror::recover(ctx.root, **target, *given, bar.get());
    if (bar) bar->finish();
    if (!report) return failure(report.error());
    fmt::print("Recovered {} from {} ({} objects, {}).\n",
               format::plural(report->checkpoints.size(), "checkpoint", "checkpoints"), given->target,
               format::count(report->objects), format::size(report->bytes));
    for (const auto& [file, why] : report->bad_manifests) print_warning("left out " + file + ": " + why);
    for (const auto& [hash, why] : report->bad_objects) print_warning("left out object " + hash + ": " + why);
    for (const auto& [id, paths] : report->incomplete) {
        // Each incomplete checkpoint names at most five of its files. Seven missing files read "a,
        // b, c, d, e and 2 more".
        constexpr std::size_t kNamed = 5;
        std::string named;
        for (std::size_t i = 0; i < std::min(kNamed, paths.size()); ++i)
            named += (i == 0 ? "" : ", ") + format::display(paths[i]);
        if (paths.size() > kNamed) named += fmt::format(" and {} more", paths.size() - kNamed);
        print_warning(fmt::format("checkpoint {} lacks the content of {}: {}", id,
                                  format::plural(paths.size(), "file", "files"), named));
    }
    if (report->damaged_kept_at) {
        fmt::print("The damaged metadata folder was kept as {}\n", base::path_text(*report->damaged_kept_at));
    }
    // Recovery still counts as done, but any manifest or object that was left out makes the exit
    // code a failure. Incomplete checkpoints only warn and do not change it.
    const bool whole = report->bad_manifests.empty() && report->bad_objects.empty();
    return whole ? kExitOk : kExitFailure;
}

}  // namespace

// Runs after a checkpoint is made. A failed push is only a warning and returns nothing, so the
// checkpoint's own result stands. The warning tells how many checkpoints now wait for a manual
// push.
void mirror_after_checkpoint(const Context& ctx) {
    auto bar = progress_bar_if(ctx.progress());
    const auto outcome = mirror::push_after_checkpoint(ctx.root, bar.get());
    if (bar) bar->finish();
    if (!outcome.failure) return;
    print_warning(fmt::format("mirror {} not updated: {}; {} waiting for `tarnwick mirror push`", outcome.target,
                              *outcome.failure, format::plural(outcome.waiting, "checkpoint", "checkpoints")));
}

void add_mirror_commands(CLI::App& app, Chosen& chosen) {
    auto* mirror = add_command(app, "mirror", "Keep a copy of every checkpoint outside the project",
                               "tarnwick mirror set --default",
                               "A mirror survives `git clean -fdx`, deleting the project and a dead disk; "
                               "`tarnwick recover` brings the history back from it.");
    // `mirror` alone does nothing; exactly one of set, show, unset or push must follow.
    mirror->require_subcommand(1);

    // The options live in a shared_ptr that the callback lambda captures. They must outlive this
    // function, since the parser fills them and the callback reads them only later; a local would
    // dangle.
    auto set_options = std::make_shared<TargetOptions>();
    auto* set = add_command(*mirror, "set", "Mirror every checkpoint to a folder or sftp://[user@]host[:port]/path",
                            "tarnwick mirror set /media/backup/myproject");
    set->add_option("TARGET", set_options->target, "A folder outside the project, or sftp://[user@]host[:port]/path");
    set->add_flag("--default", set_options->use_default,
                  "A folder named after the project under $XDG_DATA_HOME/tarnwick/mirrors/");
    add_key_options(set, *set_options);
    set->add_option("--connections", set_options->connections,
                    fmt::format("Connections an sftp:// push uses side by side for many objects (default {})",
                                mirror::kDefaultConnections))
        ->type_name("N")
        ->check(CLI::Range(1u, mirror::kMaxConnections));
    choose(set, chosen, [set_options](Context& ctx) { return run_set(ctx, *set_options); });

    choose(add_command(*mirror, "show", "Show the mirror and the checkpoints not yet pushed", "tarnwick mirror show"),
           chosen, run_mirror_show);
    choose(add_command(*mirror, "unset", "Stop mirroring (the mirror's content stays)", "tarnwick mirror unset"),
           chosen, run_unset);
    choose(add_command(*mirror, "push", "Send the checkpoints the mirror lacks now", "tarnwick mirror push"), chosen,
           run_push);

    auto recover_options = std::make_shared<TargetOptions>();
    // `recover` is registered on the top-level app, not under `mirror`, so it is `tarnwick
    // recover`.
    auto* recover = add_command(app, "recover", "Rebuild a lost or damaged .tarnwick/ from the mirror",
                                "tarnwick recover --from /media/backup/myproject",
                                "Uses the mirror set for the project, else the default folder mirror; every "
                                "object is checked against its hash. A healthy .tarnwick/ is never replaced.");
    recover->add_option("--from", recover_options->target, "The mirror to recover from")->type_name("TARGET");
    add_key_options(recover, *recover_options);
    choose(recover, chosen, [recover_options](Context& ctx) { return run_recover(ctx, *recover_options); });
}

}  // namespace tarnwick::cli
