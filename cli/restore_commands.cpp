// status, suggest and restore: what a restore would change, which files are worth
// bringing back, and the restore itself, always behind a checkpoint of the tree as it was.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "checkpoint/last_match.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/progress_bar.hpp"
#include "cli/selector.hpp"
#include "cli/views.hpp"
#include "ipc/handler.hpp"
#include "restore/files.hpp"
#include "restore/into_directory.hpp"
#include "restore/preview.hpp"
#include "restore/restore.hpp"
#include "restore/suggestions.hpp"
#include "security/disk.hpp"

namespace tarnwick::cli {
namespace {

using format::Paint;
namespace preview = restore::preview;

// ---- status -------------------------------------------------------------------------

struct StatusOptions {
    // A non-empty value goes through selector::resolve_or_report in run_status, which replaces it
    // with the checkpoint id it names.
    std::string id;  // empty: the checkpoint the tree last matched, else the newest
};

// Why status compares with the checkpoint it chose, for people: "restored 2 minutes ago".
std::string matched_how(const checkpoint::last_match::Record& record) {
    const auto age = format::age_of(record.recorded_at, base::utc_now());
    // Any event other than restored or created is shown as "matched", which covers the unchanged
    // event recorded by a restore that found nothing to do.
    const char* what = record.event == checkpoint::last_match::Event::restored  ? "restored"
                       : record.event == checkpoint::last_match::Event::created ? "created"
                                                                                : "matched";
    // With no age text only the verb is returned, e.g. "restored"; otherwise the two are joined
    // with one space.
    return age.empty() ? what : fmt::format("{} {}", what, age);
}

// Returns the selector's exit code when the id cannot be resolved, `failure` when no checkpoint
// can be previewed, and kExitOk otherwise, including when the tree differs from the checkpoint.
// `how` stays empty unless a still-existing last-match record chose the checkpoint, and only then
// does the output speak of "last matched".
int run_status(Context& ctx, const StatusOptions& options) {
    std::string id = options.id;
    std::string how;  // empty: chosen by the user, or the newest
    if (!id.empty()) {
        int exit_code = kExitOk;
        // On failure resolve_or_report sets exit_code and returns nothing; that code is passed
        // back unchanged.
        auto selected = selector::resolve_or_report(ctx, id, exit_code);
        if (!selected) return exit_code;
        id = std::move(*selected);
    } else {
        // The first listed header is the fallback used whenever there is no usable last-match
        // record.
        auto listed = checkpoint::list_headers(ctx.root);
        if (!listed || listed->empty()) {
            // An empty but successful listing becomes "no checkpoints yet", while a failed listing
            // keeps its own error text. In JSON mode both go out as CHECKPOINT_PREVIEW_FAILED.
            const std::string message = listed ? "no checkpoints yet" : listed.error();
            if (ctx.json) return print_engine_response(ipc::error_response("CHECKPOINT_PREVIEW_FAILED", message));
            return failure(message);
        }
        id = listed->front().checkpoint_id;
        // A record naming a checkpoint that is gone (pruned) is no help.
        if (const auto record = checkpoint::last_match::read(ctx.root)) {
            // Linear scan over every listed header for the recorded id.
            const bool exists = std::any_of(listed->begin(), listed->end(), [&](const checkpoint::ListedCheckpoint& c) {
                return c.checkpoint_id == record->checkpoint_id;
            });
            if (exists) {
                id = record->checkpoint_id;
                how = matched_how(*record);
            }
        }
    }
    // JSON mode hands only the chosen id to the engine, so the last-match wording in `how` never
    // reaches JSON output.
    if (ctx.json) return print_engine_response(ipc::handle(ipc::CheckpointRestorePreview{ctx.root.native(), id}));

    // The bar may be null when progress is off; a null pointer is passed on and finish is skipped.
    auto bar = progress_bar_if(ctx.progress());
    auto result = preview::preview_full(ctx.root, id, bar.get());
    if (bar) bar->finish();
    if (!result) return failure(result.error());
    const auto shown_id = ctx.paint(format::display(id), Paint::id());
    // Zero counted changes is what "matches" means here; the unchanged count is only used for the
    // wording.
    const auto changes = views::preview_changes(result->summary);
    if (changes == 0) {
        // With how = "restored 2 minutes ago" and 12 unchanged files this prints "(restored 2
        // minutes ago; 12 files)"; with how empty it prints just "(12 files)".
        fmt::print("The tree matches checkpoint {} ({}{}).\n", shown_id, how.empty() ? "" : how + "; ",
                   format::plural(result->summary.unchanged_count, "file", "files"));
        return kExitOk;
    }
    // The heading names the last match only when `how` was set; a typed id or the newest fallback
    // gets the plain heading.
    if (!how.empty()) {
        fmt::print("The tree last matched checkpoint {} ({}); restoring it would change {}:\n", shown_id, how,
                   format::plural(changes, "file", "files"));
    } else {
        fmt::print("Restoring {} would change {}:\n", shown_id, format::plural(changes, "file", "files"));
    }
    views::print_preview(ctx, *result);
    return kExitOk;
}

// ---- suggest ------------------------------------------------------------------------

struct SuggestOptions {
    std::string id;
    std::uint64_t limit = restore::suggestions::kDefaultLimit;
    // Set when the option is registered; cap() reads its count to tell whether -n was given.
    CLI::Option* limit_option = nullptr;

