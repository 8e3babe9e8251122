// The engine executable killed with SIGKILL at random moments of a checkpoint creation, a
// full restore and a retention run, on a generated project. After every kill the
// catalogue passes SQLite's integrity check, every checkpoint still listed restores byte
// for byte, and the next creation succeeds. An interrupted full restore leaves a mix of old
// and new files: running it again completes it, and the "safe_restore" checkpoint taken
// just before it brings back every byte the user had.
//
// The default run is short. The full run (about 20,000 files, 20 kills of each kind):
//   scripts/crash_run.sh [seed]
// which sets TARNWICK_CRASH_FILES, TARNWICK_CRASH_KILLS and TARNWICK_CRASH_SEED; the seed of
// a failed run, printed with the failure, replays its files, changes and kill delays.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "db/schema.hpp"
#include "support/cli_support.hpp"
#include "support/daemon_support.hpp"
#include "support/running_engine.hpp"
#include "support/test_support.hpp"
#include "support/wait_events.hpp"

namespace tarnwick::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Tree = std::map<std::string, std::string>;  // relative path -> digest of the content

unsigned long env_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' ? value : fallback;
}

struct Config {
    unsigned long files = env_number("TARNWICK_CRASH_FILES", 400);
    unsigned long kills = env_number("TARNWICK_CRASH_KILLS", 2);
    unsigned long seed = env_number("TARNWICK_CRASH_SEED", 20261217);
};

std::string text_of(std::mt19937_64& gen, std::size_t size) {
    static const char* words[] = {"let ", "value ", "= ", "return ", "x;\n", "{\n", "}\n", "// note\n"};
    std::string out;
    while (out.size() < size) out += words[gen() % 8];
    out.resize(size);
    return out;
}

std::string bytes_of(std::mt19937_64& gen, std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// One file of the generated project: mostly small text, some binary, a few large.
std::string content_for(std::mt19937_64& gen, unsigned long index) {
    if (index % 997 == 0) return bytes_of(gen, 300000 + gen() % 300000);
    if (index % 5 == 0) return bytes_of(gen, 200 + gen() % 12000);
    return text_of(gen, 50 + gen() % 6000);
}

std::string file_name(unsigned long index) {
    return "m" + std::to_string(index % 23) + "/d" + std::to_string(index % 211) + "/f" + std::to_string(index) +
           (index % 5 == 0 ? ".bin" : ".txt");
}

// Every regular file outside `.tarnwick/`, one file in memory at a time.
Tree current_tree(const fs::path& root) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".tarnwick" && it.depth() == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            out[fs::relative(it->path(), root).generic_string()] = base::blake3_hex(read_file(it->path()));
    }
    return out;
}

// Names the first difference, so a failure reads in one line.
std::string difference(const Tree& want, const Tree& got) {
    for (const auto& [path, digest] : want) {
        auto it = got.find(path);
        if (it == got.end()) return "missing " + path;
        if (it->second != digest) return "changed " + path;
    }
    for (const auto& [path, _] : got) {
        if (!want.count(path)) return "extra " + path;
    }
    return "";
}

class Project {
public:
    explicit Project(const Config& config) : config_(config), gen_(config.seed) {
        for (unsigned long i = 0; i < config.files; ++i) write_file(dir_ / file_name(i), content_for(gen_, i));
        next_index_ = config.files;
    }

    const fs::path& root() const { return dir_.path(); }
    std::mt19937_64& gen() { return gen_; }

    std::string request(const std::string& command, const std::string& fields = "") const {
        return R"({"command":")" + command + R"(","root":)" + json_quote(root().string()) +
               (fields.empty() ? "" : "," + fields) + "}";
    }

    json run(const std::string& command, const std::string& fields = "") const {
        const EngineRun r = run_engine(request(command, fields));
        EXPECT_EQ(r.exit_code, 0);
        return json::parse(r.out, nullptr, false);
    }

