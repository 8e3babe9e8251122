// The store beside a git repository: git neither lists, stages nor cleans `.tarnwick/`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>

#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// Runs a shell command in `dir` and returns what it printed.
std::string shell(const fs::path& dir, const std::string& command) {
    // The directory is quoted with json_quote before being spliced into the shell line, and stderr
    // is merged into stdout so that git's complaints appear in the returned text and in any
    // failure message.
    const std::string line = "cd " + json_quote(dir.string()) + " && " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buffer{};
    while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    // A nonzero exit status fails the test without stopping it, and the captured output is still
    // returned to the caller.
    if (pipe != nullptr) EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
    return out;
}

TEST(GitCoexistence, GitCleanAndGitAddLeaveTheStoreAlone) {
    TempDir dir;
    // A local identity is set so that the commit below succeeds on machines that have no global
    // git configuration.
    shell(dir.path(), "git init -q && git config user.email t@t && git config user.name t");
    write_file(dir / "tracked.txt", "tracked");
    shell(dir.path(), "git add tracked.txt && git commit -qm one");
    const auto created = nlohmann::json::parse(
        run_engine(R"({"command":"checkpoint_create","root":)" + json_quote(dir.path().string()) + R"(,"message":"m"})")
            .out);
    ASSERT_EQ(created["result"], "created") << created.dump();

    // Empty porcelain output means git sees nothing untracked or modified, even though the
    // checkpoint just created the store.
    EXPECT_EQ(shell(dir.path(), "git status --porcelain"), "");
    write_file(dir / "new.txt", "untracked");
    shell(dir.path(), "git clean -fdq");
    EXPECT_FALSE(fs::exists(dir / "new.txt"));
    EXPECT_TRUE(fs::exists(dir / ".tarnwick/tarnwick.db"));
    shell(dir.path(), "git add -A");
    // An empty staged list after `git add -A` shows that git picked up none of the store's files.
    EXPECT_EQ(shell(dir.path(), "git diff --cached --name-only"), "");
    const auto listed = nlohmann::json::parse(
        run_engine(R"({"command":"checkpoint_list","root":)" + json_quote(dir.path().string()) + "}").out);
    EXPECT_EQ(listed["checkpoints"].size(), 1u) << listed.dump();
}

}  // namespace
}  // namespace tarnwick::test
