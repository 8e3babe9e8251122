// Bad input to `tarnwick`: one line on standard error, exit status 2 for a usage error
// and 1 for a failure, and nothing changed in the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/hash.hpp"
#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

// The test takes one checkpoint of a.txt, then changes a.txt and adds a plain file named "file".
// The closing checks on the tree and the checkpoint count would then show any case that wrote
// files or took a checkpoint.
TEST(CliErrors, BadInputIsOneLineAndTheRightStatusAndChangesNothing) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    const auto created = run_cli({"checkpoint"}, dir.path());
    ASSERT_EQ(created.exit_code, 0) << created.err;
    // A real id lets the cases that need a well-formed id fail only on their other argument: a
    // third id, a malformed second id, or an unknown second id.
    const auto id = first_checkpoint_id(created.out);
    write_file(dir / "a.txt", "changed");
    write_file(dir / "file", "not a folder");

    // The status is 2 for a usage error and 1 for a failure, and the error fragment only has to
    // appear somewhere in the error line.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string error;
    } const cases[] = {
        {{}, 2, "a command is required"},
        {{"frobnicate"}, 2, "unknown command: frobnicate"},
        {{"db", "shrink"}, 2, "unknown db command: shrink"},
        {{"log", "--colour"}, 2, "--colour"},
        {{"log", "-n", "-1"}, 2, "is not a whole number"},
        {{"prune", "--keep", "lots"}, 2, "is not a whole number"},
        {{"show"}, 2, "id is required"},
        {{"diff"}, 2, "checkpoints is required"},
        {{"diff", id, id, id}, 2, "diff takes one checkpoint (compared with the working tree) or two"},
        {{"show", "a b"}, 2, "malformed checkpoint id"},
        {{"diff", id, "x\\y"}, 2, "malformed checkpoint id"},
        {{"-C", (dir / "nowhere").string(), "log"}, 2, "No such file or directory (os error 2)"},
        {{"-C", (dir / "file").string(), "status"}, 2, "Not a directory (os error 20)"},
        {{"show", "19990101000000000000Z"}, 1, "checkpoint not found"},
        {{"diff", id, "19990101000000000000Z"}, 1, "checkpoint not found"},
        {{"suggest", "19990101000000000000Z"}, 1, "checkpoint not found"},
    };
    // Every case must exit with its status, start standard error with "error: ", contain its
    // fragment, hold exactly one newline on standard error and print nothing on standard output.
    for (const auto& c : cases) {
        const auto run = run_cli(c.args, dir.path());
        // The first argument labels a failing case, and an empty argument list is labelled
        // "(none)".
        const std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.exit_code, c.exit_code) << name << ": " << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << name << ": " << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << name << ": " << run.err;
        // Counting newlines keeps the one-line rule exact while the rest of the text can vary,
        // such as the path in the two -C cases.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << name << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << name << ": " << run.out;
    }
    // After all sixteen cases the working files are just as the test left them: a.txt still holds
    // "changed" and "file" is still a plain file.
    EXPECT_EQ(tree_contents(dir.path()),
              (std::map<std::string, std::string>{{"a.txt", "changed"}, {"file", "not a folder"}}));
    // One listed checkpoint means no case added one.
    EXPECT_EQ(listed_checkpoints(dir.path()).size(), 1u);
}

// Every command must fail with status 1 and exactly the same message, whether it writes, only
// reads or only previews, in text or --json form. The unreadable catalogue must stay byte for
// byte.
TEST(CliErrors, ACatalogueThatIsNoDatabaseFailsEveryCommandInOneLineAndStaysAsItIs) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    // The catalogue is plain text, so the final comparison can show it was neither rewritten,
    // truncated nor replaced.
    write_file(dir / ".tarnwick/tarnwick.db", "not a database, but maybe someone's only copy");
    const std::vector<std::string> commands[] = {
        {"checkpoint"},
        {"log"},
        {"log", "--files"},
        {"status"},
        {"restore", "20250101000000000000Z", "--yes"},
        {"prune", "--keep", "1", "--yes"},
        {"retention", "apply", "--yes"},
        {"db", "info"},
        {"--json", "checkpoint"},
        {"prune", "--keep", "1", "--dry-run"},
        {"retention", "apply", "--dry-run"},
        {"retention", "show"},
        {"retention", "set", "--keep-latest", "5"},
        {"pin", "20250101000000000000Z"},
    };
    for (const auto& args : commands) {
        const auto run = run_cli(args, dir.path());
        // The label is the first one or two arguments, e.g. "prune --keep" or "db info".
        const std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
        // Standard output is shown on failure, because an unexpected answer would appear there.
        EXPECT_EQ(run.exit_code, 1) << name << ": " << run.out;
        EXPECT_EQ(run.err, "error: file is not a database\n") << name;
    }
    // Only a.txt is in the tree, so no command got as far as writing files.
    EXPECT_EQ(tree_contents(dir.path()), (std::map<std::string, std::string>{{"a.txt", "a"}}));
    EXPECT_EQ(read_file(dir / ".tarnwick/tarnwick.db"), "not a database, but maybe someone's only copy");
}

