// `tarnwick ignored` and the first checkpoint's word on what the built-in rules left out,
// through the real executable.
#include <gtest/gtest.h>

#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

using nlohmann::json;

// Runs the executable in the temp folder and records a failure, without stopping the test, when it
// exits nonzero or writes anything to stderr; the run is returned either way, so the caller's
// comparison of its output still runs and shows what was printed.
EngineRun cli_ok(const std::vector<std::string>& args, const TempDir& dir) {
    auto run = run_cli(args, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    return run;
}

// Five folders the built-in names leave out, one of them nested, and a file left out by name.
void plant(const TempDir& dir) {
    write_file(dir / "src/main.c", "int main;");
    write_file(dir / "src/library/util.c", "util");
    write_file(dir / "node_modules/pkg/index.js", "js");
    write_file(dir / "env/bin/python", "py");
    write_file(dir / "docs/Build/index.html", "html");
    // This path lies inside docs/Build, so `ignored` names only the outer folder and never the
    // inner build folder; src/main.c is the only planted file that no rule leaves out.
    write_file(dir / "docs/Build/deeper/build/x", "x");
    write_file(dir / ".git/HEAD", "ref");
    write_file(dir / "src/state.json", "{}");
}

TEST(CliIgnored, ListsEachTopMostLeftOutPathWithItsRule) {
    TempDir dir;
    plant(dir);
    // Entries come in byte order of their paths, so ".git/" sorts before "docs/"; the rule column
    // starts two spaces past the longest path, here the 14 characters of "src/state.json".
    EXPECT_EQ(cli_ok({"ignored"}, dir).out,
              "Left out of checkpoints:\n"
              "  .git/           built-in folder name\n"
              "  docs/Build/     built-in folder name\n"
              "  env/            built-in folder name\n"
              "  node_modules/   built-in folder name\n"
              "  src/library/    built-in folder name\n"
              "  src/state.json  excluded file name\n");

    write_file(dir / ".tarnwickignore", "# mine\n*.c\n!library/\n!/src/main.c\n");
    EXPECT_EQ(cli_ok({"ignored"}, dir).out,
              "Left out of checkpoints:\n"
              "  .git/               built-in folder name\n"
              "  docs/Build/         built-in folder name\n"
              "  env/                built-in folder name\n"
              "  node_modules/       built-in folder name\n"
              "  src/library/util.c  .tarnwickignore line 2: *.c\n"
              "  src/state.json      excluded file name\n");

    // In the sorted list util.c is entry 4, after .git, docs/Build, env and node_modules; a folder
    // entry carries no trailing slash and no line or pattern keys, while a file left out by an
    // ignore line carries both.
    const auto answer = json::parse(cli_ok({"ignored", "--json"}, dir).out);
    EXPECT_EQ(answer["ignored"][4], json::parse(R"({"relative_path":"src/library/util.c","is_directory":false,)"
                                                R"("rule":"ignore_line","line":2,"pattern":"*.c"})"));
    EXPECT_EQ(answer["ignored"][0],
              json::parse(R"({"relative_path":".git","is_directory":true,"rule":"folder_name"})"));
}

TEST(CliIgnored, SaysSoWhenNothingIsLeftOutAndFailsOnAnUnreadableIgnoreFile) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    // A.txt alone matches no rule, so the plain listing is replaced by a one-line sentence and the
    // exit code is still 0.
    EXPECT_EQ(cli_ok({"ignored"}, dir).out, "Checkpoints leave nothing out.\n");
    TempDir parent;
    write_file(parent / "Build/a.txt", "a");
    // The project here is the folder named Build itself, so the built-in name covers the whole
    // project rather than any entry below it; only the printed text is checked, not the exit code.
    EXPECT_EQ(run_cli({"ignored"}, parent / "Build").out,
              "The project folder itself has a built-in folder name, so checkpoints hold nothing of it.\n");
    // A folder named .tarnwickignore cannot be read as a rules file; both `ignored` and
    // `checkpoint` must stop with exit code 1 instead of going on without the rules.
    std::filesystem::create_directories(dir / ".tarnwickignore");
    const auto run = run_cli({"ignored"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "error: .tarnwickignore is not a regular file\n");
    const auto checkpoint = run_cli({"checkpoint"}, dir.path());
    EXPECT_EQ(checkpoint.exit_code, 1);
    EXPECT_NE(checkpoint.err.find(".tarnwickignore is not a regular file"), std::string::npos) << checkpoint.err;
}

TEST(CliIgnored, TheFirstCheckpointNamesAFewFoldersTheBuiltInNamesLeftOut) {
    TempDir dir;
    plant(dir);
    const auto first = cli_ok({"checkpoint"}, dir).out;
    // Of the five left-out folders, the first three in sorted order are named and the other two
    // (node_modules/ and src/library/) are counted; src/state.json is left out by file name, not
    // by folder name, so it is not in this line.
    EXPECT_NE(first.find("  Left out by built-in folder names: .git/, docs/Build/, env/ and 2 more "
                         "(see `tarnwick ignored`)\n"),
              std::string::npos)
        << first;
    write_file(dir / "more.txt", "more");
    const auto second = cli_ok({"checkpoint"}, dir).out;
    // A checkpoint after the first one prints no "Left out" line even though the same folders are
    // still left out.
    EXPECT_EQ(second.find("Left out"), std::string::npos) << second;

    // Brought back, a folder is no longer named, and few are named without a count.
    TempDir other;
    write_file(other / "src/main.c", "x");
    write_file(other / "build/out.o", "o");
    write_file(other / "src/library/util.c", "util");
    write_file(other / ".tarnwickignore", "!library/\n");
    const auto out = cli_ok({"checkpoint"}, other).out;
    // "!library/" brings src/library back, so the count is main.c, util.c and .tarnwickignore
    // itself, and build/ is the only folder left to name, with no "and N more".
    EXPECT_NE(out.find("  3 files, "), std::string::npos) << out;
    EXPECT_NE(out.find("  Left out by built-in folder names: build/ (see `tarnwick ignored`)\n"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace tarnwick::test
