// hook install|uninstall|run and config auto-backup|ai-enhancement: a checkpoint after
// every git commit, and the engine's two switches.
//
// The hook is a marked block of shell lines in the repository's post-commit hook (where
// git looks for hooks: core.hooksPath honoured), put right after the script's first line
// so that an `exit` further down in a hook already there cannot skip it. The block runs
// `tarnwick hook run post-commit` for this project and never fails: git has made the
// commit already, and a hook's failure would only alarm the user. Uninstalling removes the
// block alone, and the file too when install made it and nothing else is left in it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "checkpoint/create.hpp"
#include "checkpoint/last_match.hpp"
#include "checkpoint/retention.hpp"
#include "cli/commands.hpp"
#include "cli/git.hpp"
#include "cli/output.hpp"
#include "cli/shell_quote.hpp"
#include "ipc/handler.hpp"
#include "settings/settings.hpp"

namespace tarnwick::cli {
namespace {

// without_block matches the begin and end lines whole, so changing their text would leave blocks
// from earlier installs unrecognised.
constexpr std::string_view kBegin = "# >>> tarnwick post-commit checkpoint >>>";
constexpr std::string_view kEnd = "# <<< tarnwick post-commit checkpoint <<<";
// The shebang and this line together are the exact header run_uninstall compares against when
// deciding whether install made the file.
constexpr std::string_view kMadeLine = "# (this file was made by `tarnwick hook install`)";
constexpr std::string_view kShebang = "#!/bin/sh";

Result<fs::path> hook_path(const Context& ctx) {
    // Asking for the git dir first gives a clear message outside a repository, before the hooks
    // path is asked for.
    if (!git::line(ctx.root, {"rev-parse", "--git-dir"})) return fail("not a git repository: " + ctx.root_text());
    // --git-path follows core.hooksPath; a relative answer is relative to the folder asked.
    auto hooks = git::line(ctx.root, {"rev-parse", "--git-path", "hooks"});
    if (!hooks) return fail(hooks.error());
    fs::path dir(*hooks);
    if (dir.is_relative()) dir = ctx.root / dir;
    // An answer of ".git/hooks" under root /p gives /p/.git/hooks/post-commit. lexically_normal
    // drops segments such as "./" without touching the disk.
    return dir.lexically_normal() / "post-commit";
}

std::string self_path() {
    std::error_code ec;
    // Reads the running executable's path from the Linux /proc link. When the link cannot be read,
    // the bare name is written and the shell looks it up at hook time.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("tarnwick") : exe.native();
}

std::string block(const Context& ctx) {
    // Three newline-ended lines: begin marker, command, end marker. Both paths are shell-quoted so
    // spaces survive, and `|| true` keeps the line's status at 0.
    return fmt::format("{}\n{} -C {} hook run post-commit || true\n{}\n", kBegin, shell_quoted(self_path()),
                       shell_quoted(ctx.root.native()), kEnd);
}

// Splits on '\n' without keeping it. A trailing newline adds no empty last line: "a\nb\n" gives
// {a, b}, "a\n\nb" gives {a, "", b}, and "" gives nothing.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The text with the block (its lines from kBegin to kEnd) replaced by `replacement`;
// nothing when there is none.
std::optional<std::string> without_block(const std::string& text, const std::string& replacement = "") {
    const auto lines = lines_of(text);
    std::string out;
    bool inside = false, found = false;
    for (const auto& l : lines) {
        // Only the first begin line opens a block; a later begin line is kept as ordinary text.
        if (!inside && !found && l == kBegin) {
            inside = found = true;
            out += replacement;
            continue;
        }
        // Every line from the begin marker through the end marker is dropped. When no end marker
        // follows, everything after the begin marker is dropped.
        if (inside) {
            if (l == kEnd) inside = false;
            continue;
        }
        // Each kept line is written back with "\n", so the result ends in a newline even when the
        // input did not.
        out += l + "\n";
    }
    if (!found) return std::nullopt;
    return out;
}

// Accepts a shebang naming one of these shells, either as the path's last part ("#!/bin/sh") or
// after env ("#!/usr/bin/env bash"). The name must end the line or be followed by a space, so
// "#!/bin/sh -e" passes and "#!/usr/bin/fish" does not.
bool is_shell_script(const std::string& first_line) {
    if (!first_line.starts_with("#!")) return false;
    for (const char* shell : {"/sh", "/bash", "/dash", "/zsh", "/ksh", " sh", " bash", " dash", " zsh", " ksh"}) {
        const std::string s(shell);
        const auto at = first_line.find(s);
        if (at != std::string::npos && (at + s.size() == first_line.size() || first_line[at + s.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

int run_install(Context& ctx) {
    auto path = hook_path(ctx);
    if (!path) return failure(path.error());
    std::string text;
    // Used only when the file is created here; an existing hook keeps its own bits.
    mode_t mode = 0755;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
        auto read = base::read_file(*path);
        if (!read) return failure(base::failure_at("cannot read the hook", *path, read.error()));
        const auto lines = lines_of(*read);
        // The block is sh syntax, so other interpreters are refused rather than edited.
        if (lines.empty() || !is_shell_script(lines.front())) {
            return failure(
                "the post-commit hook " + path->native() +
                " is not a shell script; add the line `tarnwick hook run post-commit || true` to it yourself");
        }
        if ((st.st_mode & S_IXUSR) == 0) {
            return failure("the post-commit hook " + path->native() +
                           " is not executable, so git does not run it; make it executable or remove it, then run "
                           "this again");
        }
        // Keeps all permission bits of the existing hook, special bits included, for the rewrite.
        mode = st.st_mode & 07777;
        // A block already present is replaced in place with one carrying the current executable
        // and root, so installing twice never duplicates it.
        if (auto replaced = without_block(*read, block(ctx))) {
            text = std::move(*replaced);
        } else {
            // Right after the first line, so that an `exit` further down cannot skip it.
            text = lines.front() + "\n" + block(ctx);
            for (std::size_t i = 1; i < lines.size(); ++i) text += lines[i] + "\n";
        }
    } else if (errno == ENOENT) {
        std::error_code ec;
        // A hooks folder named by core.hooksPath may not exist yet.
        fs::create_directories(path->parent_path(), ec);
        if (ec) return failure(base::os_failure("cannot create the hooks folder", path->parent_path(), ec.value()));
        // The header written here is the one run_uninstall recognises to delete the file.
        text = std::string(kShebang) + "\n" + std::string(kMadeLine) + "\n" + block(ctx);
    } else {
        return failure(base::os_failure("cannot read the hook", *path));
    }
    if (auto written = base::write_file_replace(*path, text, mode); !written) {
        return failure(base::failure_at("cannot write the hook", *path, written.error()));
    }
    ::chmod(path->c_str(), mode);
    // The switch is what the hook asks each time; turned on here, since a hook installed
    // with it off would do nothing.
    auto on = settings::set_auto_backup(ctx.root, true);
    if (!on) return failure(on.error());
    if (!ctx.quiet) {
        fmt::print("Installed in {}: a checkpoint after every commit (tarnwick config auto-backup off pauses it).\n",
                   path->native());
    }
    return kExitOk;
}

int run_uninstall(Context& ctx) {
    auto path = hook_path(ctx);
    if (!path) return failure(path.error());
    auto read = base::read_file(*path);
    // A file that cannot be read, a missing one included, counts as having no tarnwick hook, and
    // uninstall then succeeds.
    std::optional<std::string> rest = read ? without_block(*read) : std::nullopt;
    if (!rest) {
        if (!ctx.quiet) fmt::print("No tarnwick hook in {}.\n", path->native());
        return kExitOk;
    }
    // The remainder is exactly install's own header only when install made the file and nothing
    // else was added, and only then is the file deleted.
    if (*rest == std::string(kShebang) + "\n" + std::string(kMadeLine) + "\n") {
        if (::unlink(path->c_str()) != 0) return failure(base::os_failure("cannot remove the hook", *path));
    } else {
        struct stat st {};
        // Falls back to 0755 when stat fails.
        const mode_t mode = ::stat(path->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
        if (auto written = base::write_file_replace(*path, *rest, mode); !written) {
            return failure(base::failure_at("cannot write the hook", *path, written.error()));
        }
        ::chmod(path->c_str(), mode);
    }
    if (!ctx.quiet) fmt::print("Removed the tarnwick hook from {}.\n", path->native());
    return kExitOk;
}

// What the hook runs after each commit. Whatever happens, the exit status is 0 and a
// failure is one line on standard error: the commit stands.
int run_post_commit(Context& ctx) {
    auto on = settings::auto_backup_status(ctx.root);
    if (!on) {
        std::fprintf(stderr, "tarnwick: no checkpoint after this commit: %s\n", on.error().c_str());
        return kExitOk;
    }
    // With the switch off, the hook exits silently with 0.
    if (!*on) return kExitOk;
    auto sha = git::line(ctx.root, {"rev-parse", "HEAD"});
    // %B is the full message and %s only its subject line. The subject goes into the checkpoint's
    // title and the full message into its metadata.
    auto message = git::run(ctx.root, {"log", "-1", "--format=%B", "HEAD"});
    auto subject = git::line(ctx.root, {"log", "-1", "--format=%s", "HEAD"});
    if (!sha || !message || !subject) {
        std::fprintf(stderr, "tarnwick: no checkpoint after this commit: the new commit could not be read\n");
        return kExitOk;
    }
    // As written, without the line ends git puts after it.
    while (message->ends_with("\n")) message->pop_back();
    checkpoint::create::CheckpointCreateMetadata metadata;
    metadata.trigger = "post_commit";
    metadata.git_commit_sha = *sha;
    metadata.git_commit_message = *message;
    // A commit with subject "Fix parser" gives the title "tarnwick: checkpoint - Fix parser".
    auto created = checkpoint::create::create_with_metadata(ctx.root, "tarnwick: checkpoint - " + *subject, metadata);
    if (!created) {
        std::fprintf(stderr, "tarnwick: no checkpoint after this commit: %s\n", created.error().c_str());
        return kExitOk;
    }
    // Warnings are printed one per line, and the checkpoint still counts.
    for (const auto& warning : created->warnings) std::fprintf(stderr, "tarnwick: warning: %s\n", warning.c_str());
    namespace last_match = checkpoint::last_match;
    // A new checkpoint is recorded as created and retention is applied. An unchanged tree records
    // its base checkpoint as unchanged. Both results are discarded, so the hook still exits with
    // 0.
    if (created->created) {
        (void)last_match::record(ctx.root, created->created->checkpoint_id, last_match::Event::created);
        (void)checkpoint::retention::apply(ctx.root);
    } else if (created->base_id) {
        (void)last_match::record(ctx.root, *created->base_id, last_match::Event::unchanged);
    }
    return kExitOk;
}

// ---- config ---------------------------------------------------------------------------------

struct Switch {
    // Empty means the value was left out and the switch is only printed.
    std::string value;  // "", "on" or "off"
};

// Sends one of four engine requests: status or set, for auto-backup (true) or AI enhancement
// (false).
int run_switch(Context& ctx, const Switch& chosen, bool auto_backup) {
    const std::string root = ctx.root.native();
    ipc::EngineResponse response;
    if (chosen.value.empty()) {
        response = auto_backup ? ipc::handle(ipc::AutoBackupStatus{root}) : ipc::handle(ipc::AiEnhancementStatus{root});
    } else {
        // IsMember allows only "on" and "off" here, so anything but "on" means off.
        const bool enabled = chosen.value == "on";
        response = auto_backup ? ipc::handle(ipc::AutoBackupSet{root, enabled})
                               : ipc::handle(ipc::AiEnhancementSet{root, enabled});
    }
    // In JSON mode, or on an engine error, the response is printed as it stands, with its status.
    if (ctx.json || error_of(response) != nullptr) return print_engine_response(response);
    const auto* setting = std::get_if<ipc::SettingResponse>(&response);
    // A response that is not a SettingResponse prints "off".
    const bool enabled = setting != nullptr && setting->enabled;
    fmt::print("{}\n", enabled ? "on" : "off");
    return kExitOk;
}

}  // namespace

void add_commit_commands(CLI::App& app, Chosen& chosen) {
    auto* hook =
        add_command(app, "hook", "A checkpoint after every git commit (the post-commit hook)", "tarnwick hook install");
    hook->require_subcommand(1);
    choose(add_command(*hook, "install", "Add the checkpoint to the repository's post-commit hook",
                       "tarnwick hook install",
                       "A hook already there is kept; core.hooksPath is honoured. Turns auto-backup on. Each\n"
                       "checkpoint has trigger post_commit, the message `tarnwick: checkpoint - <subject>`\n"
                       "and the commit's id and message."),
           chosen, run_install);
    choose(add_command(*hook, "uninstall", "Remove what `hook install` added, and nothing else",
                       "tarnwick hook uninstall"),
           chosen, run_uninstall);
    auto* run = add_command(*hook, "run", "What the hook runs after a commit", "tarnwick hook run post-commit");
    // Static because the option binds to it by reference past this function's return.
    // run_post_commit never reads it; the check only limits the word to post-commit.
    static std::string hook_name;
    run->add_option("name", hook_name, "post-commit")->required()->check(CLI::IsMember({"post-commit"}));
    // An empty group keeps the command out of the help listing.
    run->group("");  // for the hook, not for people
    choose(run, chosen, run_post_commit);

    auto* config =
        add_command(app, "config", "Read or set the engine's two switches", "tarnwick config auto-backup off");
    config->require_subcommand(1);
    // Statics for the same reason. The lambdas capture nothing and reach them directly.
    static Switch auto_backup, ai;
    auto* backup_cmd = add_command(*config, "auto-backup", "A checkpoint after each commit while on (default on)",
                                   "tarnwick config auto-backup off");
    backup_cmd->add_option("value", auto_backup.value, "on or off; without it, print the switch")
        ->check(CLI::IsMember({"on", "off"}));
    choose(backup_cmd, chosen, [](Context& ctx) { return run_switch(ctx, auto_backup, true); });
    auto* ai_cmd = add_command(*config, "ai-enhancement", "The front end's AI enhancement (default off)",
                               "tarnwick config ai-enhancement on");
    ai_cmd->add_option("value", ai.value, "on or off; without it, print the switch")
        ->check(CLI::IsMember({"on", "off"}));
    choose(ai_cmd, chosen, [](Context& ctx) { return run_switch(ctx, ai, false); });
}

}  // namespace tarnwick::cli
