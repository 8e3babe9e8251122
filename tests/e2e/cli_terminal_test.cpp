// What `tarnwick checkpoint` puts on a terminal and into a pipe: the progress bar and
// colours only on a terminal, the bar gone from the screen once the work is done.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

void make_tree(const TempDir& dir) {
    for (int i = 0; i < 40; ++i)
        write_file(dir / ("src/file" + std::to_string(i) + ".txt"), std::string(5000 + i, 'x'));
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(CliTerminal, ProgressIsDrawnOnATerminalThenWipedAndTheResultIsColoured) {
    TempDir dir;
    make_tree(dir);
    const auto run = run_cli_in_pty({"checkpoint", "-m", "first"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.output;

    // The bar was drawn in place (carriage return, erase to the end of the line) ...
    EXPECT_NE(run.output.find("\rHashing "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("/40 files"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\x1b[K"), std::string::npos);
    // ... and nothing of it is left on the screen, which shows the result alone.
    const auto lines = screen_lines(run.output);
    EXPECT_FALSE(any_line_contains(lines, "Hashing")) << run.output;
    EXPECT_FALSE(any_line_contains(lines, "Storing")) << run.output;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Created checkpoint ", 0), 0u) << run.output;
    EXPECT_TRUE(any_line_contains(lines, "40 files")) << run.output;
    // The id is coloured on a terminal.
    EXPECT_NE(run.output.find("\x1b[33m"), std::string::npos) << run.output;
}

TEST(CliTerminal, NoProgressWithQuietOrNoColourWhenAsked) {
    struct Case {
        std::vector<std::string> args;
        bool progress, colour;
    } const cases[] = {
        {{"-q", "checkpoint", "-m", "a"}, false, false},  // quiet: the bare id
        {{"--no-color", "checkpoint", "-m", "a"}, true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_tree(dir);
        const auto run = run_cli_in_pty(c.args, dir.path());
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.output.find("Hashing") != std::string::npos, c.progress) << run.output;
        EXPECT_EQ(run.output.find("\x1b[33m") != std::string::npos, c.colour) << run.output;
    }
}

TEST(CliTerminal, RestoreAsksOnATerminalAndOnlyAYesChangesTheTree) {
    struct Case {
        std::string typed;
        int exit_code;
        bool restored;
    } const cases[] = {
        {"n\n", 1, false},
        {"\n", 1, false},    // the default is no
        {"\x04", 1, false},  // end of input
        {"yes\n", 0, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_tree(dir);
        const auto saved = run_cli({"checkpoint"}, dir.path());
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        const auto id = first_checkpoint_id(saved.out);
        for (int i = 0; i < 40; i += 2) write_file(dir / ("src/file" + std::to_string(i) + ".txt"), "edited");
        const auto edited = tree_contents(dir.path());

        const auto run = run_cli_in_pty({"restore", id}, dir.path(), c.typed);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        const auto lines = screen_lines(run.output);
        EXPECT_TRUE(any_line_contains(lines, "Restoring " + id + " will change 20 files:")) << run.output;
        EXPECT_NE(run.output.find("[y/N] "), std::string::npos) << run.output;
        const auto listed = listed_checkpoints(dir.path());
        if (c.restored) {
            EXPECT_EQ(tree_contents(dir.path()).at("src/file0.txt"), std::string(5000, 'x'));
            ASSERT_EQ(listed.size(), 2u);
            EXPECT_EQ(listed[0]["trigger"], "safe_restore");
            // After the answer a bar was drawn again, then wiped.
            EXPECT_NE(run.output.find("\rHashing ", run.output.find("[y/N] ")), std::string::npos) << run.output;
            EXPECT_FALSE(any_line_contains(lines, "/20 files") || any_line_contains(lines, "/40 files")) << run.output;
        } else {
            EXPECT_EQ(tree_contents(dir.path()), edited);
            EXPECT_EQ(listed.size(), 1u);
            EXPECT_NE(run.output.find("Nothing was changed."), std::string::npos) << run.output;
        }
    }
}

TEST(CliTerminal, ThroughAPipeThereIsNeitherProgressNorAnyEscapeCode) {
    TempDir dir;
    make_tree(dir);
    const auto run = run_cli({"checkpoint", "-m", "first"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Created checkpoint ", 0), 0u) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
    for (const auto& text : {run.out, run.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        EXPECT_EQ(text.find("Hashing"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tarnwick::test
