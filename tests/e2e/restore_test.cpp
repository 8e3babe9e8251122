// Restoring through the engine executable: a checkpoint made, the tree changed, the
// change previewed, suggested, and undone, each as one request on standard input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

nlohmann::json ask(const std::string& request) {
    const auto run = run_engine(request);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
    return nlohmann::json::parse(run.out);
}

std::string request(const std::string& command, const TempDir& dir, const std::string& members = "") {
    return "{\"command\":\"" + command + "\",\"root\":" + json_quote(dir.path().string()) + members + "}";
}

TEST(RestoreEndToEnd, PreviewThenRestoreUndoesTheChangesSinceACheckpoint) {
    TempDir dir;
    write_file(dir / "notes.md", "first draft");
    write_file(dir / "src/lib.rs", "fn main() {}");
    const auto created = ask(request("checkpoint_create", dir, ",\"message\":\"before the edit\""));
    ASSERT_EQ(created["result"], "created") << created;
    const std::string id = created["checkpoint_id"];
    const std::string id_member = ",\"checkpoint_id\":" + json_quote(id);

    write_file(dir / "notes.md", "overwritten by mistake");
    std::filesystem::remove(dir / "src/lib.rs");
    write_file(dir / "scratch/tmp.txt", "made later");

    const auto preview = ask(request("checkpoint_restore_preview", dir, id_member));
    EXPECT_EQ(preview["result"], "previewed");
    EXPECT_EQ(
        preview["preview"]["summary"],
        nlohmann::json::parse(R"({"replace_count":1,"restore_missing_count":1,"delete_count":1,"unchanged_count":0})"));

    const auto files_preview =
        ask(request("checkpoint_restore_files_preview", dir, id_member + ",\"relative_paths\":[\"notes.md\"]"));
    EXPECT_EQ(files_preview["preview"]["selected_files"].size(), 1u);

    const auto bad =
        ask(request("checkpoint_restore_files_safe", dir, id_member + ",\"relative_paths\":[\"..\\\\x\"]"));
    EXPECT_EQ(bad, nlohmann::json::parse(R"({"status":"error","code":"CHECKPOINT_RESTORE_FILES_FAILED",)"
                                         R"("message":"selected file missing from checkpoint"})"));

    const auto restored = ask(request("checkpoint_restore", dir, id_member));
    EXPECT_EQ(restored["status"], "ok") << restored;
    EXPECT_EQ(restored["result"], "restored");
    EXPECT_EQ(restored["checkpoint_id"], id);
    EXPECT_EQ(tree_contents(dir.path()),
              (std::map<std::string, std::string>{{"notes.md", "first draft"}, {"src/lib.rs", "fn main() {}"}}));

    const auto diff =
        ask("{\"command\":\"checkpoint_diff\",\"root\":" + json_quote(dir.path().string()) +
            ",\"from_checkpoint_id\":" + json_quote(id) + ",\"to_checkpoint_id\":" + json_quote(id) + "}");
    EXPECT_EQ(diff["diff"]["summary"]["unchanged_count"], 2);
}

TEST(RestoreEndToEnd, AnUnknownCheckpointIsAnErrorForEveryRestoreCommand) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    ASSERT_EQ(ask(request("checkpoint_create", dir, ",\"message\":\"m\""))["result"], "created");
    const std::string id_member = ",\"checkpoint_id\":\"19990101000000000000Z\"";
    const std::pair<std::string, std::string> cases[] = {
        {request("checkpoint_restore", dir, id_member), "CHECKPOINT_RESTORE_FAILED"},
        {request("checkpoint_restore_preview", dir, id_member), "CHECKPOINT_PREVIEW_FAILED"},
        {request("checkpoint_restore_files_preview", dir, id_member + ",\"relative_paths\":[]"),
         "CHECKPOINT_PREVIEW_FAILED"},
        {request("checkpoint_restore_files_safe", dir, id_member + ",\"relative_paths\":[]"),
         "CHECKPOINT_RESTORE_FILES_FAILED"},
        {request("checkpoint_restore_suggestions", dir, id_member + ",\"cap\":null"), "CHECKPOINT_SUGGESTIONS_FAILED"},
    };
    for (const auto& [text, code] : cases) {
        const auto out = ask(text);
        EXPECT_EQ(out["code"], code) << text;
        EXPECT_EQ(out["message"], "checkpoint not found") << text;
    }
    EXPECT_EQ(tree_contents(dir.path()), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// A request run with `mount_point` covered by a fresh 1 MiB file system, in a mount
// namespace of its own; standard error ends with what that file system holds afterwards.
// Nothing when this machine does not let the test mount one.
std::optional<EngineRun> with_small_file_system(const fs::path& mount_point, const std::string& input) {
    const std::string script =
        "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 0; echo mounted >&2; \"$2\"; ls -A \"$1\" >&2";
    auto run = run_executable("/usr/bin/unshare", input,
                              {"-m", "sh", "-c", script, "sh", mount_point.string(), engine_path()});
    if (run.err.rfind("mounted\n", 0) != 0) return std::nullopt;
    run.err.erase(0, 8);
    return run;
}

// The free space of every file system that receives files is checked before anything is
// deleted or written: a file too large for the small file system it belongs on fails the
// restore with the tree as it was, and a file that fits is written there.
TEST(RestoreEndToEnd, AFileSystemTooSmallForItsFilesIsFoundBeforeAnythingChanges) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "small/big.bin", incompressible(2 << 20));
    write_file(dir / "small/little.bin", "little");
    const auto created = ask(request("checkpoint_create", dir, ",\"message\":\"m\""));
    ASSERT_EQ(created["result"], "created") << created;
    const std::string id_member = ",\"checkpoint_id\":" + json_quote(created["checkpoint_id"].get<std::string>());
    write_file(dir / "a.txt", "edited");
    write_file(dir / "later.txt", "made later");

    const auto refused = with_small_file_system(dir / "small", request("checkpoint_restore", dir, id_member));
    if (!refused) GTEST_SKIP() << "this machine does not let the test mount a small file system";
    const auto answer = nlohmann::json::parse(refused->out);
    EXPECT_EQ(answer["code"], "CHECKPOINT_RESTORE_FAILED") << answer;
    EXPECT_TRUE(
        answer["message"].get<std::string>().starts_with("not enough free disk space to restore small/big.bin: "))
        << answer;
    EXPECT_EQ(refused->err, "");  // nothing staged on the small file system
    EXPECT_EQ(read_file(dir / "a.txt"), "edited");
    EXPECT_EQ(read_file(dir / "later.txt"), "made later");

    const auto selected = with_small_file_system(
        dir / "small",
        request("checkpoint_restore_files_safe", dir, id_member + ",\"relative_paths\":[\"small/little.bin\"]"));
    ASSERT_TRUE(selected);
    EXPECT_EQ(nlohmann::json::parse(selected->out)["status"], "ok") << selected->out;
    EXPECT_EQ(selected->err, "little.bin\n");
}

}  // namespace
}  // namespace tarnwick::test