    // Rewrites, adds and removes a spread of files, so a creation has real work to do and
    // a restore has files to write back and to delete.
    void change(double share) {
        std::uniform_int_distribution<unsigned long> pick(0, next_index_ - 1);
        const auto count = static_cast<unsigned long>(static_cast<double>(config_.files) * share) + 1;
        for (unsigned long n = 0; n < count; ++n) {
            const unsigned long i = pick(gen_);
            if (n % 7 == 6) {
                std::error_code ec;
                fs::remove(dir_ / file_name(i), ec);
            } else {
                write_file(dir_ / file_name(i), content_for(gen_, i));
            }
        }
        for (unsigned long n = 0; n < count / 10 + 1; ++n, ++next_index_) {
            write_file(dir_ / file_name(next_index_), content_for(gen_, next_index_));
        }
    }

    // A new checkpoint of the tree as it is now; remembers what it must restore to.
    std::string create(const std::string& trigger = "") {
        const json r =
            run("checkpoint_create", R"("message":"m")" + (trigger.empty() ? "" : R"(,"trigger":")" + trigger + "\""));
        EXPECT_EQ(r["result"], "created") << r.dump();
        const std::string id = r.value("checkpoint_id", "");
        expected_[id] = current_tree(root());
        return id;
    }

    std::vector<std::string> listed() const {
        const json r = run("checkpoint_list");
        EXPECT_EQ(r["result"], "listed") << r.dump();
        std::vector<std::string> ids;
        for (const auto& c : r["checkpoints"]) ids.push_back(c["checkpoint_id"]);
        return ids;
    }

    void restore(const std::string& id) const {
        const json r = run("checkpoint_restore", R"("checkpoint_id":")" + id + "\"");
        EXPECT_EQ(r["result"], "restored") << r.dump();
    }

    // A creation that was killed after its commit is listed: it holds the tree as it was.
    void adopt_new(const std::vector<std::string>& ids, const Tree& tree) {
        for (const auto& id : ids) {
            if (!expected_.count(id)) expected_[id] = tree;
        }
    }

    void forget_all_but(std::size_t keep) {
        const json r = run("checkpoint_prune", R"("keep_latest":)" + std::to_string(keep));
        EXPECT_EQ(r["result"], "pruned") << r.dump();
    }

    const Tree& expected(const std::string& id) const { return expected_.at(id); }
    bool knows(const std::string& id) const { return expected_.count(id) != 0; }

    // What must hold after every kill. Leaves the tree as the newest checkpoint holds it.
    void expect_sound(const std::string& what) {
        SCOPED_TRACE(what);
        {
            auto db = db::open_catalogue_uninitialized(root());
            ASSERT_TRUE(db.has_value()) << db.error();
            auto check = db->prepare("PRAGMA integrity_check");
            ASSERT_TRUE(check.has_value());
            ASSERT_TRUE(*check->step());
            EXPECT_EQ(*check->text(0), "ok");
        }
        const auto ids = listed();
        ASSERT_FALSE(ids.empty());
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            ASSERT_TRUE(knows(*it)) << "a checkpoint nobody made: " << *it;
            restore(*it);
            EXPECT_EQ(difference(expected(*it), current_tree(root())), "") << "restoring " << *it;
        }
        change(0.01);
        create();
    }

private:
    const Config& config_;
    TempDir dir_;
    std::mt19937_64 gen_;
    unsigned long next_index_ = 0;
    std::map<std::string, Tree> expected_;
};

// How long an operation takes when nothing stops it, to spread the kills over its length.
std::chrono::microseconds timed(const std::function<void()>& run) {
    const auto started = Clock::now();
    run();
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
}

std::chrono::microseconds random_moment(std::mt19937_64& gen, std::chrono::microseconds length) {
    std::uniform_int_distribution<long> pick(0, length.count());
    return std::chrono::microseconds(pick(gen));
}

class CrashConsistency : public ::testing::Test {
protected:
    void SetUp() override {
        RecordProperty("seed", std::to_string(config.seed));
        std::printf("crash run: %lu files, %lu kills of each kind, TARNWICK_CRASH_SEED=%lu\n", config.files,
                    config.kills, config.seed);
    }
    Config config;
};

// Runs one attempt killed after `moment`, and again with half the delay while the engine
// finished before the kill, so that every round ends with a kill that landed. The moment is
// drawn from a one-shot creation's time, which can be far longer than the operation under test
// (a warm daemon's checkpoint under the sanitizers is); twelve halvings come within a few
// thousandths of it, so the kill is aimed inside the operation however the two compare.
bool until_landed(std::chrono::microseconds moment, const std::function<bool(std::chrono::microseconds)>& attempt) {
    for (int tries = 0; tries < 12; ++tries, moment /= 2) {
        if (attempt(moment)) return true;
    }
    return false;
}

