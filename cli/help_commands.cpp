// help and completion: the help of any command by name, every help at once (what the man
// page is made from), and shell completion scripts written from the registered commands.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/completion.hpp"
#include "cli/output.hpp"

namespace tarnwick::cli {
namespace {

const CLI::App& root_of(const CLI::App& at) {
    const CLI::App* root = &at;
    while (root->get_parent() != nullptr) root = root->get_parent();
    return *root;
}

// "tarnwick db check" for the command `check` of `db`.
std::string path_of(const CLI::App& at) {
    std::string path = at.get_name();
    for (const CLI::App* up = at.get_parent(); up != nullptr; up = up->get_parent()) path = up->get_name() + " " + path;
    return path;
}

// The help `tarnwick ... --help` prints, without a parse having to reach the command.
std::string help_of(const CLI::App& at) {
    return at.get_formatter()->make_help(&at, path_of(at), CLI::AppFormatMode::Normal);
}

void print_all_help(const CLI::App& at) {
    for (const auto* sub : completion::commands_of(at)) {
        fmt::print("\n{}:\n{}", path_of(*sub), help_of(*sub));
        print_all_help(*sub);
    }
}

// One line of text as roff shows it unchanged: backslashes escaped, and a leading dot or
// quote kept from reading as a request.
std::string roff_line(std::string_view line) {
    std::string out = line.starts_with('.') || line.starts_with('\'') ? "\\&" : "";
    for (const char c : line) {
        if (c == '\\') {
            out += "\\e";
        } else {
            out += c;
        }
    }
    return out;
}

// A section of the man page per command, its help shown as on a terminal; help2man adds
// it to the page it makes from the main help (its --include file).
void print_man_sections(const CLI::App& app) {
    fmt::print("[COMMANDS IN DETAIL]\n");
    std::function<void(const CLI::App&)> visit = [&](const CLI::App& at) {
        for (const auto* sub : completion::commands_of(at)) {
            fmt::print(".SS \"{}\"\n.nf\n", path_of(*sub));
            const std::string text = help_of(*sub);
            for (std::size_t start = 0; start < text.size();) {
                auto end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                fmt::print("{}\n", roff_line(std::string_view(text).substr(start, end - start)));
                start = end + 1;
            }
            fmt::print(".fi\n");
            visit(*sub);
        }
    };
    visit(app);
}

struct HelpOptions {
    std::vector<std::string> words;
    bool all = false;
    bool man = false;
};

int run_help(const CLI::App& help, const HelpOptions& options) {
    const CLI::App& app = root_of(help);
    if (options.man) {
        print_man_sections(app);
        return kExitOk;
    }
    const CLI::App* at = &app;
    for (const auto& word : options.words) {
        const CLI::App* next = nullptr;
        for (const auto* sub : completion::commands_of(*at)) {
            if (sub->get_name() == word) next = sub;
        }
        if (next == nullptr) {
            const std::string where = at == &app ? "" : at->get_name() + " ";
            return usage_error("unknown " + where + "command: " + word + did_you_mean(*at, word));
        }
        at = next;
    }
    std::fputs(help_of(*at).c_str(), stdout);
    if (options.all) print_all_help(*at);
    return kExitOk;
}

struct CompletionOptions {
    std::string shell;
};

int run_completion(const CLI::App& command, const CompletionOptions& options) {
    auto text = completion::script(root_of(command), options.shell);
    if (!text) return usage_error("no completion for the shell \"" + options.shell + "\" (bash, zsh or fish)");
    std::fputs(text->c_str(), stdout);
    return kExitOk;
}

}  // namespace

std::string did_you_mean(const CLI::App& at, const std::string& word) {
    std::vector<std::string> names;
    for (const auto* sub : completion::commands_of(at)) names.push_back(sub->get_name());
    const auto near = completion::nearest(word, names);
    if (near.empty()) return "";
    std::string text = "; did you mean ";
    for (std::size_t i = 0; i < near.size(); ++i) {
        if (i > 0) text += i + 1 == near.size() ? " or " : ", ";
        text += "\"" + near[i] + "\"";
    }
    return text + "?";
}

void add_help_commands(CLI::App& app, Chosen& chosen) {
    {
        auto options = std::make_shared<HelpOptions>();
        auto* cmd = add_command(app, "help", "Describe tarnwick or one of its commands", "tarnwick help db check");
        cmd->add_option("command", options->words,
                        "The command, with the group it belongs to (default: all of tarnwick)")
            ->type_name("COMMAND");
        cmd->add_flag("--all", options->all, "Also describe every command below it");
        cmd->add_flag("--man-sections", options->man, "Every command's help as sections of a man page (for help2man)");
        choose(
            cmd, chosen, [cmd, options](Context&) { return run_help(*cmd, *options); }, false);
    }
    {
        auto options = std::make_shared<CompletionOptions>();
        auto* cmd = add_command(
            app, "completion", "Print a shell completion script (bash, zsh or fish)",
            "source <(tarnwick completion bash)",
            "Put the script where the shell looks for completions, or load it from the shell's start-up file:\n"
            "  bash: ~/.local/share/bash-completion/completions/tarnwick, or `source <(tarnwick completion bash)`\n"
            "  zsh:  a file named _tarnwick in a folder of $fpath\n"
            "  fish: ~/.config/fish/completions/tarnwick.fish\n"
            "`cmake --install` puts all three in place.");
        cmd->add_option("shell", options->shell, "bash, zsh or fish")->required()->type_name("SHELL");
        choose(
            cmd, chosen, [cmd, options](Context&) { return run_completion(*cmd, *options); }, false);
    }
}

}  // namespace tarnwick::cli
