// checkpoint, log, show and diff: taking checkpoints and looking at the history.
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/diff.hpp"
#include "checkpoint/last_match.hpp"
#include "cli/commands.hpp"
#include "cli/content_diff.hpp"
#include "cli/output.hpp"
#include "cli/pager.hpp"
#include "cli/progress_bar.hpp"
#include "cli/selector.hpp"
#include "cli/views.hpp"
#include "ipc/handler.hpp"
#include "restore/stored_content.hpp"
#include "snapshot/left_out.hpp"

namespace tarnwick::cli {
namespace {

namespace diff = checkpoint::diff;
using format::Paint;

// The changes a checkpoint brought, against its parent; nothing when it has none (the
// first checkpoint, a legacy one) or the parent is gone.
Result<std::optional<diff::DiffResult>> changes_since_parent(const Context& ctx, const std::string& id,
                                                             std::optional<std::string>* parent_id = nullptr) {
    // All three reads share one db handle. When parent_id is given, it receives the parent id and
    // is reset again if the parent's files cannot be loaded, so a caller sees a parent only when
    // the diff really ran against it.
    auto db = diff::open_db(ctx.root);
    if (!db) return fail(db.error());
    auto files = diff::load_checkpoint_files(*db, id);
    if (!files) return fail(files.error());
    auto parent = diff::checkpoint_parent_id(*db, id);
    if (!parent) return fail(parent.error());
    if (parent_id != nullptr) *parent_id = *parent;
    // Without a parent, comparing against an empty file set makes every file count as added.
    if (!*parent) return std::optional<diff::DiffResult>(diff::compare({}, *files));
    auto before = diff::load_checkpoint_files(*db, **parent);
    // A recorded parent whose files fail to load is handled like no parent, and that error is not
    // passed on.
    if (!before) {
        if (parent_id != nullptr) parent_id->reset();
        return std::optional<diff::DiffResult>(diff::compare({}, *files));
    }
    return std::optional<diff::DiffResult>(diff::compare(*before, *files));
}

// ---- checkpoint -------------------------------------------------------------------------

struct CheckpointOptions {
    std::string message;
};

// A project's first checkpoint says which folders the built-in names kept out of it, so a
// `library/` or `env/` of the user's own does not go unnoticed.
void print_builtin_left_out(const Context& ctx) {
    // At most three folder names are spelled out; the rest are only counted.
    constexpr std::size_t kNamed = 3;
    auto left_out = snapshot::list_left_out(ctx.root);
    if (!left_out) return;  // the checkpoint itself read the same rules; nothing to add
    std::vector<std::string> folders;
    for (const auto& p : *left_out) {
        // Only directories kept out by the folder-name rule count, and an entry with an empty path
        // is skipped.
        if (p.is_directory && !p.relative_path.empty() && p.why.rule == snapshot::LeftOut::Rule::folder_name) {
            folders.push_back(format::display(p.relative_path) + "/");
        }
    }
    if (folders.empty()) return;
    std::string named;
    // For example, five folders give "a/, b/, c/ and 2 more".
    for (std::size_t i = 0; i < std::min(folders.size(), kNamed); ++i) named += (i == 0 ? "" : ", ") + folders[i];
    if (folders.size() > kNamed) named += fmt::format(" and {} more", folders.size() - kNamed);
    fmt::print("  Left out by built-in folder names: {} (see `tarnwick ignored`)\n", named);
}

// With --json the engine's CheckpointCreate request does the work and its answer is printed as it
// is. Otherwise the checkpoint is created here, with a progress bar when progress is on.
// mirror_after_checkpoint runs only after a new checkpoint or an engine success, never on the
// plain "nothing changed" path.
int run_checkpoint(Context& ctx, const CheckpointOptions& options) {
    if (ctx.json) {
        const int status =
            print_engine_response(ipc::handle(ipc::CheckpointCreate{ctx.root.native(), options.message, {}, {}, {}}));
        if (status == kExitOk) mirror_after_checkpoint(ctx);
        return status;
    }
    auto bar = progress_bar_if(ctx.progress());
    auto created = checkpoint::create::create_with_metadata(ctx.root, options.message, {}, bar.get());
    // The bar is finished before any warning or summary line is printed.
    if (bar) bar->finish();
    if (!created) {
        print_error(where_failed("cannot checkpoint", ctx.root, created.error()));
        return kExitFailure;
    }
    for (const auto& warning : created->warnings) print_warning(warning);
    if (created->unchanged()) {
        // An unchanged result records a match against the checkpoint it equals, when one is known.
        // record's result is discarded, so failing to record does not fail the command.
        if (created->base_id) {
            (void)checkpoint::last_match::record(ctx.root, *created->base_id, checkpoint::last_match::Event::unchanged);
        }
        if (ctx.quiet) return kExitOk;
        fmt::print("Nothing changed since checkpoint {}.\n",
                   ctx.paint(format::display(created->base_id.value_or("?")), Paint::id()));
        return kExitOk;
    }
    const auto& c = *created->created;
    (void)checkpoint::last_match::record(ctx.root, c.checkpoint_id, checkpoint::last_match::Event::created);
    // Quiet mode prints only the new id on a line of its own, and still mirrors.
    if (ctx.quiet) {
        fmt::print("{}\n", c.checkpoint_id);
        mirror_after_checkpoint(ctx);
        return kExitOk;
    }
    fmt::print("Created checkpoint {}\n", ctx.paint(c.checkpoint_id, Paint::id()));
    std::string line =
        fmt::format("  {}, {}", format::plural(c.file_count, "file", "files"), format::size(c.total_size_bytes));
    std::optional<std::string> parent;
    // The parent summary is added only when changes_since_parent succeeds. For example, 3 added, 2
    // modified and 1 deleted since X add "; 5 new or changed, 1 deleted since X". If the diff
    // fails, parent stays unset and only count and size print.
    if (auto changes = changes_since_parent(ctx, c.checkpoint_id, &parent); changes && *changes) {
        const auto& s = (*changes)->summary;
        if (parent) {
            line +=
                fmt::format("; {} new or changed, {} deleted since {}", format::count(s.added_count + s.modified_count),
                            format::count(s.deleted_count), format::display(*parent));
        } else {
            line += "; all new";
        }
    }
    fmt::print("{}\n", line);
    // Without a parent this counts as the project's first checkpoint, so the folders kept out by
    // built-in names are listed.
    if (!parent) print_builtin_left_out(ctx);
    mirror_after_checkpoint(ctx);
    return kExitOk;
}

// ---- log ----------------------------------------------------------------------------

struct LogOptions {
    // The largest uint64 as the default means no limit, since resize only runs when the list is
    // longer.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool files = false;
};

// With --files the engine's full listing is cut to the newest limit entries after it returns.
// Without it, only headers are read locally and wrapped in the same "listed" answer, with each
// checkpoint's files left empty.
int log_json(const Context& ctx, const LogOptions& options) {
    if (options.files) {
        auto response = ipc::handle(ipc::CheckpointList{ctx.root.native()});
        if (auto* ok = std::get_if<ipc::OkResponse>(&response); ok && ok->checkpoints) {
            if (ok->checkpoints->size() > options.limit) ok->checkpoints->resize(options.limit);
        }
        return print_engine_response(response);
    }
    auto listed = checkpoint::list_headers(ctx.root);
    if (!listed) return print_engine_response(ipc::error_response("CHECKPOINT_LIST_FAILED", listed.error()));
    if (listed->size() > options.limit) listed->resize(options.limit);
    std::vector<ipc::ResponseCheckpoint> checkpoints;
    checkpoints.reserve(listed->size());
    for (auto& c : *listed) checkpoints.push_back(views::response_checkpoint(std::move(c)));
    return print_engine_response(ipc::OkResponse{.result = "listed", .checkpoints = std::move(checkpoints)});
}

// One line per checkpoint, columns as wide as the widest of the rows given up front.
class LogPrinter {
public:
    // Measures every given row first, so the columns line up from the first printed line. now_ is
    // taken once, so every age is measured against the same instant.
    LogPrinter(const Context& ctx, const std::vector<checkpoint::ListedCheckpoint>& rows)
        : ctx_(ctx), now_(base::utc_now()) {
        for (const auto& c : rows) widen(cells(c));
    }

