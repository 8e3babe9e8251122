// Creations while the project is being written: every creation succeeds, every row's object
// holds exactly the bytes the row says, and a file that never holds still while it is read
// keeps its previous row (or stays out) with a warning naming it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "snapshot/pool.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint::create {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string text(std::size_t size, int seed) {
    std::string out;
    while (out.size() < size) out += "line " + std::to_string(seed) + " of text that compresses well\n";
    out.resize(size);
    return out;
}

class LiveReads : public ::testing::Test {
protected:
    // The mid-read hook is set through a free function, so it would outlive this test and fire in
    // the next one unless it is cleared here.
    void TearDown() override { snapshot::set_mid_read_hook({}); }

    // Opens a new catalogue connection on every call, so each helper reads what the creations have
    // committed so far.
    base::sqlite::Connection catalogue() {
        auto db = db::open_catalogue(dir.path());
        EXPECT_TRUE(db.has_value());
        return std::move(*db);
    }

    // relative path -> "hash|size|object|mode" of one checkpoint's rows.
    std::map<std::string, std::string> rows_of(const std::string& checkpoint_id) {
        auto db = catalogue();
        auto stmt = db.prepare(
            "SELECT relative_path, hash, size, object_hash, file_mode FROM checkpoint_files WHERE checkpoint_id = ?");
        EXPECT_TRUE(stmt->bind_text(1, checkpoint_id));
        std::map<std::string, std::string> out;
        // The map is keyed by relative path, and each value has the form "hash|size|object|mode".
        // The first 64 characters of a value are therefore the hex content hash.
        while (*stmt->step()) {
            out[*stmt->text(0)] = *stmt->text(1) + "|" + std::to_string(*stmt->integer(2)) + "|" + *stmt->text(3) +
                                  "|" + std::to_string(*stmt->integer(4));
        }
        return out;
    }

    // Every row of every checkpoint names an object that holds exactly its hash and size,
    // and the store holds nothing else: no object without a row, no temporary file.
    void expect_store_matches_rows() {
        auto db = catalogue();
        // The LEFT JOIN keeps file rows whose object has no `cas_objects` entry, with a NULL
        // compression, so such rows are caught below instead of dropping out.
        auto stmt = db.prepare(
            "SELECT f.relative_path, f.hash, f.size, o.compression FROM checkpoint_files f "
            "LEFT JOIN cas_objects o ON o.hash = f.object_hash");
        std::size_t checked = 0;
        while (*stmt->step()) {
            const std::string path = *stmt->text(0);
            ASSERT_FALSE(stmt->is_null(3)) << path << " names no catalogued object";
            const std::string hash = *stmt->text(1);
            // The object's location comes from the row's content hash. The check then reads that
            // file back and compares its hash, its size and its decoding under the catalogued
            // compression.
            auto object = store::object_path(dir.path(), hash);
            ASSERT_TRUE(object.has_value());
            EXPECT_TRUE(store::verify_file_content(*object, hash, *stmt->integer(2), *stmt->text(3))) << path;
            ++checked;
        }
        // Requiring at least one row keeps the check from passing on an empty catalogue.
        EXPECT_GT(checked, 0u);
        // The second half walks every regular file in the object tree. Each file's name must be a
        // hash with exactly one `cas_objects` row, so an orphaned object or a leftover staging
        // file fails the check.
        const fs::path objects = dir / ".tarnwick/rust_objects/blake3";
        for (const auto& e : fs::recursive_directory_iterator(objects)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            auto named = db.prepare("SELECT count(*) FROM cas_objects WHERE hash = ?");
            ASSERT_TRUE(named->bind_text(1, name));
            ASSERT_TRUE(*named->step());
            EXPECT_EQ(*named->integer(0), 1) << "left in the store: " << e.path();
        }
    }

    // Runs `rounds` creations while `writer` runs in a loop on another thread; each must
    // succeed.
    void create_while(int rounds, const std::function<void(int)>& writer) {
        // The writer thread reads `stop` on each pass and receives an increasing counter `n`, so
        // successive writes differ in length and content.
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            for (int n = 0; !stop; ++n) writer(n);
        });
        for (int round = 0; round < rounds; ++round) {
            auto out = create_with_metadata(dir.path(), "round " + std::to_string(round), {});
            // EXPECT rather than ASSERT lets every round run and guarantees the join below is
            // reached. Leaving this function with the thread still joinable would call
            // `std::terminate`.
            EXPECT_TRUE(out.has_value()) << "round " << round << ": " << out.error();
        }
        stop = true;
        busy.join();
    }

    TempDir dir;
};

// Forty files of about 20 KB give each creation enough reading time for the writer to interleave.
// The writer rewrites `hot.txt` at one of seven lengths, and on every third pass it also rewrites
// one of the forty files.
TEST_F(LiveReads, FileRewrittenOverAndOverNeverFailsACreation) {
    for (int i = 0; i < 40; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), text(20000 + i, i));
    create_while(12, [&](int n) {
        // Truncated, then written again at another length.
        write_file(dir / "hot.txt", text(100000 + (n % 7) * 1000, n));
        if (n % 3 == 0) write_file(dir / ("f" + std::to_string(n % 40) + ".txt"), text(20000 + n % 50, n));
    });
    expect_store_matches_rows();
}

