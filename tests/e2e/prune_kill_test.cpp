// A prune or retention run killed with SIGKILL after any one of its disk-changing system
// calls must leave every checkpoint still in the catalogue restorable, byte for byte, and
// a later run must finish the job.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "restore/restore.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/syscall_killer.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

using Tree = std::map<std::string, std::string>;

// Content shown by size and digest, so a mismatch reads in one line.
std::string digest(const std::string& content) {
    return std::to_string(content.size()) + ":" + base::blake3_hex(content).substr(0, 12);
}

Tree digests(const Tree& contents) {
    Tree out;
    for (const auto& [path, content] : contents) out[path] = digest(content);
    return out;
}

// The project history every trial starts from, and what each checkpoint must restore to:
// two legacy checkpoints, then five object-store checkpoints whose files are changed,
// added, removed and changed back, so that the removed ones share objects with the kept.
struct Fixture {
    TempDir origin;
    std::map<std::string, Tree> expected;

    Fixture() {
        {
            auto db = open_test_catalogue(origin.path());
            for (int i = 0; i < 2; ++i) {
                const std::string id = "legacy" + std::to_string(i);
                insert_checkpoint(db, CheckpointRow{.id = id,
                                                    .created_at = "2020-01-0" + std::to_string(i + 1) + "T00:00:00Z",
                                                    .engine_version = std::nullopt});
                const Tree tree{{"a.txt", "alpha " + std::to_string(i)}, {"dir/b.bin", std::string(3000 + i, 'b')}};
                for (const auto& [path, content] : tree) {
                    const std::string storage = ".tarnwick/rust_checkpoints/" + id + "/files/" + path;
                    insert_file(db, id, path, std::nullopt, storage);
                    write_file(origin / storage, content);
                }
                expected[id] = digests(tree);
            }
            // Retention keeps the newest two as well; every other rule is off.
            exec(db,
                 "UPDATE retention_policy SET keep_latest = 2, min_keep = 2, keep_daily_days = 0, "
                 "keep_weekly_weeks = 0, max_age_days = 0, max_total_size_bytes = 0");
        }
        const std::string text(4000, 't'), binary = "\x01\x02" + std::string(2500, '\0');
        write_file(origin / "a.txt", text);
        write_file(origin / "b.bin", binary);
        write_file(origin / "c/d.json", R"({"k": 1})");
        checkpoint();
        write_file(origin / "b.bin", binary + "changed");
        checkpoint();
        write_file(origin / "a.txt", text + "more");
        write_file(origin / "c/e.txt", std::string(900, 'e'));
        checkpoint();
        write_file(origin / "b.bin", binary);  // back to an object the oldest one made
        fs::remove(origin / "c/d.json");
        checkpoint();
        write_file(origin / "c/e.txt", "short");
        checkpoint();
    }

    void checkpoint() {
        auto created = checkpoint::create::create_with_metadata(origin.path(), "step", {});
        if (!created || created->unchanged()) throw std::runtime_error("fixture checkpoint failed");
        expected[created->created->checkpoint_id] = digests(tree_contents(origin.path()));
    }

    // A fresh project holding a copy of the metadata directory.
    void copy_to(const fs::path& project) const {
        fs::copy(origin / ".tarnwick", project / ".tarnwick", fs::copy_options::recursive);
    }
};

// The project tree after a full restore of one checkpoint.
Tree restored(const fs::path& project, const std::string& id) {
    if (auto done = restore::restore(project, id); !done) return {{"<restore failed>", done.error()}};
    return digests(tree_contents(project));
}

// Every checkpoint left in the catalogue restores exactly; returns how many are left.
std::size_t check_remaining(const Fixture& fixture, const fs::path& project, const std::string& trial) {
    std::vector<std::string> ids;
    {
        auto db = db::open_catalogue(project);
        EXPECT_TRUE(db.has_value()) << trial << ": " << db.error();
        if (!db) return 0;
        ids = column(*db, "SELECT checkpoint_id FROM checkpoints ORDER BY checkpoint_id");
    }
    for (const auto& id : ids) {
        EXPECT_EQ(restored(project, id), fixture.expected.at(id)) << trial << ", checkpoint " << id;
    }
    return ids.size();
}

struct Command {
    const char* name;
    std::string request;  // with ROOT standing for the project root
    std::size_t survivors;
};

std::string with_root(const std::string& request, const fs::path& root) {
    std::string out = request;
    out.replace(out.find("ROOT"), 4, json_quote(root.string()));
    return out;
}

void kill_at_every_step(const Fixture& fixture, const Command& command) {
    int total = 0;
    {
        TempDir project;
        fixture.copy_to(project.path());
        const auto run = run_engine_killed_after(with_root(command.request, project.path()), 0);
        ASSERT_FALSE(run.killed);
        const auto answer = nlohmann::json::parse(run.out);
        ASSERT_EQ(answer["status"], "ok") << run.out;
        EXPECT_EQ(check_remaining(fixture, project.path(), "uninterrupted"), command.survivors);
        total = run.mutations;
    }
    ASSERT_GT(total, 5);
    std::fprintf(stderr, "%s: %d steps\n", command.name, total);
    for (int k = 1; k <= total; ++k) {
        const std::string trial = std::string(command.name) + " killed after step " + std::to_string(k);
        TempDir project;
        fixture.copy_to(project.path());
        const auto run = run_engine_killed_after(with_root(command.request, project.path()), k);
        ASSERT_TRUE(run.killed) << trial;
        check_remaining(fixture, project.path(), trial);

        const auto rerun = run_engine(with_root(command.request, project.path()));
        const auto answer = nlohmann::json::parse(rerun.out);
        ASSERT_EQ(answer["status"], "ok") << trial << ": " << rerun.out;
        EXPECT_EQ(check_remaining(fixture, project.path(), trial + ", then run again"), command.survivors);
        if (::testing::Test::HasFailure()) return;  // one broken state is enough to read
    }
}

TEST(PruneKill, EveryRemainingCheckpointRestoresAfterAKillAtAnyStep) {
    if (!syscall_killer_supported()) GTEST_SKIP() << "needs x86-64 ptrace";
    const Fixture fixture;
    kill_at_every_step(fixture, {"prune", R"({"command":"checkpoint_prune","root":ROOT,"keep_latest":2})", 2});
}

TEST(RetentionKill, EveryRemainingCheckpointRestoresAfterAKillAtAnyStep) {
    if (!syscall_killer_supported()) GTEST_SKIP() << "needs x86-64 ptrace";
    const Fixture fixture;
    kill_at_every_step(fixture, {"retention", R"({"command":"retention_apply","root":ROOT})", 2});
}

}  // namespace
}  // namespace tarnwick::test
