// A full restore through the engine executable, killed with SIGKILL after any one of its
// disk-changing system calls: the temporary files it was staging never enter the next
// snapshot, and the next restore removes them and completes the tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>

#include "base/temp_files.hpp"
#include "snapshot/snapshot.hpp"
#include "support/syscall_killer.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

std::string request(const std::string& command, const fs::path& root, const std::string& members = "") {
    return "{\"command\":\"" + command + "\",\"root\":" + json_quote(root.string()) + members + "}";
}

nlohmann::json answer(const std::string& text) {
    const auto run = run_engine(text);
    EXPECT_EQ(run.exit_code, 0);
    return nlohmann::json::parse(run.out);
}

std::size_t temporaries_below(const fs::path& root) {
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (base::temp_files::restore_writer_pid(it->path().filename().string())) ++count;
    }
    return count;
}

void edit(const fs::path& root) {
    for (int i = 0; i < 24; i += 2) {
        write_file(root / ("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"), "edited");
    }
    fs::remove_all(root / "src/d1");
    write_file(root / "later/made.txt", "made later");
}

TEST(RestoreKill, TemporariesOfAKilledRestoreStayOutOfSnapshotsAndTheNextRestoreRemovesThem) {
    if (!syscall_killer_supported()) GTEST_SKIP() << "needs x86-64 ptrace";
    TempDir dir;
    for (int i = 0; i < 24; ++i) {
        write_file(dir / ("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"),
                   std::string(static_cast<std::size_t>(300 + i * 200), static_cast<char>('a' + i)));
    }
    const auto created = answer(request("checkpoint_create", dir.path(), ",\"message\":\"m\""));
    ASSERT_EQ(created["result"], "created") << created;
    const auto target = tree_contents(dir.path());
    const std::string restore =
        request("checkpoint_restore", dir.path(),
                ",\"checkpoint_id\":" + json_quote(created["checkpoint_id"].get<std::string>()));

    edit(dir.path());
    const auto whole = run_engine_killed_after(restore, 0);
    ASSERT_FALSE(whole.killed);
    ASSERT_GT(whole.mutations, 0);
    const int step = std::max(1, whole.mutations / 40);
    bool some_left = false;
    for (int n = 1; n <= whole.mutations; n += step) {
        SCOPED_TRACE("killed after mutation " + std::to_string(n));
        edit(dir.path());
        const auto killed = run_engine_killed_after(restore, n);
        some_left = some_left || temporaries_below(dir.path()) > 0;
        auto snapshot = snapshot::collect(dir.path());
        ASSERT_TRUE(snapshot) << snapshot.error();
        for (const auto& file : *snapshot) {
            EXPECT_FALSE(base::temp_files::restore_writer_pid(file.path.filename().string())) << file.relative_path;
        }
        const auto again = answer(restore);
        EXPECT_EQ(again["result"], "restored") << again;
        EXPECT_EQ(temporaries_below(dir.path()), 0u);
        EXPECT_EQ(tree_contents(dir.path()), target);
    }
    EXPECT_TRUE(some_left) << "no kill landed while files were staged";
}

}  // namespace
}  // namespace tarnwick::test
