// Restoring through `tarnwick`: the preview, the confirmation rule, the checkpoint of the
// tree as it was, the undo command, selective restores by file and folder, and input that
// must change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/hash.hpp"
#include "store/store.hpp"
#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

using Tree = std::map<std::string, std::string>;
using nlohmann::json;

// Records a failure on a nonzero exit and returns the id found in the output, so a test goes on
// and reports its own failures.
std::string checkpoint(const TempDir& dir, const std::string& message = "m") {
    const auto run = run_cli({"checkpoint", "-m", message}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return first_checkpoint_id(run.out);
}

// The arguments after "tarnwick" of the line "Undo with: tarnwick ...".
std::vector<std::string> undo_arguments(const std::string& out) {
    const std::string marker = "Undo with: tarnwick ";
    const auto at = out.find(marker);
    if (at == std::string::npos) return {};
    // The length is taken from just after the marker up to the next newline.
    std::istringstream words(out.substr(at + marker.size(), out.find('\n', at) - at - marker.size()));
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    return args;
}

// "first draft" and "overwritten" are both 11 bytes, so status must mark notes.md for replacing by
// its content, since the size alone is equal.
const Tree kSaved = {{"notes.md", "first draft"}, {"src/lib.rs", "fn lib() {}"}};
const Tree kEdited = {{"notes.md", "overwritten"}, {"scratch/tmp.txt", "made later"}};

void edit(const TempDir& dir) {
    write_file(dir / "notes.md", "overwritten");
    std::filesystem::remove_all(dir / "src");
    write_file(dir / "scratch/tmp.txt", "made later");
}

TEST(CliRestore, FullRestoreSavesTheTreeFirstAndItsUndoBringsTheTreeBack) {
    TempDir dir;
    for (const auto& [path, content] : kSaved) write_file(dir / path, content);
    const auto id = checkpoint(dir);
    edit(dir);

    const auto status = run_cli({"status"}, dir.path());
    EXPECT_EQ(status.exit_code, 0);
    for (const auto* line :
         {"  replace  11 B  notes.md  (now 11 B)", "  delete   10 B  scratch/tmp.txt  (not in the checkpoint)",
          "  restore  11 B  src/lib.rs  (missing now)", "1 to replace, 1 to bring back, 1 to delete, 0 unchanged"}) {
        EXPECT_NE(status.out.find(line), std::string::npos) << status.out;
    }

    // Off a terminal the restore does not guess: without --yes it refuses, with --dry-run it only shows.
    const auto refused = run_cli({"restore", id}, dir.path());
    // Exit 2 with a hint about --yes; neither this nor the dry run may change the tree or add a
    // checkpoint.
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
    const auto dry = run_cli({"restore", id, "--dry-run"}, dir.path());
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_NE(dry.out.find("Dry run: nothing was changed."), std::string::npos) << dry.out;
    EXPECT_EQ(tree_contents(dir.path()), kEdited);
    EXPECT_EQ(listed_checkpoints(dir.path()).size(), 1u);

    const auto restored = run_cli({"restore", id, "--yes"}, dir.path());
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(tree_contents(dir.path()), kSaved);
    const auto listed = listed_checkpoints(dir.path());
    ASSERT_EQ(listed.size(), 2u);
    // Listings come newest first, so entry 0 is the checkpoint the restore took of the edited tree
    // before writing.
    const std::string saved_id = listed[0]["checkpoint_id"];
    EXPECT_EQ(listed[0]["trigger"], "safe_restore");
    EXPECT_NE(restored.out.find("Saved the tree as it was as checkpoint " + saved_id), std::string::npos)
        << restored.out;
    // The three files are notes.md and src/lib.rs written and scratch/tmp.txt deleted.
    EXPECT_NE(restored.out.find("Restored 3 files from " + id + ": 2 written, 1 deleted."), std::string::npos);

    const auto undo = undo_arguments(restored.out);
    // The printed undo line carries no --yes, so the test adds it before running the line, which
    // brings back the edited tree.
    ASSERT_EQ(undo, (std::vector<std::string>{"restore", saved_id})) << restored.out;
    auto undo_yes = undo;
    undo_yes.push_back("--yes");
    const auto undone = run_cli(undo_yes, dir.path());
    ASSERT_EQ(undone.exit_code, 0) << undone.err;
    EXPECT_EQ(tree_contents(dir.path()), kEdited);
}

TEST(CliRestore, ATreeEqualToTheNewestCheckpointIsNotSavedAgain) {
    TempDir dir;
    for (const auto& [path, content] : kSaved) write_file(dir / path, content);
    const auto first = checkpoint(dir);
    edit(dir);
    const auto newest = checkpoint(dir);

    const auto restored = run_cli({"restore", first, "-y"}, dir.path());
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(tree_contents(dir.path()), kSaved);
    // The edited tree already equals the newest checkpoint, so no safe_restore checkpoint is added
    // and the undo line names that newest checkpoint instead.
    EXPECT_EQ(listed_checkpoints(dir.path()).size(), 2u);
    EXPECT_EQ(undo_arguments(restored.out), (std::vector<std::string>{"restore", newest})) << restored.out;

    // Restoring the checkpoint the tree already equals changes and saves nothing.
    const auto again = run_cli({"restore", first, "-y"}, dir.path());
    EXPECT_EQ(again.exit_code, 0);
    // A tree that already equals the requested checkpoint changes nothing, saves nothing and still
    // exits 0.
    EXPECT_EQ(again.out, "Nothing to restore: the tree already matches checkpoint " + first + ".\n");
    EXPECT_EQ(listed_checkpoints(dir.path()).size(), 2u);
}

// A script that lost its executable bit: status, checkpoint and diff tell the flip, and the
// restore makes it executable again.
TEST(CliRestore, AFlippedExecutableBitIsShownCheckpointedAndRestored) {
    TempDir dir;
    const auto script = dir / "run.sh";
    write_file(script, "#!/bin/sh\necho hi\n");
    write_file(dir / "notes.md", "notes");
    namespace fs = std::filesystem;
    // Execute is set for owner, group and others before the first checkpoint and cleared for all
    // three after it, which status reports as 644 now against 755 saved.
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    const auto executable = [&] {
        return (fs::status(script).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    const auto first = checkpoint(dir);
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);

    const auto status = run_cli({"status"}, dir.path());
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // The 18 bytes are the unchanged script, so only the mode differs; notes.md is the one
    // unchanged file.
    EXPECT_NE(status.out.find("run.sh  (now 18 B), mode 644 -> 755"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("1 to replace, 0 to bring back, 0 to delete, 1 unchanged"), std::string::npos)
        << status.out;

    const auto second = checkpoint(dir, "lost +x");
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    const auto diff = run_cli({"diff", first, second}, dir.path());
    EXPECT_EQ(diff.exit_code, 0) << diff.err;
    // A diff from the first checkpoint to the second shows the mode going from 755 to 644, the
    // other way round from status.
    EXPECT_NE(diff.out.find("run.sh  mode 755 -> 644"), std::string::npos) << diff.out;

    const auto restored = run_cli({"restore", first, "--yes"}, dir.path());
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_TRUE(executable());
    EXPECT_EQ(read_file(script), "#!/bin/sh\necho hi\n");
    const auto after = run_cli({"status", first}, dir.path());
    EXPECT_NE(after.out.find("The tree matches checkpoint"), std::string::npos) << after.out;
}

TEST(CliRestore, ChosenFilesAndFoldersAreTakenFromTheCurrentFolderAndNothingElseChanges) {
    TempDir dir;
    write_file(dir / "src/a.rs", "a1");
    write_file(dir / "src/deep/b.rs", "b1");
    write_file(dir / "docs/x.md", "x1");
    const auto id = checkpoint(dir);
    write_file(dir / "src/a.rs", "a2");
    std::filesystem::remove(dir / "src/deep/b.rs");
    write_file(dir / "src/new.rs", "new");
    write_file(dir / "docs/x.md", "x2");

    // A file named from inside src/.
    const auto one = run_cli({"restore", id, "a.rs", "--yes"}, dir / "src");
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(tree_contents(dir.path()), (Tree{{"src/a.rs", "a1"}, {"src/new.rs", "new"}, {"docs/x.md", "x2"}}));

    // A folder stands for every file of the checkpoint below it; files it does not hold stay.
    write_file(dir / "src/a.rs", "a3");
    // "src/" restores a.rs and deep/b.rs from the checkpoint, while src/new.rs, which the
    // checkpoint does not hold, is kept.
    const auto folder = run_cli({"restore", id, "src/", "--yes"}, dir.path());
    ASSERT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(tree_contents(dir.path()),
              (Tree{{"src/a.rs", "a1"}, {"src/deep/b.rs", "b1"}, {"src/new.rs", "new"}, {"docs/x.md", "x2"}}));
    // A selective restore also saves the tree first, as a safe_restore checkpoint.
    EXPECT_EQ(listed_checkpoints(dir.path())[0]["trigger"], "safe_restore");
}

TEST(CliRestore, BadIdsAndPathsChangeNothingAndSaveNothing) {
    TempDir dir;
    write_file(dir / "a.txt", "a1");
    const auto id = checkpoint(dir);
    write_file(dir / "a.txt", "a2");
    TempDir elsewhere;
    write_file(elsewhere / "other.txt", "o");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string error;
    } const cases[] = {
        {{"restore", id, "../outside.txt", "-y"}, 2, "path is outside the project root"},
        {{"restore", id, (elsewhere / "other.txt").string(), "-y"}, 2, "path is outside the project root"},
        {{"restore", id, ".", "-y"}, 2, "path is outside the project root"},
        {{"restore", "bad/id", "-y"}, 2, "malformed checkpoint id"},
        {{"restore", "", "-y"}, 2, "malformed checkpoint id"},
        {{"restore", "19990101000000000000Z", "-y"}, 1, "checkpoint not found"},
        {{"restore", id, "missing.txt", "-y"}, 1, "no file or folder missing.txt in checkpoint " + id},
        {{"restore", id, "a.txt", "gone/", "--dry-run"}, 1, "no file or folder gone in checkpoint " + id},
        {{"restore", "-y"}, 2, "id is required"},
        {{"status", "bad\nid"}, 2, "malformed checkpoint id"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args, dir.path());
        // c.args[1] is the id or, for the case with none, "-y".
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[1] << ": " << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // Every case gives exactly one stderr line starting "error: " and leaves both the tree and
        // the single checkpoint alone, so nothing is saved before the input is checked.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(tree_contents(dir.path()), (Tree{{"a.txt", "a2"}}));
        EXPECT_EQ(listed_checkpoints(dir.path()).size(), 1u);
    }
}

TEST(CliRestore, AFailedRestoreKeepsTheSavedTreeAndTellsTheWayBack) {
    TempDir dir;
    write_file(dir / "a.txt", "a1");
    const auto id = checkpoint(dir);
    // Every stored object of the checkpoint damaged: the restore finds out before writing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / ".tarnwick/rust_objects")) {
        if (!entry.is_regular_file()) continue;
        // Write permission is added first so the overwrite succeeds even when an object file is
        // read-only.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        write_file(entry.path(), "damaged");
    }
    // The new content "a2" gets its own new object when the tree is saved, so the safe_restore
    // checkpoint stays readable.
    write_file(dir / "a.txt", "a2");

    const auto run = run_cli({"restore", id, "--yes"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const auto listed = listed_checkpoints(dir.path());
    // The safe_restore checkpoint is taken before the damage is found and is kept, and the output
    // names the command that returns to it.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["trigger"], "safe_restore");
    EXPECT_NE(
        run.out.find("To go back to how it was: tarnwick restore " + listed[0]["checkpoint_id"].get<std::string>()),
        std::string::npos)
        << run.out;
    // The damage is found before anything is written, so a.txt still holds a2.
    EXPECT_EQ(tree_contents(dir.path()), (Tree{{"a.txt", "a2"}}));
}

// A stored object damaged (other bytes of the same length) or gone: the message names the
// file it belongs to and the object, which the engine's answer leaves out, and the tree, or
// the folder of --target, is left as it was.
TEST(CliRestore, AFailedStoredObjectIsNamedWithItsFileAndChangesNothing) {
    const Tree saved = {{"a.txt", "alpha one\n"}, {"m.txt", "middle two\n"}, {"z.txt", "zulu three\n"}};
    const Tree edited = {{"a.txt", "edited a"}, {"m.txt", "edited m"}, {"z.txt", "edited z"}, {"new.txt", "later"}};
    const std::string hash = base::blake3_hex(saved.at("m.txt"));
    const auto damage = [](const std::filesystem::path& object) {
        std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
        std::string bytes = read_file(object);
        ASSERT_FALSE(bytes.empty());
        // XOR with 0x20 flips one bit of the first byte, so the object keeps its length and
        // differs only in content.
        bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
        write_file(object, bytes);
    };
    // ASSERT inside the lambda stops only the lambda; the test still runs.
    const auto remove = [](const std::filesystem::path& object) { ASSERT_TRUE(std::filesystem::remove(object)); };
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the id
        std::function<void(const std::filesystem::path&)> harm;
        std::string failure;
    };
    const std::string differs = "stored backup object does not match its catalogue row: its content differs";
    const Case cases[] = {
        {"full, damaged", {"--yes"}, damage, differs},
        {"chosen files, damaged", {"m.txt", "z.txt", "--yes"}, damage, differs},
        {"--target, damaged", {"--target"}, damage, differs},
        {"full, missing", {"--yes"}, remove, "backup object file missing"},
        {"chosen files, missing", {"m.txt", "z.txt", "--yes"}, remove, "backup object file missing"},
        {"--target, missing", {"--target"}, remove, "backup object file missing"},
    };
    // Each case builds a fresh project, so damage from one case never reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [path, content] : saved) write_file(dir / path, content);
        const auto id = checkpoint(dir);
        for (const auto& [path, content] : edited) write_file(dir / path, content);
        // Only m.txt's object is harmed; its hash is the BLAKE3 hex of "middle two\n".
        const auto object = store::object_path(dir.path(), hash);
        ASSERT_TRUE(object) << object.error();
        c.harm(*object);
        TempDir outside;
        const auto into = outside / "copy";
        std::filesystem::create_directory(into);

        std::vector<std::string> args{"restore", id};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // In the --target case the restore writes into an empty folder outside the project.
        if (args.back() == "--target") args.push_back(into.string());
        const auto run = run_cli(args, dir.path());
        EXPECT_EQ(run.exit_code, 1);
        // The error names m.txt and its object even though a.txt sorts before it, and the edited
        // tree and the empty target show that no file was written once one object failed.
        EXPECT_EQ(run.err, "error: restore of m.txt failed: " + c.failure + " (object " + hash + ")\n");
        EXPECT_EQ(tree_contents(dir.path()), edited);
        EXPECT_TRUE(std::filesystem::is_empty(into));
    }
}

TEST(CliRestore, SuggestNamesTheFilesAndTheCommandThatRestoresThem) {
    TempDir dir;
    write_file(dir / "keep.txt", "k");
    checkpoint(dir);
    write_file(dir / "src/gone.rs", "soon gone");
    write_file(dir / "edited.txt", "before");
    const auto id = checkpoint(dir);
    std::filesystem::remove(dir / "src/gone.rs");
    write_file(dir / "edited.txt", "after!");

    const auto run = run_cli({"suggest", id}, dir / "src");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Paths in the list are written relative to the project root, not to src/.
    EXPECT_NE(run.out.find("  missing now                     src/gone.rs\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  changed in the last 30 minutes  edited.txt\n"), std::string::npos) << run.out;
    // From inside src/ the paths are written so that the command reads them back right.
    EXPECT_NE(run.out.find("tarnwick restore " + id + " gone.rs ../edited.txt\n"), std::string::npos) << run.out;
}

// Without --yes the JSON restore is refused with exit 2; with it, stdout holds exactly two JSON
// lines.
TEST(CliRestore, JsonRestorePrintsTheSavesAnswerThenTheRestoresAnswer) {
    TempDir dir;
    write_file(dir / "a.txt", "a1");
    const auto id = checkpoint(dir);
    write_file(dir / "a.txt", "a2");

    EXPECT_EQ(run_cli({"--json", "restore", id}, dir.path()).exit_code, 2);
    const auto run = run_cli({"--json", "restore", id, "a.txt", "--yes"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::string saved, restored, extra;
    ASSERT_TRUE(std::getline(lines, saved) && std::getline(lines, restored));
    EXPECT_FALSE(std::getline(lines, extra));
    // The first line is the save of the tree before restoring, with the message "before restoring
    // <id>".
    EXPECT_EQ(json::parse(saved)["result"], "created");
    EXPECT_EQ(json::parse(saved)["message"], "before restoring " + id);
    // The second answer has every key of the shared result shape, the ones that do not apply set
    // to null, and restored_count 1 for the single file.
    EXPECT_EQ(
        json::parse(restored),
        json::parse(R"({"status":"ok","result":"restored_files","checkpoint_id":")" + id +
                    R"(","created_at":null,"message":null,"file_count":null,"total_size_bytes":null,"files":null,)"
                    R"("checkpoints":null,"pruned_count":null,"pruned_bytes":null,"diff":null,"preview":null,)"
                    R"("restored_count":1,"suggestions":null,"legacy_notice":null})"));
    EXPECT_EQ(tree_contents(dir.path()), (Tree{{"a.txt", "a1"}}));
}

}  // namespace
}  // namespace tarnwick::test
