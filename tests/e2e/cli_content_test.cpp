// Looking inside checkpoints through `tarnwick`: content diffs (between checkpoints and
// against the working tree), `show -p`, `cat`, selectors on the command line, restoring
// into another folder, and `status` comparing with the checkpoint the tree last matched.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/hash.hpp"
#include "store/store.hpp"
#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

using Tree = std::map<std::string, std::string>;

EngineRun cli(const std::vector<std::string>& args, const TempDir& dir) { return run_cli(args, dir.path()); }

EngineRun cli_ok(const std::vector<std::string>& args, const TempDir& dir) {
    auto run = cli(args, dir);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run;
}

std::string checkpoint(const TempDir& dir) { return first_checkpoint_id(cli_ok({"checkpoint"}, dir).out); }

std::size_t checkpoint_count(const TempDir& dir) { return listed_checkpoints(dir.path()).size(); }

// Overwrites the stored object of `content` with other bytes of the same length.
void damage_object_of(const TempDir& dir, const std::string& content) {
    const auto path = store::object_path(dir.path(), base::blake3_hex(content));
    ASSERT_TRUE(path) << path.error();
    std::filesystem::permissions(*path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::string other = read_file(*path);
    ASSERT_FALSE(other.empty());
    other[0] = static_cast<char>(other[0] ^ 0x20);
    write_file(*path, other);
}

const std::string kSeven = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";

// Two checkpoints: a.txt edited in the middle and given a last line without newline,
// img.bin (binary) grown, n.sh new and executable, gone.txt deleted.
struct Two {
    TempDir dir;
    std::string first, second;
    Two() {
        write_file(dir / "a.txt", kSeven);
        write_file(dir / "img.bin", std::string("\x89PNG\0\0", 6) + std::string(12 * 1024, 'x'));
        write_file(dir / "gone.txt", "bye\n");
        first = checkpoint(dir);
        write_file(dir / "a.txt", "one\ntwo\nTHREE\nfour\nfive\nsix\nseven\neight");
        write_file(dir / "img.bin", std::string("\x89PNG\0\0", 6) + std::string(14 * 1024, 'y'));
        std::filesystem::remove(dir / "gone.txt");
        write_file(dir / "n.sh", "echo hi\n");
        std::filesystem::permissions(dir / "n.sh", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        second = checkpoint(dir);
    }
};

const std::string kPatch =
    "diff --git a/a.txt b/a.txt\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -1,7 +1,8 @@\n"
    " one\n"
    " two\n"
    "-three\n"
    "+THREE\n"
    " four\n"
    " five\n"
    " six\n"
    " seven\n"
    "+eight\n"
    "\\ No newline at end of file\n"
    "diff --git a/gone.txt b/gone.txt\n"
    "deleted file mode 100644\n"
    "--- a/gone.txt\n"
    "+++ /dev/null\n"
    "@@ -1 +0,0 @@\n"
    "-bye\n"
    "diff --git a/img.bin b/img.bin\n"
    "Binary file img.bin differs, 12.0 KiB -> 14.0 KiB\n"
    "diff --git a/n.sh b/n.sh\n"
    "new file mode 100755\n"
    "--- /dev/null\n"
    "+++ b/n.sh\n"
    "@@ -0,0 +1 @@\n"
    "+echo hi\n";

TEST(CliContent, PatchBetweenTwoCheckpointsIsAUnifiedDiffWithBinaryAndModeLines) {
    Two t;
    EXPECT_EQ(cli_ok({"diff", t.first, t.second, "-p"}, t.dir).out, kPatch);
    // Selectors name the same pair, and `show -p` ends with the same patch.
    EXPECT_EQ(cli_ok({"diff", "latest~1", "latest", "--patch"}, t.dir).out, kPatch);
    const auto shown = cli_ok({"show", "latest", "-p"}, t.dir).out;
    EXPECT_TRUE(shown.ends_with("\n" + kPatch)) << shown;
    EXPECT_EQ(cli_ok({"diff", t.first, t.second, "--stat"}, t.dir).out,
              " a.txt    | 3 ++-\n"
              " gone.txt | 1 -\n"
              " img.bin  | Bin 12.0 KiB -> 14.0 KiB\n"
              " n.sh     | 1 +\n"
              " 4 files changed, 3 insertions(+), 2 deletions(-)\n");
}

TEST(CliContent, PathsAfterTheSeparatorAndTheWorkingTreeNarrowAndWidenTheDiff) {
    Two t;
    write_file(t.dir / "a.txt", kSeven);
    std::filesystem::permissions(t.dir / "n.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::remove);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        // One checkpoint: compared with the working tree.
        {{"diff", "latest", "-p", "--", "a.txt"},
         "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,8 +1,7 @@\n one\n two\n-THREE\n+three\n four\n"
         " five\n six\n seven\n-eight\n\\ No newline at end of file\n"},
        // Only the executable bit changed: the mode lines and nothing else.
        {{"diff", "latest", "-p", "--", "n.sh"}, "diff --git a/n.sh b/n.sh\nold mode 100755\nnew mode 100644\n"},
        // A folder of the tree, a path matching nothing.
        {{"diff", t.first, t.second, "--stat", "--", "nothing"}, " 0 files changed, 0 insertions(+), 0 deletions(-)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli_ok(c.args, t.dir).out, c.out) << c.args[1];
    // The tree diff ends where it began: nothing was written or checkpointed.
    EXPECT_EQ(checkpoint_count(t.dir), 2u);
}

TEST(CliContent, PathsTypedWhereCheckpointsGoAreAnsweredWithTheCommandThatWorks) {
    Two t;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"diff", "latest", "a.txt"}, "error: paths go after --: tarnwick diff latest -- a.txt\n"},
        {{"diff", "latest~1", "latest", "a.txt", "n.sh", "-p"},
         "error: paths go after --: tarnwick diff 'latest~1' latest -- a.txt n.sh\n"},
        // Not a path of the project: the usual answers about checkpoints.
        {{"diff", "latest", "nothing.txt"},
         "error: checkpoint not found: \"nothing.txt\" (see `tarnwick log` for the checkpoints there are)\n"},
        {{"diff", "latest~1", "latest", "nothing.txt"},
         "error: diff takes one checkpoint (compared with the working tree) or two, then -- and paths\n"},
    };
    for (const auto& c : cases) {
        const auto run = cli(c.args, t.dir);
        EXPECT_NE(run.exit_code, 0) << c.args[2];
        EXPECT_EQ(run.out, "") << c.args[2];
        EXPECT_EQ(run.err, c.err) << c.args[2];
    }
}

TEST(CliContent, ABrokenObjectIsAnErrorThatNamesItNeverADiffOrBytes) {
    Two t;
    damage_object_of(t.dir, kSeven);
    const std::string object = base::blake3_hex(kSeven);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"diff", "latest~1", "latest", "-p"}, {"diff", "latest~1", "--stat"}, {"cat", "latest~1", "a.txt"}}) {
        const auto run = cli(args, t.dir);
        EXPECT_EQ(run.exit_code, 1) << args[0];
        EXPECT_NE(run.err.find("stored object " + object + " of a.txt is damaged"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("three"), std::string::npos) << run.out;
    }
    // Files whose objects are sound still come out.
    EXPECT_EQ(cli_ok({"cat", "latest~1", "gone.txt"}, t.dir).out, "bye\n");
}

