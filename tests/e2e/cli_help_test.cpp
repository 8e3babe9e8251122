// `tarnwick` for a person finding their way: "did you mean" on a mistyped command,
// `help [COMMAND]`, completion scripts that work in the real shells, and an install that
// puts the executables, the man page and the completions in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

// /usr/bin is tried before /bin. A missing program records a non-fatal failure and returns
// /bin/false, so the later run fails instead of stopping the test.
std::string shell_path(const std::string& name) {
    for (const auto* dir : {"/usr/bin/", "/bin/"}) {
        if (fs::exists(dir + name)) return dir + name;
    }
    ADD_FAILURE() << name << " is not installed (scripts/setup.sh installs it)";
    return "/bin/false";
}

// Splitting on any whitespace and sorting makes the comparison ignore the shell's order of
// candidates. Empty text gives an empty vector.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::sort(words.begin(), words.end());
    return words;
}

// The first word of every line (fish prints "word<TAB>description").
std::vector<std::string> first_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
        // Empty lines are skipped. A line without a tab is kept whole, since find returns npos and
        // substr then takes everything.
        if (!line.empty()) words.push_back(line.substr(0, line.find('\t')));
    }
    std::sort(words.begin(), words.end());
    return words;
}

// Each mistyped input exits with 2, prints exactly its line on standard error and prints nothing
// on standard output. A word with no near command, like frobnicate, gets no suggestion.
TEST(CliHelp, AMistypedCommandNamesTheNearestOnes) {
    TempDir dir;
    // The cases cover top-level commands, a global option before them, db commands, and the same
    // mistakes asked through help.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"chekpoint", "-m", "x"}, "error: unknown command: chekpoint; did you mean \"checkpoint\"?\n"},
        {{"--json", "stauts"}, "error: unknown command: stauts; did you mean \"status\"?\n"},
        {{"db", "chek"}, "error: unknown db command: chek; did you mean \"check\"?\n"},
        {{"frobnicate"}, "error: unknown command: frobnicate\n"},
        {{"help", "restor"}, "error: unknown command: restor; did you mean \"restore\"?\n"},
        {{"help", "db", "vacum"}, "error: unknown db command: vacum; did you mean \"vacuum\"?\n"},
        // Two as near: help words them as the mistyped command does.
        {{"stat"}, "error: unknown command: stat; did you mean \"cat\" or \"status\"?\n"},
        {{"help", "stat"}, "error: unknown command: stat; did you mean \"cat\" or \"status\"?\n"},
        {{"help", "hlep"}, "error: unknown command: hlep; did you mean \"help\"?\n"},
    };
    for (const auto& [args, said] : cases) {
        const auto run = run_cli(args, dir.path());
        EXPECT_EQ(run.exit_code, 2) << args[0];
        EXPECT_EQ(run.err, said);
        EXPECT_EQ(run.out, "");
    }
    // No case creates a metadata folder.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));
}

// `help X` must print the very text of `X --help`, for the top level, a nested command and a group
// such as retention.
TEST(CliHelp, HelpCommandPrintsWhatHelpOptionPrints) {
    TempDir dir;
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"help"}, {"--help"}},
        {{"help", "restore"}, {"restore", "--help"}},
        {{"help", "db", "check"}, {"db", "check", "--help"}},
        {{"help", "retention"}, {"retention", "--help"}},
    };
    for (const auto& [asked, option] : cases) {
        const auto help = run_cli(asked, dir.path());
        EXPECT_EQ(help.exit_code, 0) << help.err;
        // The last word asked labels a mismatch.
        EXPECT_EQ(help.out, run_cli(option, dir.path()).out) << asked.back();
    }
    // The top-level help lists completion with its description at this exact column.
    EXPECT_NE(run_cli({"help"}, dir.path()).out.find("  completion            Print a shell completion script"),
              std::string::npos);

    // --all adds every command below, each under its full name.
    const auto all = run_cli({"help", "--all"}, dir.path());
    EXPECT_EQ(all.exit_code, 0) << all.err;
    // Each command appears under a heading "tarnwick <full name>:" set off by a newline. The
    // install test counts man page sections from these headings.
    for (const auto* heading : {"\ntarnwick checkpoint:\n", "\ntarnwick db check:\n", "\ntarnwick retention set:\n",
                                "\ntarnwick completion:\n"}) {
        EXPECT_NE(all.out.find(heading), std::string::npos) << heading;
    }
}