// A failure of the system says which step failed on which path, while the engine's own
// answer for the same failure stays the bare system text.
TEST(CliErrors, ASystemFailureNamesTheStepAndThePath) {
    // Each case prepares a fresh root and returns the command to run. The expected error is built
    // from step, at and system, or given whole in line.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(const fs::path& root)> prepare;  // gives the command
        std::string step;                                                       // what it says failed
        std::string at;                                                         // below the root
        std::string system;
        // When set, the whole line instead: a restore names the file it failed on, and its object.
        std::string line;
    };
    // Writing src/b.py/inner makes src/b.py a folder, and the checkpoint gives the restore case an
    // id and the vacuum case a catalogue. A failed checkpoint is recorded but does not stop the
    // case.
    const auto checkpointed = [](const fs::path& root) {
        write_file(root / "src/b.py/inner", "i");
        const auto made = run_cli({"checkpoint"}, root);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return first_checkpoint_id(made.out);
    };
    const Case cases[] = {
        {"a folder that cannot be made",
         [&](const fs::path& root) -> std::vector<std::string> {
             checkpointed(root);
             // A plain file now sits where the maintenance backup folder must be created.
             write_file(root / ".tarnwick/db_maintenance_backups", "in the way");
             return {"db", "vacuum"};
         },
         "cannot create", ".tarnwick/db_maintenance_backups", "File exists (os error 17)"},
        {"a metadata folder that is a file",
         [](const fs::path& root) -> std::vector<std::string> {
             write_file(root / "a.txt", "a");
             // A file named .tarnwick leaves no room for the metadata folder, so the checkpoint
             // fails on the root itself; hence the empty at.
             write_file(root / ".tarnwick", "in the way");
             return {"checkpoint"};
         },
         "cannot checkpoint", "", "File exists (os error 17)"},
        {"a file where a folder must be restored",
         [&](const fs::path& root) -> std::vector<std::string> {
             const auto id = checkpointed(root);
             // src/b.py becomes a file, so restoring src/b.py/inner cannot create its parent
             // folder.
             fs::remove_all(root / "src/b.py");
             write_file(root / "src/b.py", "a file now");
             return {"restore", id, "src/b.py/inner", "--yes"};
         },
         "", "", "",
         "error: restore of src/b.py/inner failed: File exists (os error 17) (object " + base::blake3_hex("i") + ")\n"},
        {"a hook that cannot be read",
         [](const fs::path& root) -> std::vector<std::string> {
             // The hook case needs a real git repository. A file in place of .git/hooks makes
             // reading .git/hooks/post-commit fail with "Not a directory".
             EXPECT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
             fs::remove_all(root / ".git/hooks");
             write_file(root / ".git/hooks", "not a folder");
             return {"hook", "install"};
         },
         "cannot read the hook", ".git/hooks/post-commit", "Not a directory (os error 20)"},
    };
    // Each case gets its own TempDir, so one case's breakage cannot reach the next.
    for (const auto& c : cases) {
        TempDir dir;
        // The command runs in the canonical root, and the expected paths are built from it, so
        // both sides use the same form of the path.
        const fs::path root = fs::canonical(dir.path());
        const auto args = c.prepare(root);
        const auto run = run_cli(args, root);
        EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.err;
        // A case with a whole line is compared exactly and skips the prefix and suffix checks.
        if (!c.line.empty()) {
            EXPECT_EQ(run.err, c.line) << c.name;
            continue;
        }
        // An empty at means the failure is on the root itself.
        const std::string path = c.at.empty() ? root.string() : (root / c.at).string();
        // The restore's command names the checkpoint between the step and the path.
        EXPECT_EQ(run.err.rfind("error: " + c.step + " ", 0), 0u) << c.name << ": " << run.err;
        // Only the two ends are fixed: "error: <step> " and " <path>: <system>\n". The text
        // between them is free.
        EXPECT_TRUE(run.err.ends_with(" " + path + ": " + c.system + "\n")) << c.name << ": " << run.err;
    }

    // The same kind of failure through the engine's answer: the system text, nothing added.
    TempDir dir;
    // This is the same blocking .tarnwick file as in the metadata-folder case.
    write_file(dir / "a.txt", "a");
    write_file(dir / ".tarnwick", "in the way");
    const auto answered = run_cli({"--json", "checkpoint"}, dir.path());
    EXPECT_EQ(answered.exit_code, 1);
    // The x( )x delimiters let the quotes in the expected JSON stand unescaped.
    EXPECT_NE(answered.out.find(R"x("message":"File exists (os error 17)"})x"), std::string::npos) << answered.out;
}

