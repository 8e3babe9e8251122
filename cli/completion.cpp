/*
 * Writes completion scripts for bash, zsh and fish from the parser's command tree, and ranks
 * near-miss command words for suggestions. Each generator walks the tree depth first into Nodes
 * and also gathers every option spelling that takes a value. The emitted script replays the words
 * typed so far to find the current command path. It skips options and the word after a value
 * option, and moves deeper only on known paths. It then offers that path's subcommands or options.
 * nearest scores names with an edit distance that counts a swap of neighbouring letters as one
 * edit.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cli/shell_quote.hpp"

namespace tarnwick::cli::completion {
namespace {

struct Word {
    std::string name, description;
};

// One command the scripts know: its words from the root ("db check"; "" for the root),
// the subcommands below it and its own options.
struct Node {
    std::string at;
    std::vector<Word> commands;
    std::vector<Word> options;
};

// Without a newline, npos takes the whole text.
std::string first_line_of(const std::string& text) { return text.substr(0, text.find('\n')); }

// A flag expects no items, so it takes no value.
bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

// "-C" and "--root" for an option registered as "-C,--root".
std::vector<std::string> spellings(const CLI::Option& option) {
    std::vector<std::string> out;
    for (const auto& s : option.get_snames()) out.push_back("-" + s);
    for (const auto& l : option.get_lnames()) out.push_back("--" + l);
    return out;
}

std::vector<const CLI::Option*> named_options(const CLI::App& at) {
    // Non-positional only, so arguments such as a command's "value" are never offered as options.
    return at.get_options([](const CLI::Option* o) { return o->nonpositional(); });
}

// Pre-order: a node is pushed before its children, so nodes.front() is the root. The scripts take
// the global options from it.
void walk(const CLI::App& at, const std::string& path, std::vector<Node>& nodes) {
    Node node{path, {}, {}};
    for (const auto* sub : commands_of(at))
        node.commands.push_back({sub->get_name(), first_line_of(sub->get_description())});
    for (const auto* option : named_options(at)) {
        for (auto& spelling : spellings(*option))
            node.options.push_back({spelling, first_line_of(option->get_description())});
    }
    nodes.push_back(std::move(node));
    for (const auto* sub : commands_of(at))
        walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), nodes);
}

// Every spelling of every option, anywhere, that takes a value: the word after it is that
// value, never a command.
std::vector<std::string> value_options(const CLI::App& app) {
    std::vector<std::string> out;
    std::function<void(const CLI::App&)> visit = [&](const CLI::App& at) {
        for (const auto* option : named_options(at)) {
            if (!takes_value(*option)) continue;
            for (auto& s : spellings(*option)) {
                // A spelling shared by several commands is listed once.
                if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
            }
        }
        for (const auto* sub : commands_of(at)) visit(*sub);
    };
    visit(app);
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += between;
        out += item;
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.name);
    return out;
}

// fish's single-quoted word: a backslash escapes only a quote or a backslash.
std::string fish_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The bash script builds $at from empty by appending " $word", so command paths are " db", then "
// db check".
std::string bash_script(const CLI::App& app) {
    const auto nodes = [&] {
        std::vector<Node> n;
        walk(app, "", n);
        return n;
    }();
    const auto values = value_options(app);
    std::vector<std::string> paths;
    for (const auto& node : nodes) {
        // Each path is wrapped as `" db check"` to match that leading space. Joined by |, they
        // form a case pattern that moves $at only along known commands, so a positional argument
        // never changes it.
        if (!node.at.empty()) paths.push_back("\" " + node.at + "\"");
    }
    // {1} lists the value options as a case pattern; the word after one is skipped and gets no
    // completion. {3} seeds the options with the root's, so global options are offered after any
    // command.
    std::string s = fmt::format(
        "# bash completion for {0} (written by `{0} completion bash`)\n"
        "_{0}() {{\n"
        "    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
        "    local at=\"\" word i skip=0\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        word=${{COMP_WORDS[i]}}\n"
        "        if ((skip)); then skip=0; continue; fi\n"
        "        case \"$word\" in\n"
        "            {1}) skip=1; continue ;;\n"
        "            -*) continue ;;\n"
        "        esac\n"
        "        case \"$at $word\" in\n"
        "            {2}) at=\"$at $word\" ;;\n"
        "        esac\n"
        "    done\n"
        "    case \"$prev\" in\n"
        "        {1}) COMPREPLY=(); return ;;\n"
        "    esac\n"
        "    local commands=\"\" options=\"{3}\"\n"
        "    case \"$at\" in\n",
        app.get_name(), joined(values, "|"), joined(paths, "|"), joined(names_of(nodes.front().options), " "));
    // The root's case line adds no options, since they were seeded already; every other path
    // appends its own. Doubled braces are fmt's escape for literal ones.
    for (const auto& node : nodes) {
        s += fmt::format("        \"{}\") commands=\"{}\"; options=\"$options {}\" ;;\n",
                         node.at.empty() ? "" : " " + node.at, joined(names_of(node.commands), " "),
                         node.at.empty() ? "" : joined(names_of(node.options), " "));
    }
    // `-o default` makes bash fall back to its default file completion when COMPREPLY is empty.
    s += fmt::format(
        "    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "    elif [[ -n $commands ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
        "    else\n"
        "        COMPREPLY=()  # a command's arguments: files, from the default completion\n"
        "    fi\n"
        "}}\n"
        "complete -o default -F _{0} {0}\n",
        app.get_name());
    return s;
}

std::string zsh_script(const CLI::App& app) {
    std::vector<Node> nodes;
    walk(app, "", nodes);
    const auto values = value_options(app);
    std::vector<std::string> paths;
    for (const auto& node : nodes) {
        if (!node.at.empty()) paths.push_back("\" " + node.at + "\"");
    }
    // Each entry is "name:description", quoted as one word, in the form _describe reads.
    const auto described = [](const std::vector<Word>& words) {
        std::vector<std::string> out;
        for (const auto& w : words) out.push_back(shell_quoted(w.name + ":" + w.description));
        return joined(out, " ");
    };
    // zsh's words array starts at 1 with the command name, so the loop starts at 2. After a value
    // option, files are offered.
    std::string s = fmt::format(
        "#compdef {0}\n"
        "# zsh completion for {0} (written by `{0} completion zsh`)\n"
        "_{0}() {{\n"
        "    local at=\"\" word i skip=0\n"
        "    for ((i = 2; i < CURRENT; i++)); do\n"
        "        word=${{words[i]}}\n"
        "        if ((skip)); then skip=0; continue; fi\n"
        "        case \"$word\" in\n"
        "            {1}) skip=1; continue ;;\n"
        "            -*) continue ;;\n"
        "        esac\n"
        "        case \"$at $word\" in\n"
        "            {2}) at=\"$at $word\" ;;\n"
        "        esac\n"
        "    done\n"
        "    case \"${{words[CURRENT-1]}}\" in\n"
        "        {1}) _files; return ;;\n"
        "    esac\n"
        "    local -a commands options\n"
        "    options=({3})\n"
        "    case \"$at\" in\n",
        app.get_name(), joined(values, "|"), joined(paths, "|"), described(nodes.front().options));
    for (const auto& node : nodes) {
        s += fmt::format("        \"{}\") commands=({})", node.at.empty() ? "" : " " + node.at,
                         described(node.commands));
        if (!node.at.empty()) s += fmt::format("; options+=({})", described(node.options));
        s += " ;;\n";
    }
    // When zsh autoloads the file as the completion function itself, it runs it; when the file is
    // sourced, it registers the function with compdef.
    s += fmt::format(
        "    esac\n"
        "    if [[ ${{words[CURRENT]}} == -* ]]; then\n"
        "        _describe -t options option options\n"
        "    elif (( ${{#commands}} )); then\n"
        "        _describe -t commands command commands\n"
        "    else\n"
        "        _files\n"
        "    fi\n"
        "}}\n"
        "if [[ $funcstack[1] == _{0} ]]; then _{0} \"$@\"; else compdef _{0} {0}; fi\n",
        app.get_name());
    return s;
}

std::string fish_script(const CLI::App& app) {
    std::vector<Node> nodes;
    walk(app, "", nodes);
    const auto values = value_options(app);
    const std::string name = app.get_name();
    std::vector<std::string> paths;
    for (const auto& node : nodes) {
        // In fish, $at starts at the program name rather than empty, so the paths are full words
        // such as 'tarnwick db'.
        if (!node.at.empty()) paths.push_back(fish_quoted(name + " " + node.at));
    }
    std::string s = fmt::format(
        "# fish completion for {0} (written by `{0} completion fish`)\n"
        "function __{0}_at --description 'The {0} command typed so far'\n"
        "    set -l at {0}\n"
        "    set -l skip 0\n"
        "    for word in (commandline -opc)[2..-1]\n"
        "        if test $skip = 1\n"
        "            set skip 0\n"
        "            continue\n"
        "        end\n"
        "        switch $word\n"
        "            case {1}\n"
        "                set skip 1\n"
        "                continue\n"
        "            case '-*'\n"
        "                continue\n"
        "        end\n"
        "        switch \"$at $word\"\n"
        "            case {2}\n"
        "                set at \"$at $word\"\n"
        "        end\n"
        "    end\n"
        "    echo $at\n"
        "end\n"
        "function __{0}_at_is\n"
        "    test (__{0}_at) = $argv[1]\n"
        "end\n",
        name, joined(values, " "), joined(paths, " "));
    // Each option gets one `complete` line with its short and long names, -r when it takes a
    // value, and its description's first line.
    const auto option_lines = [&](const CLI::App& at, const std::string& condition) {
        for (const auto* option : named_options(at)) {
            s += "complete -c " + name + condition;
            for (const auto& sn : option->get_snames()) s += " -s " + fish_quoted(sn);
            for (const auto& ln : option->get_lnames()) s += " -l " + fish_quoted(ln);
            if (takes_value(*option)) s += " -r";
            s += " -d " + fish_quoted(first_line_of(option->get_description())) + "\n";
        }
    };
    // The root's options carry no condition, so fish offers them after any command.
    option_lines(app, "");
    std::function<void(const CLI::App&, const std::string&)> visit = [&](const CLI::App& at, const std::string& path) {
        // The path is shell-quoted inside the test, and the whole condition is then quoted as one
        // fish word. The condition holds only when the typed path equals this command exactly.
        const std::string condition = " -n " + fish_quoted("__" + name + "_at_is " + shell_quoted(path));
        for (const auto* sub : commands_of(at)) {
            // -f stops fish from also offering files beside the subcommand names.
            s += "complete -c " + name + condition + " -f -a " + fish_quoted(sub->get_name()) + " -d " +
                 fish_quoted(first_line_of(sub->get_description())) + "\n";
        }
        // The root's options were already written without a condition.
        if (&at != &app) option_lines(at, condition);
        for (const auto* sub : commands_of(at)) visit(*sub, path + " " + sub->get_name());
    };
    visit(app, name);
    return s;
}

// Edits (a letter changed, added, removed, or two neighbours swapped) from a to b.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

const std::vector<std::string>& shells() {
    static const std::vector<std::string> names{"bash", "zsh", "fish"};
    return names;
}

// An unknown shell name gives nothing, and the caller decides the message.
std::optional<std::string> script(const CLI::App& app, std::string_view shell) {
    if (shell == "bash") return bash_script(app);
    if (shell == "zsh") return zsh_script(app);
    if (shell == "fish") return fish_script(app);
    return std::nullopt;
}

std::vector<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
    // Short words allow fewer edits, or every short name would be a candidate.
    const std::size_t allowed = word.size() <= 3 ? 1 : 2;
    std::vector<std::pair<std::size_t, std::string>> scored;
    for (const auto& name : names) {
        const std::size_t d = distance(word, name);
        // An exact match is never suggested to itself.
        if (d == 0) continue;
        if (d <= allowed) {
            scored.emplace_back(d, name);
        } else if (word.size() >= 2 && name.starts_with(word)) {
            scored.emplace_back(allowed + 1, name);
        }
    }
    if (scored.empty()) return {};
    // The sort is stable, so names with equal scores keep the order they were given in.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [d, name] : scored) {
        // Only names with the best score are returned: for "lgo", "log" at 1 edit shuts out any
        // name at 2.
        if (d == scored.front().first) out.push_back(name);
    }
    return out;
}

std::vector<const CLI::App*> commands_of(const CLI::App& at) {
    // Subcommands with empty names are dropped, since the parser uses those for option groups.
    return at.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

}  // namespace tarnwick::cli::completion
