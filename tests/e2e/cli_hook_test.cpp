// Commit checkpoints through `tarnwick hook install`: the post-commit hook in each of the
// places git looks for it, the switch, and a hook that never fails a commit.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "db/schema.hpp"
#include "support/cli_support.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// status stays −1 when the pipe cannot be opened. Otherwise it holds pclose's wait status, which
// is 0 only for a clean exit.
struct Shell {
    std::string out;
    int status = -1;
};

// A shell command in `dir`: its standard output, and standard error after it.
Shell shell(const fs::path& dir, const std::string& command) {
    // The command is grouped, so 2>&1 merges the standard error of all its parts. The folder is
    // quoted with json_quote.
    const std::string line = "cd " + json_quote(dir.string()) + " && ( " + command + " ) 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    Shell out;
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out.out += buffer.data();
    out.status = ::pclose(pipe);
    return out;
}

// The checkpoint's commit sha is read straight from the catalogue. Any failed step is recorded,
// and a missing value gives "".
std::string commit_sha_of(const fs::path& root, const std::string& checkpoint_id) {
    auto db = db::open_catalogue(root);
    EXPECT_TRUE(db.has_value());
    auto row = db->prepare("SELECT git_commit_sha FROM checkpoints WHERE checkpoint_id = ?");
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(row->bind_text(1, checkpoint_id).has_value());
    EXPECT_TRUE(row->step().value_or(false));
    return row->text(0).value_or("");
}

struct HookCase {
    const char* name;
    // before and after may be null, and null ones are skipped.
    std::function<void(const fs::path&)> before;  // before `hook install`
    fs::path hook;                                // where the hook must be, relative to the root
    std::function<void(const fs::path&)> after;   // after install, before the commit
    bool checkpoint = true;                       // the commit gets one
};

