// The stat cache and the restore that skips files through the engine executable, killed
// with SIGKILL after any one of their disk-changing system calls: the next command must
// work and answer exactly as it would with no cache at all.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "checkpoint/create.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/stat_cache.hpp"
#include "support/syscall_killer.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

using Tree = std::map<std::string, std::string>;

std::string request(const std::string& command, const fs::path& root, const std::string& members = "") {
    return "{\"command\":\"" + command + "\",\"root\":" + json_quote(root.string()) + members + "}";
}

nlohmann::json answer(const std::string& text, bool cache = true) {
    std::map<std::string, std::string> env;
    if (!cache) env["TARNWICK_NO_STAT_CACHE"] = "1";
    const auto run = run_engine(text, {}, env);
    EXPECT_EQ(run.exit_code, 0);
    return nlohmann::json::parse(run.out);
}

// What a snapshot with the cache sees equals what reading every file sees.
void expect_cache_agrees(const fs::path& root, const std::string& trial) {
    auto with = snapshot::take(root, snapshot::TakeOptions{.stat_cache = true});
    auto without = snapshot::take(root);
    ASSERT_TRUE(with && without) << trial;
    EXPECT_EQ(with->files(), without->files()) << trial;
}

// Gives every file new times (content unchanged), so the next snapshot rewrites the cache.
// The pauses let the file system's clock tick on: the cache records only files whose times
// are strictly older than its snapshot's start, and no event marks a tick.
void touch_all(const fs::path& root) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".tarnwick") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) ASSERT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), nullptr, 0), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void write_project(const fs::path& root) {
    for (int i = 0; i < 30; ++i) {
        write_file(root / ("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + (i % 2 ? ".txt" : ".bin")),
                   std::string(static_cast<std::size_t>(500 + i * 300), static_cast<char>('a' + i % 26)));
    }
}

TEST(StatCacheKill, KillingTheEngineWhileItWritesTheCacheChangesNoAnswer) {
    if (!syscall_killer_supported()) GTEST_SKIP() << "needs x86-64 ptrace";
    TempDir dir;
    write_project(dir.path());
    ASSERT_EQ(answer(request("checkpoint_create", dir.path(), ",\"message\":\"m\""))["result"], "created");
    const std::string create = request("checkpoint_create", dir.path(), ",\"message\":\"again\"");
    const std::string preview = request(
        "checkpoint_restore_preview", dir.path(),
        ",\"checkpoint_id\":" +
            json_quote(
                answer(request("checkpoint_list", dir.path()))["checkpoints"][0]["checkpoint_id"].get<std::string>()));
    const auto expected_preview = answer(preview, false);

    touch_all(dir.path());
    const auto whole = run_engine_killed_after(create, 0);
    ASSERT_FALSE(whole.killed);
    EXPECT_EQ(nlohmann::json::parse(whole.out)["result"], "no_changes");
    const int total = whole.mutations;
    ASSERT_GT(total, 2);
    for (int k = 1; k <= total; ++k) {
        const std::string trial = "killed after step " + std::to_string(k);
        touch_all(dir.path());
        const auto run = run_engine_killed_after(create, k);
        if (!run.killed) continue;  // threads made fewer calls this time
        EXPECT_EQ(answer(preview), expected_preview) << trial;
        EXPECT_EQ(answer(create)["result"], "no_changes") << trial;
        expect_cache_agrees(dir.path(), trial);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(StatCacheKill, KillingARestoreThatSkipsFilesLeavesATreeTheNextRestoreFinishes) {
    if (!syscall_killer_supported()) GTEST_SKIP() << "needs x86-64 ptrace";
    TempDir origin;
    write_project(origin.path());
    auto created = checkpoint::create::create_with_metadata(origin.path(), "m", {});
    ASSERT_TRUE(created && !created->unchanged());
    const std::string id = created->created->checkpoint_id;
    const Tree expected = tree_contents(origin.path());
    // Since then: a few files edited, two deleted, some made.
    for (int i = 0; i < 30; i += 6)
        write_file(origin / ("src/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin"), "edited");
    fs::remove(origin / "src/d1/f1.txt");
    fs::remove(origin / "src/d3/f3.txt");
    write_file(origin / "later/a.txt", "made later");
    write_file(origin / "src/d0/new.txt", "made later");
    snapshot::take(origin.path(), snapshot::TakeOptions{.stat_cache = true});  // a cache to start from

    const std::string restore = R"({"command":"checkpoint_restore","root":ROOT,"checkpoint_id":")" + id + "\"}";
    auto in = [&](const fs::path& project) {
        std::string out = restore;
        out.replace(out.find("ROOT"), 4, json_quote(project.string()));
        return out;
    };
    auto copy = [&](const fs::path& to) {
        fs::copy(origin.path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    int total = 0;
    {
        TempDir project;
        copy(project / "p");
        const auto run = run_engine_killed_after(in(project / "p"), 0);
        ASSERT_FALSE(run.killed);
        ASSERT_EQ(nlohmann::json::parse(run.out)["status"], "ok") << run.out;
        EXPECT_EQ(tree_contents(project / "p"), expected);
        total = run.mutations;
    }
    ASSERT_GT(total, 10);
    for (int k = 1; k <= total; ++k) {
        const std::string trial = "killed after step " + std::to_string(k);
        TempDir project;
        const fs::path root = project / "p";
        copy(root);
        const auto run = run_engine_killed_after(in(root), k);
        if (!run.killed) continue;
        const auto again = answer(in(root));
        ASSERT_EQ(again["status"], "ok") << trial << ": " << again.dump();
        EXPECT_EQ(tree_contents(root), expected) << trial;
        const auto preview =
            answer(request("checkpoint_restore_preview", root, ",\"checkpoint_id\":" + json_quote(id)));
        EXPECT_EQ(preview["preview"]["summary"]["unchanged_count"], expected.size()) << trial;
        expect_cache_agrees(root, trial);
        if (::testing::Test::HasFailure()) return;
    }
}

// Creation, the restore preview, the suggestions and the full restore all take the
// project's snapshot through the cache, and leave it describing the project.
TEST(StatCacheEndToEnd, EveryCommandComparingWithTheTreeRefreshesTheCache) {
    TempDir dir;
    write_project(dir.path());
    // A clock tick past the writes, so the files can be recorded at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(answer(request("checkpoint_create", dir.path(), ",\"message\":\"first\""))["result"], "created");
    write_file(dir / "src/d0/f0.bin", "edited");
    // The second checkpoint has a parent, so the suggestions compare it with the tree.
    const auto second = answer(request("checkpoint_create", dir.path(), ",\"message\":\"second\""));
    ASSERT_EQ(second["result"], "created");
    write_file(dir / "src/d0/f0.bin", "edited again");
    const std::string id_member = ",\"checkpoint_id\":" + json_quote(second["checkpoint_id"].get<std::string>());
    const std::string commands[] = {
        request("checkpoint_restore_preview", dir.path(), id_member),
        request("checkpoint_restore_suggestions", dir.path(), id_member),
        request("checkpoint_restore", dir.path(), id_member),
        request("checkpoint_create", dir.path(), ",\"message\":\"third\""),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        fs::remove(dir / ".tarnwick/stat_cache");
        // A clock tick past the last command's writes (the restore's above all).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(answer(command)["status"], "ok");
        const auto cache = snapshot::stat_cache::load(dir.path());
        ASSERT_TRUE(cache.has_value());
        EXPECT_GE(cache->records.size(), 29u);
    }
}

}  // namespace
}  // namespace tarnwick::test