    void print(const checkpoint::ListedCheckpoint& c) {
        const Cells row = cells(c);
        // print widens again, so a row not measured up front can only make later lines wider,
        // never misalign earlier ones.
        widen(row);
        // An empty message shows a dimmed placeholder; otherwise only the first line is shown.
        const std::string message =
            c.message.empty() ? ctx_.paint("(no message)", Paint::dim()) : format::first_line(c.message);
        // The age and trigger are padded before colouring, so escape codes do not count toward the
        // widths. Files and size are right-aligned to their widths, and the id is not padded.
        fmt::print("{}  {}  {}  {:>{}}  {:>{}}  {}  {}{}\n", ctx_.paint(format::display(c.checkpoint_id), Paint::id()),
                   row.when, ctx_.paint(fmt::format("{:<{}}", row.age, age_w_), Paint::dim()), row.files, files_w_,
                   row.size, size_w_, fmt::format("{:<{}}", row.trigger, trigger_w_),
                   c.pinned ? ctx_.paint("[pinned] ", Paint::mark()) : std::string(), message);
    }

private:
    struct Cells {
        std::string when, age, files, size, trigger;
    };

    Cells cells(const checkpoint::ListedCheckpoint& c) const {
        return {format::local_time_of(c.created_at), format::age_of(c.created_at, now_),
                format::plural(c.file_count, "file", "files"), format::size(c.total_size_bytes),
                format::display(c.trigger.value_or("-"))};
    }

