// Checkpoint creation through the engine executable when things go wrong between
// processes: the engine killed with SIGKILL at many points of a creation, and two
// creations on one project root at the same time. Afterwards the catalogue must pass
// SQLite's integrity check, list what it listed before, keep reference counts equal to
// the file rows, and hold only objects that verify.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zstd.h>

#include <memory>

#include "base/hash.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"
#include "support/running_engine.hpp"
#include "support/test_support.hpp"
#include "support/wait_events.hpp"

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string create_request(const fs::path& root, const std::string& message) {
    return "{\"command\":\"checkpoint_create\",\"root\":" + json_quote(root.string()) +
           ",\"message\":" + json_quote(message) + "}";
}

nlohmann::json engine(const std::string& request) {
    const auto run = run_engine(request);
    EXPECT_EQ(run.exit_code, 0);
    return nlohmann::json::parse(run.out);
}

nlohmann::json create(const fs::path& root, const std::string& message = "m") {
    return engine(create_request(root, message));
}

// Checkpoint id -> its files as "path:size" text, from the engine's own listing.
std::map<std::string, std::string> listing(const fs::path& root) {
    const auto r = engine("{\"command\":\"checkpoint_list\",\"root\":" + json_quote(root.string()) + "}");
    EXPECT_EQ(r["status"], "ok") << r.dump();
    std::map<std::string, std::string> out;
    for (const auto& c : r["checkpoints"]) {
        std::string files;
        for (const auto& f : c["files"]) files += f["relative_path"].get<std::string>() + ":" + f["size"].dump() + ",";
        out[c["checkpoint_id"]] = files;
    }
    return out;
}

std::string random_text(std::mt19937& gen, std::size_t size) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "return x;\n", "{ }\n"};
    std::string out;
    while (out.size() < size) out += words[gen() % 6];
    out.resize(size);
    return out;
}

std::string random_bytes(std::mt19937& gen, std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// A few thousand files of both kinds and some large ones, so a creation takes a while.
void write_tree(const fs::path& root, unsigned seed) {
    std::mt19937 gen(seed);
    for (int i = 0; i < 800; ++i) {
        write_file(root / ("src/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt"),
                   random_text(gen, 500 + gen() % 6000));
    }
    for (int i = 0; i < 100; ++i) {
        write_file(root / ("bin/b" + std::to_string(i) + ".bin"), random_bytes(gen, 1000 + gen() % 30000));
    }
    for (int i = 0; i < 3; ++i) write_file(root / ("big/log" + std::to_string(i) + ".txt"), random_text(gen, 1000000));
}

// Rewrites a spread of files so the next creation has work to do.
void touch_tree(const fs::path& root, unsigned seed) {
    std::mt19937 gen(seed);
    for (int i = 0; i < 800; i += 3) {
        write_file(root / ("src/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt"),
                   random_text(gen, 500 + gen() % 6000));
    }
    for (int i = 0; i < 100; i += 2) {
        write_file(root / ("bin/b" + std::to_string(i) + ".bin"), random_bytes(gen, 1000 + gen() % 30000));
    }
    write_file(root / "big/log0.txt", random_text(gen, 1000000));
}

std::vector<std::string> strings(base::sqlite::Connection& db, const std::string& sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    std::vector<std::string> out;
    while (stmt && *stmt->step()) out.push_back(stmt->is_null(0) ? "NULL" : *stmt->text(0));
    return out;
}

// Hashes of the object files at hash paths in the store.
std::set<std::string> object_files(const fs::path& root) {
    std::set<std::string> out;
    const fs::path store = root / ".tarnwick/rust_objects/blake3";
    if (!fs::exists(store)) return out;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.size() == 64 && name[0] != '.') out.insert(name);
    }
    return out;
}

// BLAKE3 of an object file's content, whether it holds the plain bytes or a zstd stream.
std::string content_hash(const fs::path& path) {
    const std::string bytes = read_file(path);
    const std::string plain = base::blake3_hex(bytes);
    if (plain == path.filename().string()) return plain;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    base::Blake3 hasher;
    std::vector<char> out(65536);
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(dctx.get(), &o, &in))) return "<not an object>";
        hasher.update(out.data(), o.pos);
    }
    for (;;) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(dctx.get(), &o, &in)) || o.pos == 0) break;
        hasher.update(out.data(), o.pos);
    }
    return hasher.hex();
}