TEST_F(CrashConsistency, KillsDuringCreationRestoreAndRetentionLoseNothing) {
    Project project(config);
    project.create();
    project.change(0.1);
    const auto creation = timed([&] { project.create(); });
    for (unsigned long round = 0; round < config.kills; ++round) {
        SCOPED_TRACE("creation kill " + std::to_string(round) + ", seed " + std::to_string(config.seed));
        EXPECT_TRUE(until_landed(random_moment(project.gen(), creation), [&](std::chrono::microseconds delay) {
            project.change(0.1);
            const Tree tree = current_tree(project.root());
            const auto before = project.listed();
            RunningEngine engine(project.request("checkpoint_create", R"("message":"killed")"));
            const bool landed = engine.kill_after(delay).empty();
            const auto after = project.listed();
            for (const auto& id : before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
            EXPECT_LE(after.size(), before.size() + 1);
            project.adopt_new(after, tree);
            return landed;
        }));
        project.expect_sound("after the creation kill");
        project.forget_all_but(2);
    }

    // Full restores of the oldest listed checkpoint, from a tree that differs from it.
    project.change(0.1);
    const auto oldest = [&] { return project.listed().back(); };
    const auto restoring = timed([&] { project.restore(oldest()); });
    for (unsigned long round = 0; round < config.kills; ++round) {
        SCOPED_TRACE("restore kill " + std::to_string(round) + ", seed " + std::to_string(config.seed));
        EXPECT_TRUE(until_landed(random_moment(project.gen(), restoring), [&](std::chrono::microseconds delay) {
            project.change(0.1);
            const std::string target = oldest();
            RunningEngine engine(project.request("checkpoint_restore", R"("checkpoint_id":")" + target + "\""));
            const bool landed = engine.kill_after(delay).empty();
            // Whatever the kill left, the same restore run again completes it.
            project.restore(target);
            EXPECT_EQ(difference(project.expected(target), current_tree(project.root())), "");
            return landed;
        }));
        project.expect_sound("after the restore kill");
        project.forget_all_but(2);
    }

    // Retention under a policy that keeps only the newest checkpoint, so every run has
    // checkpoints, their unique objects and their rows to remove.
    {
        auto db = db::open_catalogue(project.root());
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(
            db->exec("UPDATE retention_policy SET keep_latest = 1, min_keep = 1, keep_daily_days = 0, "
                     "keep_weekly_weeks = 0, max_age_days = 0, max_total_size_bytes = 0 WHERE id = 1"));
    }
    auto grow_history = [&] {
        while (project.listed().size() < 3) {
            project.change(0.1);
            project.create();
        }
    };
    grow_history();
    const auto retention = timed([&] { EXPECT_EQ(project.run("retention_apply")["result"], "retention_applied"); });
    for (unsigned long round = 0; round < config.kills; ++round) {
        SCOPED_TRACE("retention kill " + std::to_string(round) + ", seed " + std::to_string(config.seed));
        EXPECT_TRUE(until_landed(random_moment(project.gen(), retention), [&](std::chrono::microseconds delay) {
            grow_history();
            const auto before = project.listed();
            RunningEngine engine(project.request("retention_apply"));
            const bool landed = engine.kill_after(delay).empty();
            const auto after = project.listed();
            // Only ever older checkpoints go; the newest stays.
            EXPECT_EQ(after.front(), before.front());
            for (const auto& id : after) EXPECT_NE(std::find(before.begin(), before.end(), id), before.end()) << id;
            return landed;
        }));
        project.expect_sound("after the retention kill");
    }
}