    void widen(const Cells& row) {
        age_w_ = std::max(age_w_, row.age.size());
        files_w_ = std::max(files_w_, row.files.size());
        size_w_ = std::max(size_w_, row.size.size());
        trigger_w_ = std::max(trigger_w_, row.trigger.size());
    }

    const Context& ctx_;
    base::UtcInstant now_;
    std::size_t age_w_ = 0, files_w_ = 0, size_w_ = 0, trigger_w_ = 0;
};

// Prints each checkpoint with its files as the listing is read, so a long history with
// many files is never held whole; stops after the newest `limit`.
class FilesPrinter final : public checkpoint::ListingVisitor {
public:
    // A checkpoint counts as printed only at end_checkpoint, so with limit 2 the third
    // begin_checkpoint sees printed_ == 2. It then returns kEnough, which ends the visit, and
    // run_log takes exactly that error text as success.
    FilesPrinter(LogPrinter& printer, std::uint64_t limit) : printer_(printer), limit_(limit) {}

    Status begin_checkpoint(const checkpoint::ListedCheckpoint& c) override {
        if (printed_ == limit_) return fail(kEnough);
        printer_.print(c);
        return {};
    }
    Status file(std::string_view relative_path, std::uint64_t size) override {
        // Each file row puts the size right-aligned in 10 columns, the width of "1023.9 MiB",
        // under its checkpoint's line.
        fmt::print("    {:>10}  {}\n", format::size(size), format::display(relative_path));
        return {};
    }
    Status end_checkpoint() override {
        ++printed_;
        return {};
    }

