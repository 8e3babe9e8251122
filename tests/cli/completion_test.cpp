// The completion scripts are written from whatever the application registers, and the
// nearest names offered for a mistyped command.
#include "cli/completion.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli::completion {
namespace {

TEST(CliCompletion, NearestNamesForAMistypedWord) {
    const std::vector<std::string> names{"checkpoint", "log", "show", "status", "restore", "retention", "db", "diff"};
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"chekpoint", {"checkpoint"}},  // a letter missing
        {"stauts", {"status"}},         // two letters swapped
        {"restor", {"restore"}},
        {"lgo", {"log"}},
        {"dif", {"diff"}},
        {"ret", {"retention"}},            // the start of one name
        {"re", {"restore", "retention"}},  // as near as each other, in registered order
        {"x", {}},
        {"compile", {}},
        {"log", {}},  // the name itself is no suggestion
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(nearest(word, names), expected) << word;
}

// A toy application: its scripts name what it registers, including a command added last
// and the value of an option, which is never taken for a command.
TEST(CliCompletion, ScriptsNameEveryRegisteredCommandAndOption) {
    CLI::App app("toy", "toy");
    app.add_option("-C,--root", "root dir");
    bool json = false, dry_run = false;
    app.add_flag("--json", json, "json");
    auto* group = app.add_subcommand("db", "the catalogue");
    group->add_subcommand("check", "check it");
    auto* later = app.add_subcommand("mirror", "added by another change");
    later->add_option("--to", "where to");
    later->add_flag("--dry-run", dry_run, "only show");

    for (const auto& shell : shells()) {
        const auto text = script(app, shell);
        ASSERT_TRUE(text.has_value()) << shell;
        for (const auto* word : {"db", "check", "mirror", "dry-run", "root", "json"}) {
            EXPECT_NE(text->find(word), std::string::npos) << shell << ": " << word << "\n" << *text;
        }
    }
    EXPECT_NE(script(app, "bash")->find("-C|--root|--to) skip=1"), std::string::npos);
    EXPECT_NE(script(app, "bash")->find("\" mirror\") commands=\"\"; options=\"$options -h --help --to --dry-run\""),
              std::string::npos)
        << *script(app, "bash");
    EXPECT_NE(script(app, "fish")->find("complete -c toy -n '__toy_at_is \\'toy mirror\\'' -l 'to' -r -d 'where to'"),
              std::string::npos)
        << *script(app, "fish");
    EXPECT_FALSE(script(app, "tcsh").has_value());
}

}  // namespace
}  // namespace tarnwick::cli::completion