TEST(CliContent, FilesPastTheLimitAreNamedNotCompared) {
    TempDir dir;
    write_file(dir / "big.txt", std::string((8u << 20) + 1, 'a'));
    checkpoint(dir);
    write_file(dir / "big.txt", std::string((8u << 20) + 2, 'b'));
    EXPECT_EQ(cli_ok({"diff", "latest", "-p"}, dir).out,
              "diff --git a/big.txt b/big.txt\nFile big.txt is too large to show (8.0 MiB -> 8.0 MiB; the limit is 8.0 "
              "MiB)\n");
}

TEST(CliContent, CatWritesTheExactBytesOrNamesWhatIsMissing) {
    Two t;
    const std::string binary = read_file(t.dir / "img.bin");
    std::filesystem::remove(t.dir / "img.bin");
    EXPECT_EQ(cli_ok({"cat", t.second, "img.bin"}, t.dir).out, binary);
    EXPECT_EQ(cli_ok({"cat", "latest~1", "a.txt"}, t.dir).out, kSeven);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {{"cat", "latest", "gone.txt"},
         1,
         "error: no file gone.txt in checkpoint " + t.second + " (see `tarnwick log --files`)\n"},
        {{"cat", "nope", "a.txt"},
         1,
         "error: checkpoint not found: \"nope\" (see `tarnwick log` for the checkpoints there are)\n"},
        {{"cat", "latest", "../outside"}, 2, ""},
    };
    for (const auto& c : cases) {
        const auto run = cli(c.args, t.dir);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[1];
        if (!c.err.empty()) EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

TEST(CliContent, SelectorsWorkForEveryCommandAndAnAmbiguousPrefixListsItsCandidates) {
    Two t;
    const std::string prefix = t.second.substr(0, 19);
    if (t.first.starts_with(prefix)) GTEST_SKIP() << "the two ids share 19 digits";
    EXPECT_EQ(first_checkpoint_id(cli_ok({"show", prefix}, t.dir).out), t.second);
    EXPECT_NE(cli_ok({"status", "latest~1"}, t.dir).out.find("Restoring " + t.first), std::string::npos);
    // A prefix both share: exit 1, every candidate on standard error.
    const std::string shared = t.first.substr(0, 4);
    const auto ambiguous = cli({"show", shared}, t.dir);
    EXPECT_EQ(ambiguous.exit_code, 1);
    EXPECT_EQ(ambiguous.out, "");
    EXPECT_NE(ambiguous.err.find("checkpoint id prefix \"" + shared + "\" is ambiguous: it matches 2 checkpoints"),
              std::string::npos);
    EXPECT_NE(ambiguous.err.find("\n  " + t.second + "  "), std::string::npos) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("\n  " + t.first + "  "), std::string::npos) << ambiguous.err;
    // With --json an unknown id is handed to the engine as typed, which answers as it always did.
    const auto json = cli({"--json", "show", "nope"}, t.dir);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_NE(json.out.find("\"checkpoint not found\""), std::string::npos) << json.out;
}