    static constexpr const char* kEnough = "enough checkpoints shown";

private:
    LogPrinter& printer_;
    std::uint64_t limit_;
    std::uint64_t printed_ = 0;
};

// Headers are read and cut to the limit before LogPrinter measures them, so the widths come from
// the rows that will show. With --files the listing is read a second time through visit, and
// FilesPrinter prints each header through the same printer.
int run_log(Context& ctx, const LogOptions& options) {
    if (ctx.json) return log_json(ctx, options);
    auto listed = checkpoint::list_headers(ctx.root);
    if (!listed) {
        print_error(listed.error());
        return kExitFailure;
    }
    if (listed->empty()) {
        if (!ctx.quiet) fmt::print("No checkpoints yet in {}.\n", ctx.root_text());
        return kExitOk;
    }
    // The limit is applied before measuring, so a long history beyond it does not widen the
    // columns.
    if (listed->size() > options.limit) listed->resize(options.limit);
    LogPrinter printer(ctx, *listed);
    if (!options.files) {
        for (const auto& c : *listed) printer.print(c);
        return kExitOk;
    }
    FilesPrinter files(printer, options.limit);
    if (auto read = checkpoint::visit(ctx.root, files); !read && read.error() != FilesPrinter::kEnough) {
        print_error(read.error());
        return kExitFailure;
    }
    return kExitOk;
}

// ---- show ---------------------------------------------------------------------------

struct ShowOptions {
    std::string id;
    bool patch = false;
};

// options is taken by value so that id can be replaced by the resolved checkpoint id. When
// selection fails, resolve_or_report has already reported and set exit_code.
int run_show(Context& ctx, ShowOptions options) {
    int exit_code = kExitOk;
    auto selected = selector::resolve_or_report(ctx, options.id, exit_code);
    if (!selected) return exit_code;
    options.id = std::move(*selected);
    std::optional<std::string> parent;
    // The diff is computed before the JSON branch, so its failure and its parent decide both forms
    // of output.
    auto changes = changes_since_parent(ctx, options.id, &parent);
    if (ctx.json) {
        if (!changes) return print_engine_response(ipc::error_response("CHECKPOINT_DIFF_FAILED", changes.error()));
        // With a parent the engine's own diff request answers. Without one, the local diff from an
        // empty set is sent in the same "diffed" shape.
        if (parent)
            return print_engine_response(ipc::handle(ipc::CheckpointDiff{ctx.root.native(), *parent, options.id}));
        // No parent: the diff from an empty tree, in the shape of the engine's diff answer.
        return print_engine_response(
            ipc::OkResponse{.result = "diffed", .diff = ipc::EncodedJson{(*changes)->to_json()}});
    }
    if (!changes) {
        print_error(changes.error());
        return kExitFailure;
    }
    auto listed = checkpoint::list_headers(ctx.root);
    if (!listed) {
        print_error(listed.error());
        return kExitFailure;
    }
    // When the id is missing from the header listing, the header block is skipped and only the
    // changes print.
    const auto found = std::find_if(listed->begin(), listed->end(), [&](const checkpoint::ListedCheckpoint& c) {
        return c.checkpoint_id == options.id;
    });
    if (found != listed->end()) {
        const auto& c = *found;
        const auto age = format::age_of(c.created_at, base::utc_now());
        fmt::print("{} {}{}\n", ctx.paint("checkpoint", Paint::strong()),
                   ctx.paint(format::display(c.checkpoint_id), Paint::id()),
                   c.pinned ? "  " + ctx.paint("[pinned]", Paint::mark()) : std::string());
        fmt::print("Date:     {}{}\n", format::local_time_of(c.created_at), age.empty() ? "" : " (" + age + ")");
        fmt::print("Trigger:  {}\n", format::display(c.trigger.value_or("-")));
        // all_lines indents continuation lines by 10, the width of "Message:  ", so they line up
        // under the text.
        fmt::print("Message:  {}\n", c.message.empty() ? "(no message)" : format::all_lines(c.message, 10));
        if (c.git_commit_message) fmt::print("Commit:   {}\n", format::all_lines(*c.git_commit_message, 10));
        fmt::print("Files:    {} ({})\n", format::count(c.file_count), format::size(c.total_size_bytes));
    }
    if (parent) {
        fmt::print("\nChanges since {}:\n", ctx.paint(format::display(*parent), Paint::id()));
    } else {
        fmt::print("\nNo earlier checkpoint to compare with; every file counts as added:\n");
    }
    views::print_changes(ctx, **changes);
    if (!options.patch) return kExitOk;
    auto db = diff::open_db(ctx.root);
    if (!db) return failure(db.error());
    auto to = content_diff::checkpoint_side(*db, options.id);
    if (!to) return failure(to.error());
    // With no parent the from side stays an empty Side, matching the diff from an empty set above.
    Result<content_diff::Side> from = content_diff::Side{};
    if (parent) from = content_diff::checkpoint_side(*db, *parent);
    if (!from) return failure(from.error());
    fmt::print("\n");
    // The patch goes through PagedOutput, and finish runs before the result is checked, on success
    // and failure alike.
    PagedOutput out(ctx.terminal);
    auto printed = content_diff::print(ctx, *db, *from, *to, **changes, {.patch = true}, out);
    out.finish();
    if (!printed) return failure(printed.error());
    return kExitOk;
}

// ---- diff ---------------------------------------------------------------------------

struct DiffOptions {
    std::vector<std::string> arguments;  // FROM [TO]; the paths come after `--`
    bool patch = false;
    bool stat = false;
};

// Paths typed where checkpoints go, as `git diff REV PATH` allows: the command with them
// after `--`, when one or two checkpoints lead and every argument after those is a file or
// folder of the project; nothing otherwise.
std::optional<std::string> paths_before_separator(const Context& ctx, const std::vector<std::string>& arguments) {
    // Counts up to two leading arguments that pass check_id and resolve to a checkpoint. For
    // example, "diff latest src/" has one, and if src/ exists the suggestion is "diff latest --
    // src/", passed through ctx.command.
    std::size_t leading = 0;
    while (leading < arguments.size() && leading < 2 && check_id(arguments[leading]) &&
           selector::resolve(ctx, arguments[leading])) {
        ++leading;
    }
    // No leading checkpoint, or nothing after them, means there is no misplaced path to suggest.
    if (leading == 0 || leading == arguments.size()) return std::nullopt;
    std::string command = "diff";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i >= leading) {
            const auto path = project_path(ctx, arguments[i]);
            std::error_code ec;
            // If any later argument is not an existing project path, no suggestion is made and the
            // usual checks below report the problem.
            if (!path || !fs::exists(ctx.root / *path, ec)) return std::nullopt;
        }
        if (i == leading) command += " --";
        // Every argument is shell-quoted, so the suggested command reads back as typed.
        command += " " + format::shell_word(arguments[i]);
    }
    return ctx.command(command);
}

