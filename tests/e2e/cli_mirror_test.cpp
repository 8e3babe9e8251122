// The mirror from the command line: the history survives `git clean -fdx` and comes back
// with `tarnwick recover`, byte for byte; a damaged object is reported and the rest still
// restores; an unreachable mirror never fails a checkpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "support/cli_support.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// Runs `command` through the shell from inside `dir`, with stderr merged into the returned output;
// a failed popen or a nonzero exit records a test failure, and lines longer than the buffer are
// still joined whole because each fgets chunk is appended in turn.
std::string shell(const fs::path& dir, const std::string& command) {
    const std::string line = "cd " + json_quote(dir.string()) + " && " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buffer{};
    while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    if (pipe != nullptr) EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
    return out;
}

// The project's files, without git's own folder.
std::map<std::string, std::string> project_files(const fs::path& root) {
    auto files = tree_contents(root);
    // Git's own folder is dropped so that two trees compare equal on the project's files alone;
    // both ".git" and everything under ".git/" are removed.
    std::erase_if(files, [](const auto& entry) { return entry.first.starts_with(".git/") || entry.first == ".git"; });
    return files;
}

bool executable(const fs::path& path) {
    struct stat st {};
    // True only when stat succeeds and the owner execute bit is set; a missing file reads as not
    // executable.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

EngineRun cli(const fs::path& root, std::vector<std::string> args) { return run_cli(args, root); }

std::string checkpoint(const fs::path& root, const std::string& message) {
    // Records a failure on a nonzero exit and still returns whatever id the output holds, so later
    // steps run and report their own failures.
    const auto run = cli(root, {"checkpoint", "-m", message});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return first_checkpoint_id(run.out);
}

// A git project with a folder mirror and three checkpoints: text, a compressible and an
// incompressible file, an executable script, a file that goes away.
struct MirroredProject {
    // The project folder is a git work tree, so `git clean` can later wipe it while the mirror,
    // which lives in a separate temp folder, survives.
    TempDir project;
    TempDir mirror_home;
    // Only the path is made here; the folder itself is not created by the test, and `mirror set`
    // is given this path.
    fs::path mirror = mirror_home / "mirror";
    std::vector<std::string> ids;
    // ids[i] and trees[i] belong together: trees[i] holds the project's files as they were right
    // after checkpoint ids[i] was taken.
    std::vector<std::map<std::string, std::string>> trees;

    MirroredProject() {
        shell(project.path(), "git init -q && git config user.email t@t && git config user.name t");
        // The mirror is set before the first checkpoint, so every one of the three checkpoints is
        // pushed to it.
        const auto set = cli(project.path(), {"mirror", "set", mirror.string()});
        EXPECT_EQ(set.exit_code, 0) << set.err;
        write_file(project / "README.md", "one\n");
        write_file(project / "src/big.txt", std::string(200000, 'a'));
        // Alongside the 200000 repeated bytes above, this gives one content that packs small and
        // one that does not, so the mirror must return both byte for byte.
        write_file(project / "data.bin", incompressible(70000));
        write_file(project / "run.sh", "#!/bin/sh\necho hi\n");
        // Run.sh never changes in any checkpoint, so every expect_restores call can check that its
        // execute bit comes back.
        fs::permissions(project / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        take("one");
        write_file(project / "README.md", "two\n");
        write_file(project / "src/new.txt", "new");
        take("two");
        // Data.bin is in the first two checkpoints only, so a restore of the third must delete it.
        fs::remove(project / "data.bin");
        write_file(project / "src/big.txt", std::string(200000, 'b'));
        take("three");
    }

    void take(const std::string& message) {
        ids.push_back(checkpoint(project.path(), message));
        trees.push_back(project_files(project.path()));
    }

    // Restores checkpoint `i` whole and checks the tree against what it was.
    void expect_restores(std::size_t i) {
        // `--yes` is needed because the executable is run off a terminal and otherwise refuses to
        // restore.
        const auto run = cli(project.path(), {"restore", ids[i], "--yes"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(project_files(project.path()), trees[i]) << ids[i];
        EXPECT_TRUE(executable(project / "run.sh"));
    }
};

std::vector<std::string> listed_ids(const fs::path& root) {
    std::vector<std::string> ids;
    for (const auto& c : listed_checkpoints(root)) ids.push_back(c["checkpoint_id"].get<std::string>());
    return ids;
}

TEST(CliMirror, GitCleanThenRecoverListsAndRestoresEveryCheckpoint) {
    MirroredProject p;
    const auto before = listed_checkpoints(p.project.path());
    ASSERT_EQ(before.size(), 3u);

    // Nothing in the project is committed, so `-x` with `-d` removes every file and folder git
    // does not own, the .tarnwick metadata folder among them.
    shell(p.project.path(), "git clean -fdxq");
    ASSERT_FALSE(fs::exists(p.project / ".tarnwick"));
    // Once the metadata is gone the project lists no checkpoints at all, which shows that what
    // comes back next comes only from the mirror.
    EXPECT_EQ(listed_checkpoints(p.project.path()).size(), 0u);

    const auto recovered = cli(p.project.path(), {"recover", "--from", p.mirror.string()});
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    EXPECT_NE(recovered.out.find("Recovered 3 checkpoints"), std::string::npos) << recovered.out;
    EXPECT_TRUE(fs::exists(p.project / ".tarnwick/.gitignore"));

    const auto after = listed_checkpoints(p.project.path());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        for (const char* key : {"checkpoint_id", "message", "created_at", "file_count", "total_size_bytes", "files"}) {
            EXPECT_EQ(after[i][key], before[i][key]) << key;
        }
    }
    for (std::size_t i = 0; i < p.ids.size(); ++i) p.expect_restores(i);

    // The recovered project goes on mirroring where it left off.
    write_file(p.project / "later.txt", "later");
    // A checkpoint after recovery pushes as usual, so `mirror show` reports no backlog afterwards.
    checkpoint(p.project.path(), "four");
    const auto show = cli(p.project.path(), {"mirror", "show"});
    EXPECT_NE(show.out.find("Backlog: none"), std::string::npos) << show.out;
}

TEST(CliMirror, RecoverFindsTheDefaultMirrorWithoutBeingTold) {
    TempDir data;
    TempDir project;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto set = cli(project.path(), {"mirror", "set", "--default"});
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(set.exit_code, 0) << set.err;
    write_file(project / "a.txt", "a");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // The checkpoint runs with the same XDG_DATA_HOME as `mirror set`, so it pushes to the default
    // mirror under `data`.
    const std::string id = checkpoint(project.path(), "one");
    fs::remove_all(project / ".tarnwick");
    const auto recovered = cli(project.path(), {"recover"});
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    // With no --from, recover must find the mirror on its own; its output names the folder under
    // $XDG_DATA_HOME/tarnwick/mirrors/.
    EXPECT_NE(recovered.out.find(data.path().string() + "/tarnwick/mirrors/"), std::string::npos) << recovered.out;
    EXPECT_EQ(listed_ids(project.path()), std::vector<std::string>{id});
}

TEST(CliMirror, DamagedObjectIsReportedAndTheRestRestores) {
    MirroredProject p;
    // Damage the object of README.md's first content, which only the first checkpoint uses.
    const auto hash = base::blake3_hex("one\n");
    // Objects sit at objects/<first two hex characters>/<full hash>; overwriting with "One\n"
    // keeps the length and changes the bytes.
    const fs::path object = p.mirror / "objects" / hash.substr(0, 2) / hash;
    ASSERT_TRUE(fs::exists(object));
    write_file(object, "One\n");
    fs::remove_all(p.project / ".tarnwick");

    const auto recovered = cli(p.project.path(), {"recover", "--from", p.mirror.string()});
    // Recovery exits 1 for the damaged object yet still imports all three checkpoints; the error
    // names both the object and the one file of checkpoint one that lost its content.
    EXPECT_EQ(recovered.exit_code, 1);
    EXPECT_NE(recovered.err.find("left out object " + hash), std::string::npos) << recovered.err;
    EXPECT_NE(recovered.err.find("checkpoint " + p.ids[0] + " lacks the content of 1 file: README.md"),
              std::string::npos)
        << recovered.err;
    ASSERT_EQ(listed_ids(p.project.path()).size(), 3u);
    // The second and third checkpoints hold "two\n" for README.md, not "one\n", so they restore
    // whole.
    p.expect_restores(1);
    p.expect_restores(2);
    // Of the damaged checkpoint, what survived still comes back.
    fs::remove(p.project / "data.bin");
    const auto one = cli(p.project.path(), {"restore", p.ids[0], "data.bin", "--yes"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(read_file(p.project / "data.bin"), p.trees[0].at("data.bin"));
    const auto whole = cli(p.project.path(), {"restore", p.ids[0], "--yes"});
    // A whole restore of the damaged checkpoint must fail, while its single surviving file above
    // comes back.
    EXPECT_NE(whole.exit_code, 0) << "a restore of a checkpoint with lost content must not pass";
}

TEST(CliMirror, RecoverRefusesAHealthyMetadataFolderAndRebuildsADamagedOne) {
    MirroredProject p;
    // The metadata folder is intact here, so recover refuses to replace it and says it is healthy.
    const auto refused = cli(p.project.path(), {"recover", "--from", p.mirror.string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("healthy"), std::string::npos) << refused.err;

    // The database file is replaced with plain text, and its -wal and -shm companions are removed
    // so they cannot be replayed over it; the folder then counts as damaged and recover rebuilds
    // it.
    write_file(p.project / ".tarnwick/tarnwick.db", "not a database at all, just text that is long enough");
    fs::remove(p.project / ".tarnwick/tarnwick.db-wal");
    fs::remove(p.project / ".tarnwick/tarnwick.db-shm");
    const auto recovered = cli(p.project.path(), {"recover", "--from", p.mirror.string()});
    ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
    EXPECT_NE(recovered.out.find("kept as"), std::string::npos) << recovered.out;
    EXPECT_EQ(listed_ids(p.project.path()).size(), 3u);
    bool kept = false;
    // The damaged folder must be kept under recovery/ in a folder whose name starts with
    // "damaged-", still holding the text written above.
    for (const auto& e : fs::directory_iterator(p.project / ".tarnwick/recovery")) {
        if (e.path().filename().string().starts_with("damaged-")) {
            kept = read_file(e.path() / "tarnwick.db").starts_with("not a database");
        }
    }
    EXPECT_TRUE(kept) << "the damaged folder is kept, not deleted";
}

TEST(CliMirror, UnreachableMirrorNeverFailsACheckpointAndTheBacklogWaits) {
    MirroredProject p;
    const fs::path away = p.mirror_home / "unmounted";
    // Moving the folder away makes the mirror path vanish without unsetting the mirror.
    fs::rename(p.mirror, away);  // as a disk that is not plugged in

    write_file(p.project / "README.md", "four\n");
    const auto run = cli(p.project.path(), {"checkpoint", "-m", "four"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The checkpoint itself succeeds and stderr carries exactly one line, the warning that the
    // mirror was not updated.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("warning: mirror " + p.mirror.string() + " not updated"), std::string::npos) << run.err;
    // A push must not create a missing mirror folder, which could otherwise fill the mount point
    // of an absent disk.
    EXPECT_FALSE(fs::exists(p.mirror)) << "an absent mirror folder is never created by a push";

    const auto show = cli(p.project.path(), {"mirror", "show"});
    EXPECT_NE(show.out.find("Backlog: 1 checkpoint not yet pushed"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Last push failed"), std::string::npos) << show.out;

    fs::rename(away, p.mirror);
    // Once the folder is back, an explicit push sends the one waiting checkpoint, and both the
    // backlog and the failure note clear.
    const auto pushed = cli(p.project.path(), {"mirror", "push"});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
    EXPECT_NE(pushed.out.find("Pushed 1 checkpoint"), std::string::npos) << pushed.out;
    const auto again = cli(p.project.path(), {"mirror", "show"});
    EXPECT_NE(again.out.find("Backlog: none"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Last push failed"), std::string::npos) << again.out;
}

TEST(CliMirror, SetRefusesAFolderInsideTheProjectAndUnsetKeepsTheMirror) {
    TempDir project;
    // A mirror inside the project would be wiped together with it, so `mirror set` refuses it with
    // exit code 1.
    const auto inside = cli(project.path(), {"mirror", "set", (project / "backup").string()});
    EXPECT_EQ(inside.exit_code, 1);
    EXPECT_NE(inside.err.find("inside the project"), std::string::npos) << inside.err;

    TempDir home;
    write_file(project / "a.txt", "a");
    ASSERT_EQ(cli(project.path(), {"mirror", "set", (home / "m").string()}).exit_code, 0);
    checkpoint(project.path(), "one");
    // The push's own bookkeeping is no change of the project.
    const auto again = cli(project.path(), {"checkpoint", "-m", "again"});
    EXPECT_NE(again.out.find("Nothing changed"), std::string::npos) << again.out;
    // Unsetting only detaches the project; the mirror's contents stay on disk.
    const auto unset = cli(project.path(), {"mirror", "unset"});
    EXPECT_EQ(unset.exit_code, 0) << unset.err;
    EXPECT_TRUE(fs::exists(home / "m/tarnwick-mirror"));
    EXPECT_NE(cli(project.path(), {"mirror", "show"}).out.find("No mirror is set"), std::string::npos);
}

TEST(CliMirror, SetKeepsTheConnectionsGivenAndRefusesACountOutOfRange) {
    TempDir project;
    TempDir home;
    // 0 and 17 are out of the accepted range and "two" is no number; each is refused before
    // mirror.conf is written.
    for (const char* wrong : {"0", "17", "two"}) {
        const auto refused = cli(project.path(), {"mirror", "set", (home / "m").string(), "--connections", wrong});
        EXPECT_NE(refused.exit_code, 0) << wrong;
        EXPECT_FALSE(fs::exists(project / ".tarnwick/mirror.conf")) << wrong;
    }
    ASSERT_EQ(cli(project.path(), {"mirror", "set", (home / "m").string(), "--connections", "6"}).exit_code, 0);
    // The accepted count is stored as a "connections: 6" line in mirror.conf, and `mirror show`
    // reads it back.
    EXPECT_NE(read_file(project / ".tarnwick/mirror.conf").find("connections: 6\n"), std::string::npos);
    const auto show = cli(project.path(), {"mirror", "show"});
    EXPECT_NE(show.out.find("Connections: 6"), std::string::npos) << show.out;
}

}  // namespace
}  // namespace tarnwick::test