    // Returns the limit only when -n was typed, so the JSON request carries no limit otherwise.
    // The human path at run_suggest uses `limit` directly, which is kDefaultLimit when -n is
    // absent.
    std::optional<std::uint64_t> cap() const {
        if (limit_option == nullptr || limit_option->count() == 0) return std::nullopt;
        return limit;
    }
};

// Maps the engine's reason codes to short phrases. An unknown code yields an empty string, which
// prints as a blank, padded reason column.
const char* reason_text(const std::string& code) {
    if (code == "missing_now") return "missing now";
    if (code == "recently_changed") return "changed in the last 30 minutes";
    if (code == "high_change") return "changed by 1 MiB or more";
    if (code == "changed_on_date") return "changed";
    return "";
}

// Options are taken by value so the resolved id can overwrite the typed one before the engine or
// suggest sees it.
int run_suggest(Context& ctx, SuggestOptions options) {
    int exit_code = kExitOk;
    auto selected = selector::resolve_or_report(ctx, options.id, exit_code);
    if (!selected) return exit_code;
    options.id = std::move(*selected);
    if (ctx.json) {
        return print_engine_response(
            ipc::handle(ipc::CheckpointRestoreSuggestions{ctx.root.native(), options.id, options.cap()}));
    }
    auto result = restore::suggestions::suggest(ctx.root, options.id, options.limit);
    if (!result) return failure(result.error());
    const auto shown_id = ctx.paint(format::display(options.id), Paint::id());
    // This branch returns before any listing; the follow-up hint pointing at status is dropped
    // under --quiet.
    if (result->legacy_notice) {
        // The engine's notice says "legacy", which also covers a first checkpoint.
        fmt::print("No suggestions for {}: only a checkpoint taken by this engine after an earlier one gets them.\n",
                   shown_id);
        if (!ctx.quiet)
            fmt::print("See what a restore would change with: {}\n",
                       ctx.command("status " + format::shell_word(options.id)));
        return kExitOk;
    }
    if (result->suggestions.empty()) {
        fmt::print("Nothing to suggest: no file of {} is missing or changed.\n", shown_id);
        return kExitOk;
    }
    fmt::print("Files worth restoring from {}:\n", shown_id);
    // The reason column is padded to its longest phrase so the paths line up. For example,
    // "missing now" (11 chars) beside "changed" (7) pads every reason to 11.
    std::size_t width = 0;
    for (const auto& s : result->suggestions)
        width = std::max(width, std::string_view(reason_text(s.reason_code)).size());
    // Builds a ready-to-run restore command that lists every suggested path after the quoted
    // checkpoint id.
    std::string arguments = "restore " + format::shell_word(options.id);
    for (const auto& s : result->suggestions) {
        fmt::print("  {}  {}\n", ctx.paint(fmt::format("{:<{}}", reason_text(s.reason_code), width), Paint::dim()),
                   format::display(s.relative_path));
        // Restore reads paths from the current folder unless -C gave the root. Without -C each
        // project path is rewritten relative to cwd: root /p, cwd /p/src and src/a.c give "a.c",
        // while cwd /p/docs gives "../src/a.c".
        arguments +=
            " " + format::shell_word(ctx.root_given
                                         ? s.relative_path
                                         : base::path_text((ctx.root / s.relative_path).lexically_relative(ctx.cwd)));
    }
    // The command is printed only when not quiet; the list of files itself always prints.
    if (!ctx.quiet) fmt::print("Restore them with:\n  {}\n", ctx.command(arguments));
    return kExitOk;
}

// ---- restore ------------------------------------------------------------------------

struct RestoreOptions {
    // The checkpoint as typed; run_restore replaces it with the resolved id before anything else
    // uses it.
    std::string id;
    // The paths as typed. project_path turns them into project-relative paths, and outside
    // --target expand_folders may widen them.
    std::vector<std::string> paths;
    bool yes = false;
    bool dry_run = false;
    std::string target;  // --target: a folder outside the project instead of the tree
    bool verbose = false;
};

// Files a restore lists before asking; -v lists them all.
constexpr std::size_t kRestoreListed = 20;

// A restore's failure for a person. The engine's answer carries the failure alone, which
// leaves a person to guess among the files; the file it was met on, and its stored
// object, say where to look.
std::string restore_failure(const std::string& id, const fs::path& where, const std::string& message,
                            const restore::FailedFile& failed) {
    // With no failing file known, the message names the folder written into (the tree, or the
    // --target folder). Otherwise it reads e.g. "restore of src/a.c failed: <message> (object
    // <hash>)", and the object part is dropped when no hash was recorded.
    if (failed.relative_path.empty()) return where_failed(fmt::format("cannot restore {} into", id), where, message);
    std::string text = fmt::format("restore of {} failed: {}", failed.relative_path, message);
    if (!failed.object_hash.empty()) text += fmt::format(" (object {})", failed.object_hash);
    return text;
}

// A folder named on the command line stands for every file of the checkpoint below it.
// `missing` is set to the first path that is neither a file nor a folder of the checkpoint.
std::vector<std::string> expand_folders(const Context& ctx, const std::string& id, std::vector<std::string> paths,
                                        std::optional<std::string>& missing) {
    // If the checkpoint's file list cannot be read, the paths come back unexpanded and `missing`
    // stays unset.
    auto db = checkpoint::diff::open_db(ctx.root);
    if (!db) return paths;  // the restore itself reports what is wrong
    auto files = checkpoint::diff::load_checkpoint_files(*db, id);
    if (!files) return paths;
    std::vector<std::string> out;
    for (auto& path : paths) {
        // An exact file match is taken as a file, even if other entries sit below the same name.
        if (files->contains(path)) {
            out.push_back(std::move(path));
            continue;
        }
        // The trailing slash keeps "src" from matching "src2/x". lower_bound jumps to the first
        // key at or after the prefix, and the walk stops at the first key without it. Example:
        // "docs" against {docs/a.md, docs/b/c.md, docsx} yields docs/a.md and docs/b/c.md.
        const std::string prefix = path + "/";
        const auto before = out.size();
        for (auto it = files->lower_bound(prefix); it != files->end() && it->first.starts_with(prefix); ++it) {
            out.push_back(it->first);
        }
        // A path that matched nothing is still passed on as typed, but only the first such path is
        // remembered for the error message.
        if (out.size() == before) {
            if (!missing) missing = path;
            out.push_back(std::move(path));
        }
    }
    return out;
}

// The checkpoint that holds the tree as it is right now, taken for the restore; nothing
// (with the failure printed) when it could not be taken or named.
std::optional<std::string> safety_checkpoint(const Context& ctx, const std::string& id) {
    // The safe-restore trigger marks this checkpoint; the restore help text says retention always
    // keeps those.
    checkpoint::create::CheckpointCreateMetadata metadata{checkpoint::kSafeRestoreTrigger, {}, {}};
    auto bar = progress_bar_if(ctx.progress());
    auto created = checkpoint::create::create_with_metadata(ctx.root, "before restoring " + id, metadata, bar.get());
    if (bar) bar->finish();
    // Returning nothing makes run_restore stop before any file is written; the error has already
    // been printed.
    if (!created) {
        print_error("the tree could not be saved before the restore, so nothing was restored: " + created.error());
        return std::nullopt;
    }
    for (const auto& warning : created->warnings) print_warning(warning);
    // A fresh checkpoint becomes the last match, so a later status compares against it. A failure
    // to record is ignored, so it cannot stop the restore.
    if (created->created) {
        (void)checkpoint::last_match::record(ctx.root, created->created->checkpoint_id,
                                             checkpoint::last_match::Event::created);
        if (!ctx.quiet) {
            fmt::print("Saved the tree as it was as checkpoint {}.\n",
                       ctx.paint(created->created->checkpoint_id, Paint::id()));
        }
        return created->created->checkpoint_id;
    }
    // Nothing changed since the newest checkpoint: that one already holds the tree.
    const std::optional<std::string>& newest = created->base_id;
    // Without a base id there is no undo target, so the restore is refused rather than run without
    // one.
    if (!newest) {
        print_error("cannot tell which checkpoint holds the tree as it is, so nothing was restored");
        return std::nullopt;
    }
    if (!ctx.quiet) {
        fmt::print("The tree as it was is checkpoint {} already.\n", ctx.paint(format::display(*newest), Paint::id()));
    }
    return newest;
}

// A dry run only asks the engine for a preview and saves nothing. A real run prints two responses,
// save then restore, and skips the restore when the save's exit code is not kExitOk.
// `options.paths` decides full or selective, while the expanded `paths` are what is sent.
int restore_json(const Context& ctx, const RestoreOptions& options, const std::vector<std::string>& paths) {
    const std::string root = ctx.root.native();
    if (options.dry_run) {
        if (options.paths.empty())
            return print_engine_response(ipc::handle(ipc::CheckpointRestorePreview{root, options.id}));
        return print_engine_response(ipc::handle(ipc::CheckpointRestoreFilesPreview{root, options.id, paths}));
    }
    const int saved = print_engine_response(ipc::handle(
        ipc::CheckpointCreate{root, "before restoring " + options.id, checkpoint::kSafeRestoreTrigger, {}, {}}));
    if (saved != kExitOk) return saved;
    if (options.paths.empty()) return print_engine_response(ipc::handle(ipc::CheckpointRestore{root, options.id}));
    return print_engine_response(ipc::handle(ipc::CheckpointRestoreFilesSafe{root, options.id, paths}));
}

// Into a folder of its own: nothing in the project changes, so nothing is asked or saved.
int restore_to_target(Context& ctx, const RestoreOptions& options, const std::vector<std::string>& paths) {
    // Both refusals come before anything is written into the target.
    if (ctx.json) return usage_error("restore --target has no --json form");
    if (options.dry_run) return usage_error("restore --target writes only into an empty folder; it has no --dry-run");
    // A relative --target is resolved against the current working directory.
    const fs::path target = fs::absolute(fs::path(options.target));
    auto bar = progress_bar_if(ctx.progress());
    restore::FailedFile failed;
    // `failed` is filled in by restore_into on failure, so restore_failure can name the file and
    // object.
    auto written = restore::into_directory::restore_into(ctx.root, options.id, paths, target, bar.get(), &failed);
    if (bar) bar->finish();
    if (!written) return failure(restore_failure(options.id, target, written.error(), failed));
    if (!ctx.quiet) {
        fmt::print("Wrote {} ({}) of checkpoint {} into {}.\n", format::plural(written->files, "file", "files"),
                   format::size(written->bytes), ctx.paint(format::display(options.id), Paint::id()),
                   format::display(base::path_text(target.lexically_normal())));
    }
    return kExitOk;
}

// Steps run in a fixed order: resolve the id, branch off to --target, refuse unaskable runs,
// convert and expand paths, preview, ask, save the tree, then restore. The safety checkpoint is
// taken after confirmation and before any write, so a declined or dry run leaves no new
// checkpoint.
int run_restore(Context& ctx, RestoreOptions options) {
    int exit_code = kExitOk;
    auto selected = selector::resolve_or_report(ctx, options.id, exit_code);
    if (!selected) return exit_code;
    options.id = std::move(*selected);
    // --target converts the paths but does not expand folders, and it returns before the
    // confirmation check, so it works off a terminal without --yes.
    if (!options.target.empty()) {
        std::vector<std::string> paths;
        for (const auto& argument : options.paths) {
            auto path = project_path(ctx, argument);
            if (!path) return usage_error(path.error());
            paths.push_back(std::move(*path));
        }
        return restore_to_target(ctx, options, paths);
    }
    // A run that would write but cannot ask (JSON output, or no interactive terminal) is refused
    // before any checkpoint data is read.
    if (!options.dry_run && !options.yes && (ctx.json || !ctx.terminal.can_ask())) {
        return usage_error(
            "restore asks for confirmation on a terminal; pass --yes to restore without asking, "
            "or --dry-run to only see what it would change");
    }
    std::vector<std::string> paths;
    for (const auto& argument : options.paths) {
        auto path = project_path(ctx, argument);
        if (!path) return usage_error(path.error());
        paths.push_back(std::move(*path));
    }
    const bool selective = !paths.empty();
    std::optional<std::string> missing;
    // Only chosen paths are expanded; an empty list means the whole tree.
    if (selective) paths = expand_folders(ctx, options.id, std::move(paths), missing);
    // JSON returns before the missing-path check, so a path the checkpoint lacks reaches the
    // engine as typed.
    if (ctx.json) return restore_json(ctx, options, paths);
    // The engine's answer to a path the checkpoint lacks names no path; a person needs to
    // know which of those typed it was.
    if (missing) {
        return failure(fmt::format("no file or folder {} in checkpoint {} (see `tarnwick log --files`)",
                                   format::display(*missing), format::display(options.id)));
    }

    auto bar = progress_bar_if(ctx.progress());
    // A selective plan covers only the expanded paths, so its counts and listing describe just
    // those files.
    auto planned = selective ? preview::preview_selected(ctx.root, options.id, paths, bar.get())
                             : preview::preview_full(ctx.root, options.id, bar.get());
    if (bar) bar->finish();
    if (!planned) return failure(planned.error());
    const auto shown_id = ctx.paint(format::display(options.id), Paint::id());
    const auto changes = views::preview_changes(planned->summary);
    // Only a full check can show that the whole tree matches, so only then is the unchanged event
    // recorded; a selective no-op leaves the last match as it was.
    if (changes == 0) {
        if (!selective)
            (void)checkpoint::last_match::record(ctx.root, options.id, checkpoint::last_match::Event::unchanged);
        fmt::print("Nothing to restore: {} already {} checkpoint {}.\n", selective ? "the selected files" : "the tree",
                   selective ? "match" : "matches", shown_id);
        return kExitOk;
    }
    // The listing is skipped only with both --quiet and --yes, so anyone who is asked to confirm
    // always sees it first.
    if (!ctx.quiet || !options.yes) {
        fmt::print("Restoring {} will change {}:\n", shown_id, format::plural(changes, "file", "files"));
        views::print_preview(ctx, *planned, options.verbose ? SIZE_MAX : kRestoreListed);
    }
    if (options.dry_run) {
        if (!ctx.quiet) fmt::print("Dry run: nothing was changed.\n");
        return kExitOk;
    }
    // Declining returns kExitFailure, with no checkpoint saved and no file touched.
    if (!options.yes && !confirm(fmt::format("Restore {} from {}? The tree as it is now is saved first.",
                                             format::plural(changes, "file", "files"), format::display(options.id)))) {
        fmt::print("Nothing was changed.\n");
        return kExitFailure;
    }

    const auto safe_id = safety_checkpoint(ctx, options.id);
    if (!safe_id) return kExitFailure;
    // The undo command restores the safety checkpoint and is printed on success and on failure
    // alike.
    const std::string undo = ctx.command("restore " + format::shell_word(*safe_id));

    // A fresh bar for the writing phase; the preview's bar has already finished.
    bar = progress_bar_if(ctx.progress());
    Status restored;
    restore::FailedFile failed;
    // Mid-way through a full restore the tree matches no checkpoint; chosen files leave the
    // last full match standing, and status shows them as changes against it.
    if (!selective) (void)checkpoint::last_match::forget(ctx.root);
    // The free-space check guards only the full restore; restore_selected is called without it.
    if (selective) {
        auto count = restore::files::restore_selected(ctx.root, options.id, paths, bar.get(), &failed);
        if (!count) restored = fail(count.error());
    } else if (auto space = security::disk::ensure_min_free_space(ctx.root); !space) {
        restored = fail(space.error());
    } else {
        restored = restore::restore(ctx.root, options.id, bar.get(), &failed);
    }
    if (bar) bar->finish();
    // A failed restore may have written some files, so the undo command is offered right away. The
    // last-match record stays forgotten for a full restore.
    if (!restored) {
        print_error(restore_failure(options.id, ctx.root, restored.error(), failed));
        fmt::print("The tree may be partly restored. To go back to how it was: {}\n", undo);
        return kExitFailure;
    }
    // A full restore that succeeded makes the restored checkpoint the tree's last match.
    if (!selective) (void)checkpoint::last_match::record(ctx.root, options.id, checkpoint::last_match::Event::restored);
    if (!ctx.quiet) {
        // These counts come from the preview plan, not from the restore: files written are the
        // replaced plus the missing ones brought back.
        fmt::print("Restored {} from {}: {} written, {} deleted.\n", format::plural(changes, "file", "files"), shown_id,
                   format::count(planned->summary.replace_count + planned->summary.restore_missing_count),
                   format::count(planned->summary.delete_count));
    }
    fmt::print("Undo with: {}\n", undo);
    return kExitOk;
}

}  // namespace

// Each command's options live in a shared_ptr. The parser writes into its fields and the callback
// captures the pointer, so the struct outlives this function until the chosen command runs.
void add_restore_commands(CLI::App& app, Chosen& chosen) {
    {
        auto options = std::make_shared<StatusOptions>();
        auto* cmd =
            add_command(app, "status", "Show how the tree differs from a checkpoint (default: the one it last matched)",
                        "tarnwick status");
        cmd->add_option("id", options->id, "Checkpoint (default: the one last created or restored, else the newest)")
            ->type_name("ID");
        choose(cmd, chosen, [options](Context& ctx) { return run_status(ctx, *options); });
    }
    {
        auto options = std::make_shared<SuggestOptions>();
        auto* cmd = add_command(app, "suggest", "Suggest the files most worth restoring from a checkpoint",
                                "tarnwick suggest 20250301091542123456Z");
        cmd->add_option("id", options->id, "Checkpoint id")->required()->type_name("ID");
        // The returned option pointer is kept so cap() can tell a typed -n from the default.
        options->limit_option =
            cmd->add_option("-n,--limit", options->limit, "At most N suggestions (3 to 10; default 5)")
                ->type_name("N")
                ->check(whole_number());
        choose(cmd, chosen, [options](Context& ctx) { return run_suggest(ctx, *options); });
    }
    {
        auto options = std::make_shared<RestoreOptions>();
        auto* cmd = add_command(
            app, "restore", "Restore the tree, or chosen files and folders, from a checkpoint",
            "tarnwick restore 20250301091542123456Z src/main.rs docs/",
            "Shows what will change and asks first (unless --yes). Before changing anything it saves the tree as it\n"
            "is as a checkpoint (trigger safe_restore, which retention always keeps) and prints the command that\n"
            "undoes the restore. A full restore also deletes the files the checkpoint does not hold; restoring\n"
            "chosen files deletes nothing. Paths are taken from the current folder (from the root with -C).\n"
            "With --json (which needs --yes or --dry-run) it prints the engine's answer to the save, then to the\n"
            "restore, one line each. With --target DIR it writes the files into DIR instead (DIR must be empty\n"
            "or new, and outside the project); the tree is not touched, so nothing is asked or saved first.");
        cmd->add_option("id", options->id, "Checkpoint id")->required()->type_name("ID");
        cmd->add_option("paths", options->paths, "Files or folders to restore (default: the whole tree)")
            ->type_name("PATH...");
        cmd->add_flag("-y,--yes", options->yes, "Restore without asking");
        cmd->add_flag("--dry-run", options->dry_run, "Only show what the restore would change");
        cmd->add_option("--target", options->target,
                        "Write into DIR (empty or new, outside the project) and leave the tree alone")
            ->type_name("DIR");
        cmd->add_flag("-v,--verbose", options->verbose, "List every file the restore changes (default: the first 20)");
        choose(cmd, chosen, [options](Context& ctx) { return run_restore(ctx, *options); });
    }
}

}  // namespace tarnwick::cli