// Checks run in this order: a misplaced-path suggestion, the argument count, --json against
// --patch and --stat, each id's resolution, then the paths after --. Only two checkpoints with no
// paths under --json go to the engine. Every other case builds both sides here, keeps the named
// paths and compares them.
int run_diff(Context& ctx, const DiffOptions& options) {
    const std::vector<std::string>& ids = options.arguments;
    if (const auto corrected = paths_before_separator(ctx, ids)) {
        return usage_error(fmt::format("paths go after --: {}", *corrected));
    }
    if (ids.empty() || ids.size() > 2) {
        return usage_error("diff takes one checkpoint (compared with the working tree) or two, then -- and paths");
    }
    if (ctx.json && (options.patch || options.stat)) return usage_error("--patch and --stat have no --json form");
    std::vector<std::string> resolved;
    for (const auto& id : ids) {
        int exit_code = kExitOk;
        auto selected = selector::resolve_or_report(ctx, id, exit_code);
        if (!selected) return exit_code;
        resolved.push_back(std::move(*selected));
    }
    std::vector<std::string> paths;
    for (const auto& argument : arguments_after_separator()) {
        auto path = project_path(ctx, argument);
        if (!path) return usage_error(path.error());
        paths.push_back(std::move(*path));
    }
    const bool with_tree = resolved.size() == 1;
    if (ctx.json && !with_tree && paths.empty()) {
        return print_engine_response(ipc::handle(ipc::CheckpointDiff{ctx.root.native(), resolved[0], resolved[1]}));
    }
    auto db = diff::open_db(ctx.root);
    if (!db) {
        if (ctx.json) return print_engine_response(ipc::error_response("CHECKPOINT_DIFF_FAILED", db.error()));
        return failure(db.error());
    }
    auto from = content_diff::checkpoint_side(*db, resolved[0]);
    // to starts as a failure with empty text and is replaced in both branches below.
    Result<content_diff::Side> to = fail("");
    if (with_tree) {
        // Only the working-tree side is read with a progress bar, finished before anything else
        // prints.
        auto bar = progress_bar_if(ctx.progress());
        to = content_diff::tree_side(ctx.root, bar.get());
        if (bar) bar->finish();
    } else {
        to = content_diff::checkpoint_side(*db, resolved[1]);
    }
    if (!from || !to) {
        const std::string& message = !from ? from.error() : to.error();
        if (ctx.json) return print_engine_response(ipc::error_response("CHECKPOINT_DIFF_FAILED", message));
        return failure(message);
    }
    // Both sides are cut to the same paths, so a file outside them shows up as neither added nor
    // deleted.
    content_diff::keep_only(from->files, paths);
    content_diff::keep_only(to->files, paths);
    const auto changes = diff::compare(from->files, to->files);
    if (ctx.json)
        return print_engine_response(ipc::OkResponse{.result = "diffed", .diff = ipc::EncodedJson{changes.to_json()}});
    const std::string to_text = with_tree ? "the working tree" : ctx.paint(format::display(resolved[1]), Paint::id());
    // Without -p or --stat the summary view prints; quiet drops only its heading.
    if (!options.patch && !options.stat) {
        if (!ctx.quiet) {
            fmt::print("Changes from {} to {}:\n", ctx.paint(format::display(resolved[0]), Paint::id()), to_text);
        }
        views::print_changes(ctx, changes);
        return kExitOk;
    }
    PagedOutput out(ctx.terminal);
    // The braces fill the print options in order, patch then stat.
    auto printed = content_diff::print(ctx, *db, *from, *to, changes, {options.patch, options.stat}, out);
    out.finish();
    if (!printed) return failure(printed.error());
    return kExitOk;
}