// Each command's help must exit 0, contain "Usage: tarnwick <name>" and an Example whose line
// starts with the command. The example for scan-secrets instead pipes a staged git diff into it.
TEST(CliErrors, HelpForEveryCommandHasAnExample) {
    TempDir dir;
    const std::vector<std::string> commands[] = {
        {"checkpoint"},
        {"log"},
        {"show"},
        {"diff"},
        {"status"},
        {"suggest"},
        {"restore"},
        {"prune"},
        {"retention", "apply"},
        {"retention", "show"},
        {"retention", "set"},
        {"pin"},
        {"unpin"},
        {"db", "info"},
        {"db", "check"},
        {"db", "vacuum"},
        {"db", "graph"},
        {"scan-secrets"},
        {"daemon", "start"},
        {"daemon", "stop"},
        {"daemon", "status"},
    };
    // args is a copy, so --help can be appended without changing the table.
    for (auto args : commands) {
        const std::string name = args.size() == 1 ? args[0] : args[0] + " " + args[1];
        args.push_back("--help");
        const auto run = run_cli(args, dir.path());
        EXPECT_EQ(run.exit_code, 0) << name;
        EXPECT_NE(run.out.find("Usage: tarnwick " + name), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Example:\n  " +
                               (name == "scan-secrets" ? std::string("git diff --cached | tarnwick ")
                                                       : std::string("tarnwick ")) +
                               name),
                  std::string::npos)
            << run.out;
    }
    // Asking for help never creates the metadata folder.
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarnwick"));
}

// The checkpoint is taken at the top, and the log runs two folders deeper. It must find the top's
// .tarnwick and show the "top" message.
TEST(CliErrors, TheRootIsFoundUpwardFromTheCurrentFolder) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    ASSERT_EQ(run_cli({"checkpoint", "-m", "top"}, dir.path()).exit_code, 0);
    std::filesystem::create_directories(dir / "deep/er");
    const auto log = run_cli({"log"}, dir / "deep/er");
    EXPECT_EQ(log.exit_code, 0);
    EXPECT_NE(log.out.find("top"), std::string::npos) << log.out;
    // The nested log creates no metadata folder of its own.
    EXPECT_FALSE(std::filesystem::exists(dir / "deep/er/.tarnwick"));

    // Without .tarnwick/ anywhere above, the current folder is the root; -C names another.
    TempDir other;
    write_file(other / "b.txt", "b");
    // The command runs from dir/deep, which lies under an existing root, yet -C makes the other
    // folder the root.
    const auto there = run_cli({"-C", other.path().string(), "checkpoint", "-m", "other"}, dir / "deep");
    EXPECT_EQ(there.exit_code, 0) << there.err;
    EXPECT_TRUE(std::filesystem::exists(other / ".tarnwick/tarnwick.db"));
    // dir still lists its single checkpoint, so the new one went only to the other folder.
    EXPECT_EQ(listed_checkpoints(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace tarnwick::test
