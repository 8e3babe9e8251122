/*
 * Builds tarnwick's command-line parser, registers the global options and every command group,
 * parses, and then runs the one command the parse recorded. Parsing and running are two separate
 * steps. A subcommand's callback only stores its runner in Chosen, so global options written after
 * the command are already set when make_context builds the context. Before parsing,
 * take_separated_arguments shortens the count for diff, keeping the paths after `--` in a static
 * list that arguments_after_separator returns later. Help, version, parse errors, a missing
 * command and exceptions from the runner each become an exit status and at most one error line.
 */
#include "cli/app.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "ipc/daemon_envelope.hpp"

namespace tarnwick::cli {

// The footer puts the details, when given, a blank line above the example: details "X" and example
// "tarnwick log" give "X\n\nExample:\n  tarnwick log".
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& description,
                      const std::string& example, const std::string& details) {
    auto* command = parent.add_subcommand(name, description);
    command->group("Commands");
    command->footer((details.empty() ? "" : details + "\n\n") + "Example:\n  " + example);
    return command;
}

const CLI::Validator& whole_number() {
    // A function-local static, built on first use and shared by every option that checks it. An
    // empty returned string means the text passed.
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            // The unsigned parse must consume the whole text: "12x" stops at the x and fails,
            // "18446744073709551616" fails as out of range, and "+5" and "" fail as well.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool whole =
                !text.empty() && text.front() != '-' && error == std::errc() && end == text.data() + text.size();
            return whole ? std::string() : "\"" + text + "\" is not a whole number from 0 to 18446744073709551615";
        },
        "");  // no description: the option's own type name (N) says it
    return validator;
}

namespace {
std::vector<std::string>& separated_arguments() {
    // A function-local static, so take_separated_arguments and arguments_after_separator share one
    // list.
    static std::vector<std::string> arguments;
    return arguments;
}

// The command word: the first argument that is neither an option nor the folder of -C.
std::string_view command_word(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        // -C and --root consume the next word, so a folder named "diff" is never taken as the
        // command.
        if (arg == "-C" || arg == "--root") {
            ++i;
            continue;
        }
        // Nothing after `--` is a command word.
        if (arg == "--") return {};
        if (!arg.starts_with('-')) return arg;
    }
    return {};
}
}  // namespace

int take_separated_arguments(int argc, char** argv) {
    // Cleared first, so paths from an earlier call never linger.
    separated_arguments().clear();
    // Only diff gives `--` a meaning of its own: the paths after it. The parser would
    // treat them as more of its positional arguments and refuse them.
    if (command_word(argc, argv) != "diff") return argc;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--") {
            // For `tarnwick diff a -- x y`, argc is 6 and i is 3: the list becomes {x, y}, and the
            // parser sees only the first three words, never the `--`.
            separated_arguments().assign(argv + i + 1, argv + argc);
            return i;
        }
    }
    return argc;
}

const std::vector<std::string>& arguments_after_separator() { return separated_arguments(); }

void choose(CLI::App* command, Chosen& chosen, std::function<int(Context&)> run, bool needs_root) {
    // The callback fires when the parser reaches this command, and chosen is held by reference, so
    // it must outlive the parse. In run it is a local that does.
    command->callback([&chosen, run = std::move(run), needs_root] {
        chosen.run = run;
        chosen.needs_root = needs_root;
    });
}

namespace {

// The deepest command the parse reached.
const CLI::App* reached(const CLI::App& app) {
    const CLI::App* at = &app;
    for (;;) {
        // The descent follows the first parsed subcommand at each level until a level has none.
        const auto subs = at->get_subcommands();
        if (subs.empty()) return at;
        at = subs.front();
    }
}

// A missing command usually means a misspelt one, which the parser only lists among the
// arguments it left over.
std::string missing_command_text(const CLI::App& app, const CLI::RequiredError& e) {
    const CLI::App* at = reached(app);
    // When the reached command needs no subcommand, the error concerns something else, such as a
    // required option, so the parser's own text is kept.
    if (at->get_require_subcommand_min() == 0) return e.what();
    const std::string where = at == &app ? "" : at->get_name() + " ";
    // Arguments nobody took fall through to the parent commands.
    for (const CLI::App* level = at; level != nullptr; level = level->get_parent()) {
        for (const auto& left : level->remaining()) {
            // The first leftover word that is not an option is treated as the misspelt command.
            // `tarnwick hook instal` gives "unknown hook command: instal" plus any suggestion.
            if (!left.empty() && left.front() != '-')
                return "unknown " + where + "command: " + left + did_you_mean(*at, left);
        }
    }
    // With no leftover word, `tarnwick hook` gives "a hook command is required (see tarnwick hook
    // --help)".
    return "a " + where + "command is required (see " +
           (at == &app ? std::string("tarnwick") : "tarnwick " + at->get_name()) + " --help)";
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app("Checkpoints of a project: take them, look at them, restore from them.", "tarnwick");
    app.footer(
        "Examples:\n"
        "  tarnwick checkpoint -m \"before the refactoring\"\n"
        "  tarnwick log -n 5\n"
        "  tarnwick restore 20250301091542123456Z src/main.rs\n"
        "Run 'tarnwick help COMMAND' for the options of a command.");
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->column_width(24);
    GlobalOptions globals;
    app.add_option("-C,--root", globals.root,
                   "Project root (default: the nearest folder upward holding .tarnwick/, else the current folder)")
        ->type_name("DIR");
    app.add_flag("--json", globals.json, "Print exactly the engine's JSON answer instead of text");
    app.add_flag("--no-color", globals.no_color, "No colours (also when NO_COLOR is set)");
    app.add_flag("-q,--quiet", globals.quiet, "No progress bar and only the essential output");
    app.set_version_flag("--version", "tarnwick " + std::string(ipc::engine_version_text),
                         "Print the version and exit");
    // A value of 1 sets both the minimum and the maximum, so exactly one top-level command is
    // accepted.
    app.require_subcommand(1);
    // Global options may also follow the command and its arguments.
    app.fallthrough();

    Chosen chosen;
    add_history_commands(app, chosen);
    add_restore_commands(app, chosen);
    add_retention_commands(app, chosen);
    add_upkeep_commands(app, chosen);
    add_secret_commands(app, chosen);
    add_ignore_commands(app, chosen);
    add_daemon_commands(app, chosen);
    add_watch_commands(app, chosen);
    add_commit_commands(app, chosen);
    add_mirror_commands(app, chosen);
    add_help_commands(app, chosen);

    try {
        // The parser receives the count shortened by take_separated_arguments, so a diff `--` and
        // the paths after it never reach it.
        app.parse(take_separated_arguments(argc, argv), argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        print_error(missing_command_text(app, e));
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        print_error(e.what());
        return kExitUsage;
    }
    // The parse can succeed without any callback having recorded a runner, and this is the guard
    // for that case.
    if (!chosen.run) {
        print_error("no command given");
        return kExitUsage;
    }
    // The context is built only now, after every global option has been parsed, wherever it stood
    // on the line.
    auto ctx = make_context(globals, chosen.needs_root);
    if (!ctx) {
        print_error(ctx.error());
        return kExitUsage;
    }
    try {
        // The runner's own return value is the process exit status.
        return chosen.run(*ctx);
    } catch (const std::system_error& e) {
        // A reader that went away (`tarnwick log | head`) needs no message.
        if (e.code().value() != EPIPE) print_error(e.what());
        return kExitFailure;
    } catch (const std::exception& e) {
        print_error(e.what());
        return kExitFailure;
    }
}

}  // namespace tarnwick::cli