// ---- cat ----------------------------------------------------------------------------

struct CatOptions {
    std::string id;
    std::string path;
};

int run_cat(Context& ctx, const CatOptions& options) {
    int exit_code = kExitOk;
    auto selected = selector::resolve_or_report(ctx, options.id, exit_code);
    if (!selected) return exit_code;
    auto path = project_path(ctx, options.path);
    if (!path) return usage_error(path.error());
    auto db = diff::open_db(ctx.root);
    if (!db) return failure(db.error());
    auto side = content_diff::checkpoint_side(*db, *selected);
    if (!side) return failure(side.error());
    // The files map is ordered, so when the name is missing, lower_bound on path + "/" finds the
    // first stored path under it. If that path starts with the prefix, the name is a folder: with
    // src/main.rs stored, "cat latest src" gets the folder message.
    const auto found = side->files.find(*path);
    if (found == side->files.end()) {
        const auto below = side->files.lower_bound(*path + "/");
        if (below != side->files.end() && below->first.starts_with(*path + "/")) {
            return failure(fmt::format("{} is a folder in checkpoint {}; name one of its files", format::display(*path),
                                       format::display(*selected)));
        }
        return failure(fmt::format("no file {} in checkpoint {} (see `tarnwick log --files`)", format::display(*path),
                                   format::display(*selected)));
    }
    // Checked once before a byte is written, so a damaged copy never reaches the reader in
    // part, and again as it streams.
    auto checked = restore::stored_content::stream(ctx.root, *db, *selected, side->object_store, found->second,
                                                   [](std::string_view) -> Status { return {}; });
    // Only after the first, write-free pass succeeds is anything sent to standard output.
    if (!checked) return failure(checked.error());
    // stdio output still buffered is flushed before the raw writes to descriptor 1, so it cannot
    // land after the file's bytes.
    std::fflush(stdout);
    // The second pass writes each piece straight to descriptor 1 with write_full, and a failed
    // write or failed check ends the command with an error.
    auto streamed =
        restore::stored_content::stream(ctx.root, *db, *selected, side->object_store, found->second,
                                        [](std::string_view piece) { return base::write_full(STDOUT_FILENO, piece); });
    if (!streamed) return failure(streamed.error());
    return kExitOk;
}

}  // namespace