// Each script, loaded into its own shell, completes the commands below a group, skips the
// value of an option and offers a command's options; the answers are what tarnwick registers.
TEST(CliHelp, CompletionScriptsCompleteInTheirShells) {
    // The scripts are written into the folder each shell later runs in, so they can be sourced by
    // a relative name.
    TempDir dir;
    for (const auto* shell : {"bash", "zsh", "fish"}) {
        const auto run = run_cli({"completion", shell}, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.err;
        write_file(dir / (std::string("script.") + shell), run.out);
    }
    // db holds the four db commands, and re holds the top-level commands that begin with "re".
    const std::vector<std::string> db{"check", "graph", "info", "vacuum"};
    const std::vector<std::string> re{"recover", "restore", "retention"};

    // bash: the function the script registers, called as the shell would call it.
    const auto bash = [&](const std::string& line, int cword) {
        // COMP_WORDS and COMP_CWORD are set as bash sets them before calling _tarnwick, and
        // COMPREPLY is printed space-separated. The index is 0-based, so 2 is the third word.
        return run_executable(shell_path("bash"), "",
                              {"-c", "source script.bash; COMP_WORDS=(" + line + "); COMP_CWORD=" +
                                         std::to_string(cword) + "; _tarnwick; echo \"${COMPREPLY[*]}\""},
                              {}, dir.path());
    };
    EXPECT_EQ(words_of(bash("tarnwick db ''", 2).out), db);
    // db is the value of -C at index 2, so the word at index 3 is completed as a top-level
    // command.
    EXPECT_EQ(words_of(bash("tarnwick -C db re", 3).out), re);                               // "db" is the value of -C
    // After a restore id the function offers nothing itself, which leaves file completion to
    // bash's defaults.
    EXPECT_EQ(words_of(bash("tarnwick restore ID ''", 3).out), std::vector<std::string>{});  // files, by default
    // The offered options include global ones such as --json and --root as well as restore's own.
    const auto bash_options = words_of(bash("tarnwick restore --", 2).out);
    for (const auto* o : {"--yes", "--dry-run", "--verbose", "--json", "--root"}) {
        EXPECT_NE(std::find(bash_options.begin(), bash_options.end(), o), bash_options.end()) << o;
    }

    // zsh: the completion system's functions stood in for by ones that print what they get.
    const auto zsh = [&](const std::string& line, int current) {
        // -f skips startup files, and compdef becomes a no-op. _describe prints each candidate
        // whose name starts with the current word, and _files prints FILES, so the output shows
        // which branch the script took. CURRENT is 1-based, so it is one above bash's index for
        // the same word.
        return run_executable(shell_path("zsh"), "",
                              {"-f", "-c",
                               "compdef() { :; }; source ./script.zsh; "
                               "_describe() { for x in \"${(@P)4}\"; do [[ ${x%%:*} == ${words[CURRENT]}* ]] && print "
                               "-r -- \"${x%%:*}\"; done; }; "
                               "_files() { print FILES; }; words=(" +
                                   line + "); CURRENT=" + std::to_string(current) + "; _tarnwick"},
                              {}, dir.path());
    };
    EXPECT_EQ(words_of(zsh("tarnwick db ''", 3).out), db);
    EXPECT_EQ(words_of(zsh("tarnwick --root db re", 4).out), re);
    // The value of -C is completed as a file.
    EXPECT_EQ(zsh("tarnwick -C ''", 3).out, "FILES\n");
    EXPECT_EQ(zsh("tarnwick restore ID ''", 4).out, "FILES\n");

    // fish answers completion queries itself.
    const auto fish = [&](const std::string& line) {
        // --no-config loads no user setup, and `complete -C` prints fish's own completions for the
        // given line.
        return run_executable(shell_path("fish"), "",
                              {"--no-config", "-c", "source script.fish; complete -C '" + line + "'"}, {}, dir.path());
    };
    // The trailing space starts a new, empty word.
    EXPECT_EQ(first_words(fish("tarnwick db ").out), db);
    EXPECT_EQ(first_words(fish("tarnwick -C db re").out), re);
    const auto fish_options = first_words(fish("tarnwick restore --").out);
    for (const auto* o : {"--yes", "--dry-run", "--verbose", "--json", "--root"}) {
        EXPECT_NE(std::find(fish_options.begin(), fish_options.end(), o), fish_options.end()) << o;
    }

    // An unsupported shell is a usage error with status 2.
    const auto unknown = run_cli({"completion", "tcsh"}, dir.path());
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err, "error: no completion for the shell \"tcsh\" (bash, zsh or fish)\n");
}

TEST(CliHelp, InstallPutsTheExecutablesManPageAndCompletionsInPlace) {
    TempDir dir;
    // This installs the build tree into the temporary folder as prefix.
    const auto install =
        run_executable(shell_path("cmake"), "", {"--install", TARNWICK_BINARY_DIR, "--prefix", dir.path().string()});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    for (const auto* file : {"bin/tarnwick", "bin/tarnwick_engine", "share/man/man1/tarnwick.1",
                             "share/bash-completion/completions/tarnwick", "share/zsh/site-functions/_tarnwick",
                             "share/fish/vendor_completions.d/tarnwick.fish"}) {
        // Two executables, the man page and one completion file for each of the three shells must
        // all be regular files.
        EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
    }
    // The installed executable runs and prints a line that starts with its name.
    const auto version = run_executable((dir / "bin/tarnwick").string(), "", {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("tarnwick ", 0), 0u) << version.out;

    // The man page is the help: the main text and a section for every command.
    const std::string page = read_file(dir / "share/man/man1/tarnwick.1");
    // On failure only the page's first 300 characters are shown.
    EXPECT_NE(page.find(".TH TARNWICK \"1\""), std::string::npos) << page.substr(0, 300);
    // The headings of help --all give the commands, and each must have a .SS section in the page.
    const auto all = run_cli({"help", "--all"}, dir.path()).out;
    std::size_t sections = 0;
    // The text from each "\ntarnwick " to the next ":\n" is the command. For example, "\ntarnwick
    // db check:\n" gives "tarnwick db check".
    for (std::size_t at = all.find("\ntarnwick "); at != std::string::npos; at = all.find("\ntarnwick ", at + 1)) {
        const auto end = all.find(":\n", at);
        if (end == std::string::npos) break;
        const std::string command = all.substr(at + 1, end - at - 1);
        EXPECT_NE(page.find(".SS \"" + command + "\""), std::string::npos) << command;
        ++sections;
    }
    // Requiring at least twenty sections fails a page, or a help text, with too few commands.
    EXPECT_GE(sections, 20u);
    // The installed bash completion is exactly what `completion bash` prints.
    EXPECT_EQ(read_file(dir / "share/bash-completion/completions/tarnwick"),
              run_cli({"completion", "bash"}, dir.path()).out);
}

}  // namespace
}  // namespace tarnwick::test