// Each case builds a fresh repository and may prepare it. It then installs twice, commits, checks
// the checkpoint, uninstalls and expects the hook file back as it was.
TEST(CliHook, ACommitGetsACheckpointWhereverGitLooksForTheHook) {
    // The existing hook ends with exit 0 and appends to a marker file, which shows that it still
    // ran alongside the checkpoint.
    const std::string existing = "#!/bin/sh\necho ran >> existing-hook-ran\nexit 0\n";
    const HookCase cases[] = {
        {"no hook yet", nullptr, ".git/hooks/post-commit", nullptr},
        {"an existing hook that exits early",
         [&](const fs::path& r) {
             write_file(r / ".git/hooks/post-commit", existing);
             ::chmod((r / ".git/hooks/post-commit").c_str(), 0755);
         },
         ".git/hooks/post-commit", nullptr},
        {"core.hooksPath", [](const fs::path& r) { shell(r, "git config core.hooksPath my-hooks"); },
         "my-hooks/post-commit", nullptr},
        {"switch off", nullptr, ".git/hooks/post-commit",
         [](const fs::path& r) {
             // The switch is turned off after install, so the hook is in place but the commit gets
             // no checkpoint.
             EXPECT_EQ(run_cli({"config", "auto-backup", "off"}, r).exit_code, 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir.path();
        // A user name and email let the commit succeed.
        ASSERT_EQ(shell(root, "git init -q && git config user.email t@t && git config user.name t").status, 0);
        if (c.before) c.before(root);
        // Empty text means no hook existed before install, so uninstall must delete the file.
        const std::string before_text = fs::exists(root / c.hook) ? read_file(root / c.hook) : "";
        const auto installed = run_cli({"hook", "install"}, root);
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        ASSERT_TRUE(fs::exists(root / c.hook));
        // The hook must be executable by its owner, or git skips it.
        EXPECT_NE(fs::status(root / c.hook).permissions() & fs::perms::owner_exec, fs::perms::none);
        // Installing twice changes nothing.
        const std::string hook_text = read_file(root / c.hook);
        ASSERT_EQ(run_cli({"hook", "install"}, root).exit_code, 0);
        EXPECT_EQ(read_file(root / c.hook), hook_text);
        if (c.after) c.after(root);

        write_file(root / "f.txt", "one");
        // Two -m give a subject and a body. The checkpoint message uses only the subject, while
        // git_commit_message keeps both, separated by a blank line.
        const Shell committed = shell(root, "git add f.txt && git commit -qm 'Add f' -m 'The body.'");
        ASSERT_EQ(committed.status, 0) << committed.out;
        // On success the hook prints nothing into the commit's output.
        EXPECT_EQ(committed.out, "");
        const auto listed = listed_checkpoints(root);
        if (!c.checkpoint) {
            EXPECT_TRUE(listed.empty()) << listed.dump();
        } else {
            ASSERT_EQ(listed.size(), 1u) << listed.dump();
            EXPECT_EQ(listed[0]["trigger"], "post_commit");
            EXPECT_EQ(listed[0]["message"], "tarnwick: checkpoint - Add f");
            EXPECT_EQ(listed[0]["git_commit_message"], "Add f\n\nThe body.");
            // The first 40 characters of rev-parse are the full sha without its newline.
            EXPECT_EQ(commit_sha_of(root, listed[0]["checkpoint_id"]),
                      shell(root, "git rev-parse HEAD").out.substr(0, 40));
        }
        // The earlier hook still ran.
        if (!before_text.empty()) EXPECT_EQ(read_file(root / "existing-hook-ran"), "ran\n");

        // Uninstall either removes the hook or puts back the earlier text exactly.
        const auto removed = run_cli({"hook", "uninstall"}, root);
        ASSERT_EQ(removed.exit_code, 0) << removed.err;
        if (before_text.empty()) {
            EXPECT_FALSE(fs::exists(root / c.hook));
        } else {
            EXPECT_EQ(read_file(root / c.hook), before_text);
        }
    }
}

TEST(CliHook, OutsideARepositoryInstallFails) {
    TempDir dir;
    const auto run = run_cli({"hook", "install"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("not a git repository"), std::string::npos) << run.err;
    // The failed install creates no metadata folder.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));
}

TEST(CliHook, AFailedCheckpointPrintsOneLineAndTheCommitStands) {
    TempDir dir;
    const fs::path root = dir.path();
    ASSERT_EQ(shell(root, "git init -q && git config user.email t@t && git config user.name t").status, 0);
    ASSERT_EQ(run_cli({"hook", "install"}, root).exit_code, 0);
    // No metadata folder can be made where a file stands.
    fs::remove_all(root / ".tarnwick");
    write_file(root / ".tarnwick", "in the way");
    write_file(root / "f.txt", "one");
    const Shell committed = shell(root, "git add f.txt && git commit -qm one");
    ASSERT_EQ(committed.status, 0) << committed.out;
    // The commit succeeds, and the hook's failure is a single line of output.
    EXPECT_EQ(std::count(committed.out.begin(), committed.out.end(), '\n'), 1) << committed.out;
    EXPECT_TRUE(committed.out.starts_with("tarnwick: no checkpoint after this commit: ")) << committed.out;
    // The commit is in the history.
    EXPECT_EQ(shell(root, "git log --format=%s").out, "one\n");
}

// auto-backup starts on and ai-enhancement starts off. A value set in one run is read back in the
// next.
TEST(CliConfig, TheTwoSwitchesReadAndSet) {
    TempDir dir;
    EXPECT_EQ(run_cli({"config", "auto-backup"}, dir.path()).out, "on\n");
    EXPECT_EQ(run_cli({"config", "auto-backup", "off"}, dir.path()).out, "off\n");
    EXPECT_EQ(run_cli({"config", "auto-backup"}, dir.path()).out, "off\n");
    EXPECT_EQ(run_cli({"config", "ai-enhancement"}, dir.path()).out, "off\n");
    EXPECT_EQ(run_cli({"config", "ai-enhancement", "on"}, dir.path()).out, "on\n");
    // With --json the answer is the engine's JSON line.
    EXPECT_EQ(run_cli({"--json", "config", "ai-enhancement"}, dir.path()).out,
              "{\"status\":\"ok\",\"result\":\"ai_enhancement_status\",\"enabled\":true}\n");
    // A value other than on or off is a usage error with status 2.
    EXPECT_EQ(run_cli({"config", "auto-backup", "maybe"}, dir.path()).exit_code, 2);
}

}  // namespace
}  // namespace tarnwick::test