// Each command's options live in a shared_ptr. The parsed values are written into its fields, and
// the run lambda holds a copy, so they stay alive until the chosen command runs.
void add_history_commands(CLI::App& app, Chosen& chosen) {
    {
        auto options = std::make_shared<CheckpointOptions>();
        auto* cmd = add_command(app, "checkpoint", "Take a checkpoint of the project as it is now",
                                "tarnwick checkpoint -m \"before the refactoring\"");
        cmd->add_option("-m,--message", options->message, "What the checkpoint is for");
        choose(cmd, chosen, [options](Context& ctx) { return run_checkpoint(ctx, *options); });
    }
    {
        auto options = std::make_shared<LogOptions>();
        auto* cmd = add_command(app, "log", "List the checkpoints, newest first", "tarnwick log -n 10 --files",
                                "Without --files no file rows are read, so a long history lists quickly. With --json:\n"
                                "the engine's listing answer; without --files every checkpoint's \"files\" is empty.");
        // -n feeds LogOptions::limit and is checked with whole_number(); left out, it keeps the
        // no-limit default.
        cmd->add_option("-n,--max-count", options->limit, "Show at most N checkpoints")
            ->type_name("N")
            ->check(whole_number());
        cmd->add_flag("--files", options->files, "List every checkpoint's files too");
        choose(cmd, chosen, [options](Context& ctx) { return run_log(ctx, *options); });
    }
    {
        auto options = std::make_shared<ShowOptions>();
        auto* cmd = add_command(app, "show", "Show a checkpoint and what changed in it since the one before",
                                "tarnwick show 20250301091542123456Z");
        cmd->add_option("id", options->id, "Checkpoint (id, prefix, latest~N, time)")->required()->type_name("ID");
        cmd->add_flag("-p,--patch", options->patch, "Also show the changed lines of every file");
        choose(cmd, chosen, [options](Context& ctx) { return run_show(ctx, *options); });
    }
    {
        auto options = std::make_shared<DiffOptions>();
        auto* cmd = add_command(
            app, "diff", "Show what changed between two checkpoints, or since one in the working tree",
            "tarnwick diff latest~1 latest -p -- src/",
            "FROM and TO take an id, a unique prefix of one, latest, latest~N, a time ago (30m, 2h, 3d),\n"
            "yesterday or a local date YYYY-MM-DD [HH:MM] (the newest checkpoint at or before it). Without TO,\n"
            "FROM is compared with the working tree. Paths after -- limit the diff to those files and folders.\n"
            "-p prints unified diffs (3 lines of context); binary files and files over 8 MiB are named only.");
        // Everything typed before -- goes into one list, and run_diff splits it into checkpoints
        // and misplaced paths itself.
        cmd->add_option("checkpoints", options->arguments, "FROM [TO], then -- and the paths to compare (default: all)")
            ->required()
            ->type_name("FROM [TO] [-- PATH...]");
        cmd->add_flag("-p,--patch", options->patch, "Show the changed lines of every file");
        cmd->add_flag("--stat", options->stat, "Show the number of changed lines per file");
        choose(cmd, chosen, [options](Context& ctx) { return run_diff(ctx, *options); });
    }
    {
        auto options = std::make_shared<CatOptions>();
        auto* cmd = add_command(
            app, "cat", "Print a file as a checkpoint holds it", "tarnwick cat latest~2 src/main.rs > main.rs.old",
            "Writes the file's exact bytes to standard output, checked against the hash the checkpoint\n"
            "recorded before the first byte and again as they stream; a damaged copy is an error\n"
            "(exit 1) that names it. The path is taken\n"
            "from the current folder (from the root with -C).");
        cmd->add_option("id", options->id, "Checkpoint (id, prefix, latest~N, time)")->required()->type_name("ID");
        cmd->add_option("path", options->path, "The file")->required()->type_name("PATH");
        choose(cmd, chosen, [options](Context& ctx) { return run_cat(ctx, *options); });
    }
}

}  // namespace tarnwick::cli