// Each writer pass deletes one file and renames a fresh file over the next name, which replaces
// that file under its path. It then writes the deleted path again with a new length, so names
// vanish and reappear while they are being read.
TEST_F(LiveReads, FilesDeletedAndMadeAgainNeverFailACreation) {
    for (int i = 0; i < 40; ++i) write_file(dir / ("f" + std::to_string(i) + ".txt"), text(10000 + i, i));
    create_while(12, [&](int n) {
        const fs::path path = dir / ("f" + std::to_string(n % 40) + ".txt");
        fs::remove(path);
        // An editor's save: a new file renamed over the name.
        write_file(dir / "incoming", text(10000 + n % 13, n));
        fs::rename(dir / "incoming", dir / ("f" + std::to_string((n + 1) % 40) + ".txt"));
        write_file(path, text(9000 + n % 11, n));
    });
    expect_store_matches_rows();
}

// The hook runs in the middle of each read and appends "+" to the file being read, so `busy.txt`
// and `new.txt` never match the metadata taken before their reads. `busy.txt` has a row in the
// first checkpoint and keeps it. `new.txt` has no earlier row and is left out. `other.txt` changed
// but holds still and is taken as edited.
TEST_F(LiveReads, FileChangingOnEveryReadKeepsItsPreviousRowUntilItSettles) {
    write_file(dir / "busy.txt", "first version");
    write_file(dir / "other.txt", "other");
    auto first = create_with_metadata(dir.path(), "first", {});
    ASSERT_TRUE(first.has_value() && first->created) << (first ? "unchanged" : first.error());
    const auto before = rows_of(first->created->checkpoint_id);

    write_file(dir / "busy.txt", "second version, longer");
    write_file(dir / "new.txt", "new");
    write_file(dir / "other.txt", "other, edited");
    // Each read of these two finds it grown since its metadata was taken.
    snapshot::set_mid_read_hook([&](std::string_view relative) {
        if (relative == "busy.txt" || relative == "new.txt") {
            write_file(dir / fs::path(relative), test::read_file(dir / fs::path(relative)) + "+");
        }
    });
    auto second = create_with_metadata(dir.path(), "second", {});
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(second->created);
    EXPECT_EQ(second->warnings, (std::vector<std::string>{
                                    "busy.txt kept changing while it was read; kept as in the previous checkpoint",
                                    "new.txt kept changing while it was read; left out until it settles",
                                }));
    const auto during = rows_of(second->created->checkpoint_id);
    EXPECT_EQ(during.at("busy.txt"), before.at("busy.txt"));
    EXPECT_FALSE(during.contains("new.txt"));
    // A row's first 64 characters are the hex blake3 hash, here the hash of the edited content.
    EXPECT_EQ(during.at("other.txt").substr(0, 64), base::blake3_hex("other, edited"));
    const auto& files = second->created->files;
    // The created file list has two entries, `busy.txt` and `other.txt`, because `new.txt` is
    // absent. The kept `busy.txt` reports the 13-byte size of "first version".
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.relative_path(0), "busy.txt");
    EXPECT_EQ(files.file_size(0), std::string("first version").size());

    // Once they hold still, the next creation takes both as they are.
    snapshot::set_mid_read_hook({});
    auto third = create_with_metadata(dir.path(), "third", {});
    ASSERT_TRUE(third.has_value() && third->created) << (third ? "unchanged" : third.error());
    EXPECT_TRUE(third->warnings.empty());
    const auto after = rows_of(third->created->checkpoint_id);
    EXPECT_EQ(after.at("busy.txt").substr(0, 64), base::blake3_hex(test::read_file(dir / "busy.txt")));
    EXPECT_EQ(after.at("new.txt").substr(0, 64), base::blake3_hex(test::read_file(dir / "new.txt")));
    expect_store_matches_rows();
}

// The only change is a file that never settles. It is kept as in the first checkpoint, so the tree
// matches its base and no checkpoint is created, though the warning is still returned.
TEST_F(LiveReads, OnlyUnsettledChangesMakeNoCheckpoint) {
    write_file(dir / "busy.txt", "first version");
    auto first = create_with_metadata(dir.path(), "first", {});
    ASSERT_TRUE(first.has_value() && first->created);
    write_file(dir / "busy.txt", "second version");
    snapshot::set_mid_read_hook([&](std::string_view relative) {
        if (relative == "busy.txt") write_file(dir / "busy.txt", test::read_file(dir / "busy.txt") + "+");
    });
    auto second = create_with_metadata(dir.path(), "second", {});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->unchanged());
    EXPECT_EQ(second->base_id, first->created->checkpoint_id);
    EXPECT_EQ(second->warnings,
              std::vector<std::string>{"busy.txt kept changing while it was read; kept as in the previous checkpoint"});
}

}  // namespace
}  // namespace tarnwick::checkpoint::create