TEST(CliContent, RestoreIntoAFolderWritesOnlyThereAndNeverTheTree) {
    Two t;
    write_file(t.dir / "a.txt", "edited since");
    const Tree before = tree_contents(t.dir.path());
    TempDir outside;
    struct Case {
        std::vector<std::string> paths;
        Tree expected;
    };
    const Case cases[] = {
        {{},
         {{"a.txt", kSeven},
          {"gone.txt", "bye\n"},
          {"img.bin", std::string("\x89PNG\0\0", 6) + std::string(12 * 1024, 'x')}}},
        {{"gone.txt"}, {{"gone.txt", "bye\n"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto target = outside / ("copy" + std::to_string(n++));
        std::vector<std::string> args{"restore", "latest~1"};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        args.insert(args.end(), {"--target", target.string()});
        cli_ok(args, t.dir);
        EXPECT_EQ(tree_contents(target), c.expected);
        EXPECT_FALSE(std::filesystem::exists(target / ".tarnwick"));
    }
    // Executable as recorded.
    const auto exec_target = outside / "exec";
    cli_ok({"restore", "latest", "n.sh", "--target", exec_target.string()}, t.dir);
    EXPECT_NE(std::filesystem::status(exec_target / "n.sh").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);

    // Refused: a folder holding anything, a folder inside the project, a path the checkpoint
    // lacks, a symbolic link to nothing (as the folder or on its way).
    write_file(outside / "full/x", "x");
    std::filesystem::create_symlink(outside / "nowhere", outside / "dangling");
    const std::string needs = "restore --target needs an empty folder or a path that does not exist";
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"restore", "latest", "--target", (outside / "full").string()}, "is not empty"},
        {{"restore", "latest", "--target", (t.dir / "inside").string()}, "lies inside the project"},
        {{"restore", "latest", "nothing", "--target", (outside / "new").string()}, "no file or folder nothing"},
        {{"restore", "latest", "--target", (outside / "dangling").string()},
         "error: the target " + (outside / "dangling").string() + " is a symbolic link to nothing; " + needs + "\n"},
        {{"restore", "latest", "--target", (outside / "dangling/sub").string()},
         "error: the target " + (outside / "dangling/sub").string() + " lies below " + (outside / "dangling").string() +
             ", a symbolic link to nothing; " + needs + "\n"},
    };
    for (const auto& [args, said] : refused) {
        const auto run = cli(args, t.dir);
        EXPECT_EQ(run.exit_code, 1) << args.back();
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(t.dir / "inside"));
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(outside / "dangling"));
    EXPECT_FALSE(std::filesystem::exists(outside / "nowhere"));
    EXPECT_EQ(tree_contents(t.dir.path()), before);
    EXPECT_EQ(checkpoint_count(t.dir), 2u);  // no safety checkpoint
}