std::set<std::string> catalogued_objects(base::sqlite::Connection& db) {
    const auto hashes = strings(db, "SELECT hash FROM cas_objects");
    return {hashes.begin(), hashes.end()};
}

// What must hold after any interruption. Catalogued objects are read back only when
// `all_objects` is set; files at hash paths without a row (left by a killed run) always.
void expect_sound_catalogue(const fs::path& root, bool all_objects = false) {
    auto db = db::open_catalogue_uninitialized(root);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(strings(*db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(strings(*db, "PRAGMA foreign_key_check"), std::vector<std::string>{});
    EXPECT_EQ(strings(*db,
                      "SELECT o.hash FROM cas_objects o WHERE o.ref_count != "
                      "(SELECT count(*) FROM checkpoint_files f WHERE f.object_hash = o.hash)"),
              std::vector<std::string>{});
    EXPECT_EQ(strings(*db,
                      "SELECT c.checkpoint_id FROM checkpoints c WHERE c.file_count != "
                      "(SELECT count(*) FROM checkpoint_files f WHERE f.checkpoint_id = c.checkpoint_id)"),
              std::vector<std::string>{});
    EXPECT_EQ(strings(*db,
                      "SELECT DISTINCT f.object_hash FROM checkpoint_files f WHERE NOT EXISTS "
                      "(SELECT 1 FROM cas_objects o WHERE o.hash = f.object_hash)"),
              std::vector<std::string>{});
    const auto catalogued = catalogued_objects(*db);
    // Every file at a hash path is a verified object, catalogued or not.
    for (const auto& hash : object_files(root)) {
        const fs::path path = *store::object_path(root, hash);
        if (!catalogued.count(hash)) {
            EXPECT_EQ(content_hash(path), hash) << "orphan";
        } else if (all_objects) {
            auto row = db->prepare("SELECT size, compression FROM cas_objects WHERE hash = ?");
            ASSERT_TRUE(row->bind_text(1, hash));
            ASSERT_TRUE(*row->step());
            EXPECT_TRUE(store::verify_file_content(path, hash, *row->integer(0), *row->text(1))) << hash;
        }
    }
}

TEST(CheckpointCrash, CreateAndListThroughTheExecutable) {
    TempDir dir;
    write_file(dir / "a.txt", "hello");
    const auto first = create(dir.path(), "first");
    EXPECT_EQ(first["result"], "created") << first.dump();
    EXPECT_EQ(first["files"], nlohmann::json::parse(R"([{"relative_path":"a.txt","size":5}])"));
    EXPECT_EQ(create(dir.path())["result"], "no_changes");
    const auto listed = listing(dir.path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, first["checkpoint_id"]);

    const auto bad = create(dir / "missing");
    EXPECT_EQ(bad["code"], "CHECKPOINT_CREATE_FAILED");
    EXPECT_EQ(bad["message"], "No such file or directory (os error 2)");
}

TEST(CheckpointCrash, KillingTheEngineAnywhereLeavesAUsableCatalogue) {
    TempDir dir;
    write_tree(dir.path(), 1);
    const auto started = Clock::now();
    ASSERT_EQ(create(dir.path(), "base")["result"], "created");
    const auto full = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    // Kill points spread over the length of a creation, from start-up to commit.
    const double fractions[] = {0.02, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 1.0};
    int killed = 0;
    for (std::size_t round = 0; round < std::size(fractions); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        touch_tree(dir.path(), 100 + static_cast<unsigned>(round));
        const auto before = listing(dir.path());
        RunningEngine running(create_request(dir.path(), "killed"));
        // The kill point is a moment in the creation's run, so a fixed wait is the point;
        // the fractions are of the length measured on this machine just now.
        std::this_thread::sleep_for(full * fractions[round]);
        running.kill();
        if (running.wait().empty()) ++killed;

        const auto after = listing(dir.path());
        // What was listed is listed unchanged; at most the interrupted creation was added.
        for (const auto& [id, files] : before) EXPECT_EQ(after.count(id) ? after.at(id) : "<gone>", files) << id;
        EXPECT_LE(after.size(), before.size() + 1);
        expect_sound_catalogue(dir.path());
    }
    EXPECT_GT(killed, 0);

    // A last kill in the middle of storing: as soon as the object of the first changed
    // file (in path order, so among the first written) is in place. Then the next
    // creation succeeds and takes over the objects the killed run left behind, as they are.
    const auto earlier = object_files(dir.path());
    std::map<std::string, ino_t> orphans;
    for (unsigned attempt = 0; attempt < 5 && orphans.empty(); ++attempt) {
        touch_tree(dir.path(), 1000 + attempt);
        const fs::path first = *store::object_path(dir.path(), base::blake3_hex(read_file(dir / "big/log0.txt")));
        const auto checkpoints = listing(dir.path()).size();
        RunningEngine running(create_request(dir.path(), "killed"));
        // Woken by the object's arrival, so the kill comes as soon after it as it can.
        (void)wait_for_path(first, full * 4, running.pid());
        running.kill();
        running.wait();
        if (listing(dir.path()).size() != checkpoints) continue;  // it finished before the kill
        auto db = db::open_catalogue_uninitialized(dir.path());
        const auto catalogued = catalogued_objects(*db);
        for (const auto& hash : object_files(dir.path())) {
            if (!catalogued.count(hash) && !earlier.count(hash)) orphans[hash] = 0;
        }
    }
    ASSERT_FALSE(orphans.empty()) << "no kill landed while objects were being stored";
    for (auto& [hash, inode] : orphans) {
        struct stat st {};
        ASSERT_EQ(::stat(store::object_path(dir.path(), hash)->c_str(), &st), 0);
        inode = st.st_ino;
    }
    const auto next = create(dir.path(), "after the kills");
    ASSERT_EQ(next["result"], "created") << next.dump();
    expect_sound_catalogue(dir.path(), true);
    auto db = db::open_catalogue_uninitialized(dir.path());
    const auto used = strings(*db, "SELECT object_hash FROM checkpoint_files WHERE checkpoint_id = '" +
                                       next["checkpoint_id"].get<std::string>() + "'");
    std::size_t adopted = 0;
    for (const auto& [hash, inode] : orphans) {
        if (std::find(used.begin(), used.end(), hash) == used.end()) continue;
        struct stat st {};
        ASSERT_EQ(::stat(store::object_path(dir.path(), hash)->c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode) << "orphan " << hash << " was written again instead of adopted";
        ++adopted;
    }
    EXPECT_GT(adopted, 0u);
    RecordProperty("orphans", static_cast<int>(orphans.size()));
    RecordProperty("adopted", static_cast<int>(adopted));
}

TEST(CheckpointCrash, TwoCreationsAtOnceBothFinishOrOneIsBusy) {
    TempDir dir;
    write_tree(dir.path(), 2);
    int created = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) touch_tree(dir.path(), 200 + static_cast<unsigned>(round));
        RunningEngine a(create_request(dir.path(), "a"));
        RunningEngine b(create_request(dir.path(), "b"));
        for (const std::string& line : {a.wait(), b.wait()}) {
            ASSERT_FALSE(line.empty());
            const auto r = nlohmann::json::parse(line);
            if (r["status"] == "ok") {
                EXPECT_TRUE(r["result"] == "created" || r["result"] == "no_changes") << line;
                created += r["result"] == "created";
            } else {
                EXPECT_EQ(r["code"], "CHECKPOINT_CREATE_FAILED");
                EXPECT_EQ(r["message"], "database is locked") << line;
            }
        }
        expect_sound_catalogue(dir.path());
    }
    EXPECT_GE(created, 4);
    EXPECT_EQ(create(dir.path())["result"], "no_changes");
}

}  // namespace
}  // namespace tarnwick::test