// A watching daemon killed during an automatic checkpoint: every checkpoint it listed
// stays and restores byte for byte, and one that it finished before the kill holds the
// tree it was taken of. The changes are made before the daemon starts and one file is
// written after, so the automatic checkpoint has the whole change to store and the tree
// does not move under it.
TEST_F(CrashConsistency, KillingAWatchingDaemonDuringAnAutomaticCheckpointLosesNothing) {
    Project project(config);
    project.create();
    project.change(0.1);
    const auto creation = timed([&] { project.create(); });
    const std::chrono::microseconds quiet(50000);
    for (unsigned long round = 0; round < config.kills; ++round) {
        SCOPED_TRACE("watch kill " + std::to_string(round) + ", seed " + std::to_string(config.seed));
        EXPECT_TRUE(until_landed(random_moment(project.gen(), creation), [&](std::chrono::microseconds delay) {
            project.change(0.1);
            const auto before = project.listed();
            // Read before the daemon starts: reading the whole tree between the wake-up and the
            // kill would let a loaded machine finish the checkpoint before the kill is aimed.
            Tree tree = current_tree(project.root());
            DaemonProcess watch(project.root(), {cli_path(), "-C", project.root().string(), "watch", "--quiet", "0.05"},
                                {});
            EXPECT_TRUE(watch.wait_ready());
            const std::string wake = std::to_string(round) + " " + std::to_string(delay.count());
            write_file(project.root() / "wake.txt", wake);
            tree["wake.txt"] = base::blake3_hex(wake);
            (void)wait_for_exit(watch.pid(), quiet + delay);
            watch.signal(SIGKILL);
            const auto exit = watch.wait_exit();
            EXPECT_TRUE(exit.has_value());
            const bool landed = exit && exit->out.empty();
            const auto after = project.listed();
            for (const auto& id : before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
            EXPECT_LE(after.size(), before.size() + 1);
            if (!landed) EXPECT_EQ(after.size(), before.size() + 1);
            project.adopt_new(after, tree);
            return landed;
        }));
        project.expect_sound("after the watching daemon's kill");
        project.forget_all_but(2);
    }
}

// The way back from a restore that was cut short: the mix it leaves is completed by the
// same restore, and undone whole by the checkpoint taken just before it.
TEST_F(CrashConsistency, AnInterruptedRestoreIsCompletedOrUndone) {
    Project project(config);
    const std::string old = project.create();
    project.change(0.5);
    write_file(project.root() / "notes/only-mine.txt", "written after every checkpoint");
    const Tree mine = current_tree(project.root());
    const std::string safe = project.create("safe_restore");
    const Tree& target = project.expected(old);
    const auto restoring = timed([&] {
                               project.restore(old);
                               project.restore(safe);
                           }) /
                           2;

    // Kill points found by halving the time between a kill that came too early (nothing
    // written yet) and one that came too late (the restore done), until one leaves both old
    // and new files: where the writing lies within the run depends on the build and the load.
    bool mixed = false;
    double early = 0.0, late = 2.0;  // fractions of the measured restore time
    for (int attempt = 0; attempt < 16 && !mixed; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_EQ(difference(mine, current_tree(project.root())), "");
        RunningEngine engine(project.request("checkpoint_restore", R"("checkpoint_id":")" + old + "\""));
        const double fraction = (early + late) / 2;
        engine.kill_after(std::chrono::microseconds(static_cast<long>(restoring.count() * fraction)));
        const Tree now = current_tree(project.root());
        std::size_t as_before = 0, as_target = 0;
        for (const auto& [path, digest] : now) {
            const bool was_mine = mine.count(path) && mine.at(path) == digest;
            const bool is_target = target.count(path) && target.at(path) == digest;
            as_before += was_mine && !is_target;
            as_target += is_target && !was_mine;
        }
        mixed = as_before > 0 && (as_target > 0 || now.size() != mine.size());
        if (!mixed) {
            (as_before > 0 ? early : late) = fraction;
            project.restore(safe);
            continue;
        }
        // Running it again completes it.
        project.restore(old);
        EXPECT_EQ(difference(target, current_tree(project.root())), "");
        // And the checkpoint taken before it brings back every byte the user had.
        project.restore(safe);
        EXPECT_EQ(difference(mine, current_tree(project.root())), "");
    }
    EXPECT_TRUE(mixed) << "no kill landed in the middle of the restore";

    // Straight from a cut-short restore to the state before it.
    RunningEngine engine(project.request("checkpoint_restore", R"("checkpoint_id":")" + old + "\""));
    engine.kill_after(restoring / 2);
    project.restore(safe);
    EXPECT_EQ(difference(mine, current_tree(project.root())), "");
}

}  // namespace
}  // namespace tarnwick::test
