// The watching daemon's answer to `checkpoint_create`: every answer, whether it took the
// short way or the full one, is the answer a one-shot engine gives on a copy of the same
// project (catalogue included) made just before, and the short way is taken exactly when
// neither the tree nor the catalogue changed.
#include "ipc/daemon_unchanged.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/sqlite.hpp"
#include "ipc/daemon_watch.hpp"
#include "support/cli_support.hpp"
#include "support/test_support.hpp"

namespace tarnwick::ipc {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Project {
    TempDir tmp;
    fs::path root = tmp / "project";
    int copies = 0;

    Project() {
        write_file(root / "src/a.txt", "alpha");
        write_file(root / "src/lib/b.txt", "beta");
        write_file(root / "docs/c.md", "gamma");
        write_file(root / ".tarnwick/config.yaml", "x: 1");
    }

    // The project as it is now, in a folder of its own.
    fs::path copy() {
        const fs::path to = tmp / ("copy" + std::to_string(++copies));
        const auto run = test::copy_as_another_process(root, to);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return to;
    }
};

// Lets the clock move past every change made so far: files of the metadata folder, which
// no watch hears, count as unchanged only when written before the snapshot that read
// them began. A clock tick has no event to wait for, so this sleeps; 30 ms is many ticks
// of any clock a file system keeps.
void let_the_clock_pass() { std::this_thread::sleep_for(30ms); }

std::string create_request(const fs::path& root) {
    return R"({"command":"checkpoint_create","root":)" + test::json_quote(root.string()) + R"(,"message":"m"})";
}

// An answer with what differs between any two creations (the new id and time) taken out.
nlohmann::json comparable(nlohmann::json answer) {
    answer.erase("checkpoint_id");
    answer.erase("created_at");
    return answer;
}

nlohmann::json one_shot(const std::string& request) {
    const auto run = test::run_engine(request);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

std::string newest_id(const fs::path& root) {
    return test::listed_checkpoints(root)[0]["checkpoint_id"].get<std::string>();
}

struct Step {
    const char* name;
    std::function<void(Project&)> change;
    bool short_way;  // answered without the full way
    const char* result;
};

TEST(DaemonUnchangedTest, EveryAnswerIsTheOneShotEnginesAndTheShortWayOnlyWhenNothingChanged) {
    Project p;
    WatchSettings settings;
    settings.quiet = 1h;
    settings.max_wait = 1h;
    auto watching = AutoCheckpoints::start(p.root, settings);
    ASSERT_TRUE(watching.has_value()) << watching.error();
    AutoCheckpoints& daemon = **watching;
    std::string first_id;

    const Step steps[] = {
        {"the first checkpoint", [](Project&) {}, false, "created"},
        {"nothing changed", [](Project&) {}, true, "no_changes"},
        {"nothing changed, again", [](Project&) {}, true, "no_changes"},
        {"a file edited and edited back",
         [](Project& p) {
             write_file(p.root / "src/a.txt", "edited");
             write_file(p.root / "src/a.txt", "alpha");
         },
         false, "no_changes"},
        {"nothing changed since", [](Project&) {}, true, "no_changes"},
        {"another process pins and unpins the base",
         [](Project& p) {
             const std::string id = newest_id(p.root);
             EXPECT_EQ(test::run_cli({"pin", id}, p.root).exit_code, 0);
             EXPECT_EQ(test::run_cli({"unpin", id}, p.root).exit_code, 0);
         },
         false, "no_changes"},
        {"another process checkpoints a change",
         [](Project& p) {
             write_file(p.root / "src/lib/b.txt", "beta, edited");
             EXPECT_EQ(one_shot(create_request(p.root))["result"], "created");
         },
         false, "no_changes"},
        {"a file of the metadata folder, which no watch hears",
         [](Project& p) { write_file(p.root / ".tarnwick/notes.txt", "kept"); }, false, "created"},
        {"nothing changed after it", [](Project&) {}, true, "no_changes"},
        {"a file of the metadata folder removed", [](Project& p) { fs::remove(p.root / ".tarnwick/notes.txt"); }, false,
         "created"},
        {"another process restores the first checkpoint",
         [&first_id](Project& p) {
             const std::string request = R"({"command":"checkpoint_restore","root":)" +
                                         test::json_quote(p.root.string()) + R"(,"checkpoint_id":")" + first_id + "\"}";
             EXPECT_EQ(one_shot(request)["result"], "restored");
         },
         false, "created"},
        {"nothing changed after the restore", [](Project&) {}, true, "no_changes"},
        {"another writer removes the base",
         [](Project& p) {
             auto db = base::sqlite::Connection::open(p.root / ".tarnwick/tarnwick.db", SQLITE_OPEN_READWRITE, 5000);
             ASSERT_TRUE(db.has_value()) << db.error();
             const std::string id = newest_id(p.root);
             ASSERT_TRUE(db->exec("DELETE FROM checkpoint_files WHERE checkpoint_id = '" + id +
                                  "'; DELETE FROM checkpoints WHERE checkpoint_id = '" + id + "'"));
         },
         false, "created"},
        {"another process prunes every checkpoint",
         [](Project& p) {
             const std::string request = R"({"command":"checkpoint_prune","root":)" +
                                         test::json_quote(p.root.string()) + R"(,"keep_latest":0})";
             EXPECT_EQ(one_shot(request)["result"], "pruned");
         },
         false, "created"},
        {"nothing changed after the prune", [](Project&) {}, true, "no_changes"},
        {"the catalogue removed",
         [](Project& p) {
             for (const char* name : {"tarnwick.db", "tarnwick.db-wal", "tarnwick.db-shm"}) {
                 fs::remove(p.root / ".tarnwick" / name);
             }
         },
         false, "created"},
        {"nothing changed in the new catalogue", [](Project&) {}, true, "no_changes"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(p);
        let_the_clock_pass();
        const auto expected = one_shot(create_request(p.copy()));
        const std::uint64_t before = daemon.unchanged().answered();
        auto request = decode_request(create_request(p.root));
        ASSERT_TRUE(request.has_value()) << request.error();
        auto encoded = encode_response(daemon.answer(std::move(*request)));
        ASSERT_TRUE(encoded.has_value()) << encoded.error();
        daemon.settle();
        const auto got = nlohmann::json::parse(*encoded);
        EXPECT_EQ(got["result"], step.result) << got.dump();
        EXPECT_EQ(comparable(got), comparable(expected));
        EXPECT_EQ(daemon.unchanged().answered() - before, step.short_way ? 1u : 0u);
        if (first_id.empty()) first_id = newest_id(p.root);
    }
}

TEST(DaemonUnchangedTest, AFailedCreationForgetsTheProof) {
    Project p;
    auto watching = AutoCheckpoints::start(p.root, WatchSettings{.quiet = 1h, .max_wait = 1h});
    ASSERT_TRUE(watching.has_value()) << watching.error();
    AutoCheckpoints& daemon = **watching;
    auto ask = [&] {
        let_the_clock_pass();
        auto encoded = encode_response(daemon.answer(*decode_request(create_request(p.root))));
        daemon.settle();
        return nlohmann::json::parse(*encoded);
    };
    EXPECT_EQ(ask()["result"], "created");
    EXPECT_TRUE(daemon.unchanged().proven());
    // An ignore file that leads nowhere fails every snapshot.
    fs::create_symlink("missing", p.root / ".tarnwickignore");
    EXPECT_EQ(ask()["status"], "error");
    EXPECT_FALSE(daemon.unchanged().proven());
    fs::remove(p.root / ".tarnwickignore");
    EXPECT_EQ(ask()["result"], "no_changes");
    EXPECT_EQ(daemon.unchanged().answered(), 0u);
    EXPECT_EQ(ask()["result"], "no_changes");
    EXPECT_EQ(daemon.unchanged().answered(), 1u);
}

}  // namespace
}  // namespace tarnwick::ipc