TEST(CliContent, StatusComparesWithTheCheckpointTheTreeLastMatched) {
    Two t;
    // The first line, its age ("just now", "3 seconds ago") written as AGE: how long the
    // steps take is no part of what is checked.
    const auto line_of = [&](const std::vector<std::string>& args) {
        const auto out = cli_ok(args, t.dir).out;
        static const std::regex age("just now|[0-9]+ (second|minute)s? ago");
        return std::regex_replace(out.substr(0, out.find('\n')), age, "AGE");
    };
    EXPECT_EQ(line_of({"status"}), "The tree matches checkpoint " + t.second + " (created AGE; 3 files).");
    cli_ok({"restore", "latest~1", "--yes"}, t.dir);
    // The restore's safety checkpoint is the newest, yet the tree is the restored one.
    EXPECT_EQ(line_of({"status"}), "The tree matches checkpoint " + t.first + " (restored AGE; 3 files).");
    // With an id, as before.
    EXPECT_EQ(line_of({"status", t.second}).rfind("Restoring " + t.second + " would change", 0), 0u);
    write_file(t.dir / "extra.txt", "x");
    EXPECT_EQ(line_of({"status"}),
              "The tree last matched checkpoint " + t.first + " (restored AGE); restoring it would change 1 file:");
    // The record is no project file: a checkpoint right after one finds nothing new.
    std::filesystem::remove(t.dir / "extra.txt");
    EXPECT_EQ(line_of({"checkpoint"}).rfind("Created checkpoint", 0),
              0u);  // the tree differs from the safety checkpoint
    EXPECT_EQ(line_of({"checkpoint"}).rfind("Nothing changed since checkpoint", 0), 0u);
    // A creation that found nothing new records the checkpoint it compared with; restoring
    // chosen files leaves that record, and status shows them as changes against it.
    const auto newest = listed_checkpoints(t.dir.path())[0]["checkpoint_id"].get<std::string>();
    EXPECT_EQ(line_of({"status"}), "The tree matches checkpoint " + newest + " (matched AGE; 3 files).");
    cli_ok({"restore", t.second, "a.txt", "--yes"}, t.dir);
    EXPECT_EQ(line_of({"status"}),
              "The tree last matched checkpoint " + newest + " (matched AGE); restoring it would change 1 file:");
    // A record naming a checkpoint that is gone is no help: the newest is the default again.
    write_file(
        t.dir / ".tarnwick/last_match",
        R"({"checkpoint_id":"19990101000000000000Z","event":"restored","recorded_at":"1999-01-01T00:00:00.000000Z"})");
    const auto newest_now = listed_checkpoints(t.dir.path())[0]["checkpoint_id"].get<std::string>();
    EXPECT_EQ(line_of({"status"}).rfind("Restoring " + newest_now + " would change", 0), 0u);
}

TEST(CliContent, TheEngineRecordsWhatItRestoresForStatusToo) {
    Two t;
    const auto restored = run_engine(R"({"command":"checkpoint_restore","root":)" + json_quote(t.dir.path().string()) +
                                     R"(,"checkpoint_id":")" + t.first + R"("})");
    ASSERT_NE(restored.out.find("\"restored\""), std::string::npos) << restored.out;
    const auto out = cli_ok({"status"}, t.dir).out;
    EXPECT_EQ(out.rfind("The tree matches checkpoint " + t.first + " (restored ", 0), 0u) << out;
}

TEST(CliContent, LongPatchesGoThroughThePagerOnATerminalOnly) {
    TempDir dir;
    std::string many;
    for (int i = 0; i < 60; ++i) many += "line " + std::to_string(i) + "\n";
    write_file(dir / "a.txt", "");
    checkpoint(dir);
    write_file(dir / "a.txt", many);
    TempDir elsewhere;
    const auto paged = elsewhere / "paged.txt";
    ::setenv("PAGER", ("cat > " + paged.string()).c_str(), 1);
    const auto pty = run_cli_in_pty({"diff", "latest", "-p"}, dir.path());
    ::unsetenv("PAGER");
    EXPECT_EQ(pty.exit_code, 0) << pty.output;
    const std::string through_pager = read_file(paged);
    EXPECT_NE(through_pager.find("line 59"), std::string::npos);
    EXPECT_NE(through_pager.find("\x1b["), std::string::npos);  // coloured for the terminal behind the pager
    EXPECT_EQ(pty.output.find("line 59"), std::string::npos);
    // Through a pipe: neither pager nor colour.
    const auto piped = run_executable(cli_path(), "", {"diff", "latest", "-p"},
                                      {{"PAGER", "cat > " + paged.string() + ".2"}}, dir.path());
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_NE(piped.out.find("+line 59\n"), std::string::npos);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(paged.string() + ".2"));
}

}  // namespace
}  // namespace tarnwick::test
