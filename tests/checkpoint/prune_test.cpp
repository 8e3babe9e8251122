// The prune by count: which checkpoints go, what happens to their legacy directories and
// catalogue rows, and the guard on directory names formed from checkpoint ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/schema.hpp"
#include "store/store.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"
#include "support/undeletable.hpp"

namespace tarnwick::checkpoint {
namespace {

using test::CheckpointRow;
using test::created_checkpoint;
using test::TempDir;

// A legacy checkpoint's copies live in `.tarnwick/rust_checkpoints/<id>`.
fs::path legacy_dir(const TempDir& dir, const std::string& id) { return dir / ".tarnwick" / "rust_checkpoints" / id; }

// A legacy checkpoint with one stored copy in its directory.
void add_legacy(test::Connection& db, const TempDir& dir, const std::string& id, const std::string& created_at,
                std::int64_t total, std::int64_t pinned = 0) {
    // The row has no `engine_version` and carries the given `total_size_bytes`, which the prune
    // reports back as bytes freed.
    test::insert_checkpoint(db, CheckpointRow{.id = id,
                                              .created_at = created_at,
                                              .engine_version = std::nullopt,
                                              .pinned = pinned,
                                              .total_size_bytes = total});
    const std::string storage = ".tarnwick/rust_checkpoints/" + id + "/files/a.txt";
    // The file row's storage path points into the checkpoint's own directory, and the next line
    // writes that copy so its removal can be observed.
    test::insert_file(db, id, "a.txt", std::nullopt, storage);
    test::write_file(dir / storage, "copy of " + id);
}

// Ids come back sorted by name rather than by creation time, so expected lists are written in
// alphabetical order.
std::vector<std::string> remaining(test::Connection& db) {
    return test::column(db, "SELECT checkpoint_id FROM checkpoints ORDER BY checkpoint_id");
}

// Only the exact names "" , "." and ".." are refused among dot names, so "..." and "a..b" pass.
// Any `/`, `\` or NUL byte anywhere in the id also refuses it. A safe id maps to
// `<root>/.tarnwick/rust_checkpoints/<id>`, and an unsafe one gets the error message instead of a
// path.
TEST(CheckpointPrune, SafeStorageDirNames) {
    struct Case {
        std::string id;
        bool safe;
    };
    const Case cases[] = {
        {"20240101093000123456Z", true},
        {"...", true},
        {"a..b", true},
        {" ", true},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"../x", false},
        {"a\\b", false},
        {"\\", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_storage_dir_name(c.id), c.safe) << c.id;
        const auto dir = legacy_checkpoint_dir("/p", c.id);
        if (c.safe) {
            EXPECT_EQ(dir.value(), fs::path("/p/.tarnwick/rust_checkpoints") / c.id);
        } else {
            EXPECT_EQ(dir.error(), "checkpoint id is not a safe storage directory name") << c.id;
        }
    }
}

// With four checkpoints and 2 kept, the two oldest go even though c2 is pinned. c1's directory is
// already gone, yet its row is still removed and counted. `bytes_freed` sums the rows' totals, 20
// + 1 = 21, and not what was actually deleted from disk.
TEST(CheckpointPrune, RemovesOlderLegacyCheckpointsPinnedOrNot) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    add_legacy(db, dir, "c4", "2024-01-04T00:00:00.000000Z", 400);
    add_legacy(db, dir, "c3", "2024-01-03T00:00:00.000000Z", 300);
    add_legacy(db, dir, "c2", "2024-01-02T00:00:00.000000Z", 20, /*pinned=*/1);
    add_legacy(db, dir, "c1", "2024-01-01T00:00:00.000000Z", 1);
    fs::remove_all(legacy_dir(dir, "c1"));  // already gone: still removed and counted

    const auto pruned = prune(dir.path(), 2);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(pruned->removed, 2u);
    EXPECT_EQ(pruned->bytes_freed, 21u);
    EXPECT_EQ(remaining(db), (std::vector<std::string>{"c3", "c4"}));
    EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM checkpoint_files WHERE checkpoint_id IN ('c1', 'c2')"), "0");
    EXPECT_FALSE(fs::exists(legacy_dir(dir, "c2")));
    EXPECT_TRUE(fs::exists(legacy_dir(dir, "c3") / "files" / "a.txt"));
    EXPECT_TRUE(fs::exists(legacy_dir(dir, "c4") / "files" / "a.txt"));
}

// Pruning a root with no catalogue reports nothing removed and creates no `.tarnwick`. Keeping at
// least as many checkpoints as exist removes nothing, while keeping 0 removes them all.
TEST(CheckpointPrune, NothingToRemove) {
    TempDir dir;
    const auto none = prune(dir.path(), 0);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, (PruneOutcome{0, 0}));
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));

    auto db = test::open_test_catalogue(dir.path());
    add_legacy(db, dir, "c2", "2024-01-02T00:00:00.000000Z", 5);
    add_legacy(db, dir, "c1", "2024-01-01T00:00:00.000000Z", 5);
    for (std::uint64_t keep : {2u, 3u, 1000u}) {
        const auto kept = prune(dir.path(), keep);
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(*kept, (PruneOutcome{0, 0})) << keep;
    }
    EXPECT_EQ(remaining(db).size(), 2u);

    const auto all = prune(dir.path(), 0);
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_EQ(all->removed, 2u);
    EXPECT_TRUE(remaining(db).empty());
}

// All three share one creation time, so the order falls to the id, and with one kept the greatest
// id, "c", survives.
TEST(CheckpointPrune, SameCreationTimeKeepsTheGreaterId) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    add_legacy(db, dir, "b", "2024-01-01T00:00:00.000000Z", 1);
    add_legacy(db, dir, "a", "2024-01-01T00:00:00.000000Z", 1);
    add_legacy(db, dir, "c", "2024-01-01T00:00:00.000000Z", 1);
    ASSERT_TRUE(prune(dir.path(), 1).has_value());
    EXPECT_EQ(remaining(db), (std::vector<std::string>{"c"}));
}

// The plan a preview shows is the prune's own decision: for every count kept, carrying it
// out removes exactly the planned checkpoints, pinned and restore-protecting ones alike.
TEST(CheckpointPrune, PlanNamesExactlyWhatThePruneRemoves) {
    // `newest_first` lists the ids by `created_at`, latest first. Checkpoint `b` is pinned and `d`
    // is marked as a safe-restore checkpoint, and neither is spared.
    const std::vector<std::string> newest_first = {"e", "d", "c", "b", "a"};
    for (const std::uint64_t keep : {0u, 1u, 3u, 5u, 9u}) {
        TempDir dir;
        {
            auto db = test::open_test_catalogue(dir.path());
            add_legacy(db, dir, "a", "2024-01-01T00:00:00.000000Z", 1);
            add_legacy(db, dir, "b", "2024-01-02T00:00:00.000000Z", 2, /*pinned=*/1);
            add_legacy(db, dir, "c", "2024-01-03T00:00:00.000000Z", 4);
            add_legacy(db, dir, "d", "2024-01-04T00:00:00.000000Z", 8);
            add_legacy(db, dir, "e", "2024-01-05T00:00:00.000000Z", 16);
            test::exec(db, "UPDATE checkpoints SET trigger = 'safe_restore' WHERE checkpoint_id = 'd'");
        }
        const auto plan = plan_prune(dir.path(), keep);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        std::vector<std::string> planned;
        std::uint64_t planned_bytes = 0;
        for (const auto& c : plan->checkpoints) {
            planned.push_back(c.checkpoint_id);
            planned_bytes += c.total_size_bytes;
            // The plan carries headers only, with no file lists, but each header still has the
            // `pinned` and `trigger` values a preview shows.
            EXPECT_TRUE(c.files.empty());
            // What a preview marks comes with the plan.
            EXPECT_EQ(c.pinned, c.checkpoint_id == "b");
            EXPECT_EQ(c.trigger == "safe_restore", c.checkpoint_id == "d");
        }
        // The plan is whatever follows the newest `keep` entries, with `keep` capped at five. For
        // keep 3 that is {"b", "a"}, with 2 + 1 = 3 bytes. For keep 9 it is empty.
        const std::vector<std::string> expected(newest_first.begin() + std::min<std::size_t>(keep, newest_first.size()),
                                                newest_first.end());
        EXPECT_EQ(planned, expected) << keep;

        const auto pruned = prune(dir.path(), keep);
        ASSERT_TRUE(pruned.has_value()) << pruned.error();
        EXPECT_EQ(*pruned, (PruneOutcome{planned.size(), planned_bytes})) << keep;
        auto db = test::open_test_catalogue(dir.path());
        std::vector<std::string> left = remaining(db);
        // The survivors are the first `5 - planned.size()` ids. They are sorted to match
        // `remaining`, which orders by id.
        std::vector<std::string> kept(newest_first.begin(),
                                      newest_first.end() - static_cast<std::ptrdiff_t>(planned.size()));
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(left, kept) << keep;
    }
}

// A plan carried out after a while removes what it named: a checkpoint taken since, which
// moves an older one out of the newest N, stays with everything that was not shown.
TEST(CheckpointPrune, APlanCarriedOutLaterRemovesOnlyWhatItNamed) {
    // The plan made with one kept names only `a`. After `c` is added, a fresh prune with one kept
    // would also take `b`. Carrying out the stored plan removes just `a`, which gives one removed
    // and one byte freed.
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    add_legacy(db, dir, "a", "2024-01-01T00:00:00.000000Z", 1);
    add_legacy(db, dir, "b", "2024-01-02T00:00:00.000000Z", 2);
    const auto plan = plan_prune(dir.path(), 1);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->checkpoints.size(), 1u);
    add_legacy(db, dir, "c", "2024-01-03T00:00:00.000000Z", 4);

    const auto pruned = prune_planned(dir.path(), *plan);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(*pruned, (PruneOutcome{1, 1}));
    EXPECT_EQ(remaining(db), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(fs::exists(legacy_dir(dir, "b") / "files" / "a.txt"));
}

// A file row of c3 holds the real value 0.5, which makes the full listing fail, yet the prune
// still removes c1 because it decides from the checkpoint rows and reads only the removed
// checkpoints' files. A wrongly typed checkpoint row, by contrast, fails with the listing's own
// message before any checkpoint is removed.
TEST(CheckpointPrune, DecidesFromTheCheckpointRowsAloneAndReadsOnlyTheRemovedFiles) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    add_legacy(db, dir, "c3", "2024-01-03T00:00:00.000000Z", 3);
    add_legacy(db, dir, "c2", "2024-01-02T00:00:00.000000Z", 2);
    add_legacy(db, dir, "c1", "2024-01-01T00:00:00.000000Z", 1);
    // A file row of a kept checkpoint that the full listing refuses to read.
    test::exec(db, "UPDATE checkpoint_files SET size = 0.5 WHERE checkpoint_id = 'c3'");
    ASSERT_FALSE(list(dir.path()).has_value());

    const auto pruned = prune(dir.path(), 2);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(*pruned, (PruneOutcome{1, 1}));
    EXPECT_EQ(remaining(db), (std::vector<std::string>{"c2", "c3"}));

    // A checkpoint row of the wrong kind still stops it before anything is removed.
    test::exec(db, "UPDATE checkpoints SET file_count = 'x' WHERE checkpoint_id = 'c3'");
    const auto refused = prune(dir.path(), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid column type Text at index: 3, name: file_count");
    EXPECT_EQ(remaining(db), (std::vector<std::string>{"c2", "c3"}));
}

TEST(CheckpointPrune, UnsafeLegacyIdStopsBeforeTouchingThatCheckpoint) {
    // These ids are ".." itself, a path that climbs out of `rust_checkpoints`, and a name with an
    // embedded NUL byte.
    const std::string unsafe_ids[] = {"..", "x/../..", std::string("kept\0y", 6)};
    for (const auto& unsafe : unsafe_ids) {
        TempDir dir;
        auto db = test::open_test_catalogue(dir.path());
        add_legacy(db, dir, "kept", "2024-01-05T00:00:00.000000Z", 1);
        add_legacy(db, dir, "older", "2024-01-04T00:00:00.000000Z", 1);
        test::insert_checkpoint(
            db,
            CheckpointRow{.id = unsafe, .created_at = "2024-01-03T00:00:00.000000Z", .engine_version = std::nullopt});
        test::insert_file(db, unsafe, "a.txt", std::nullopt, "x");
        add_legacy(db, dir, "oldest", "2024-01-01T00:00:00.000000Z", 1);

        // Keeping one leaves "kept", and removal proceeds newest first: "older" goes, then the
        // unsafe id halts the prune with an error. "oldest" is never reached. Three checkpoints
        // remain (kept, the unsafe one, oldest), each with its single file row, and the catalogue
        // file above the legacy directory still exists.
        const auto pruned = prune(dir.path(), 1);
        ASSERT_FALSE(pruned.has_value());
        EXPECT_EQ(pruned.error(), "checkpoint id is not a safe storage directory name");
        // Removed before the stop: "older". Untouched: the unsafe one, "oldest", and above
        // all the directories an unsafe id could have named.
        EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM checkpoints WHERE checkpoint_id = 'older'"), "0");
        EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM checkpoints"), "3");
        EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM checkpoint_files"), "3");
        EXPECT_TRUE(fs::exists(legacy_dir(dir, "kept") / "files" / "a.txt"));
        EXPECT_TRUE(fs::exists(legacy_dir(dir, "oldest") / "files" / "a.txt"));
        EXPECT_TRUE(fs::exists(dir / ".tarnwick" / "tarnwick.db"));
    }
}

TEST(CheckpointPrune, LegacyDirectoryThatCannotBeRemovedFailsAfterItsRowsAreGone) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    add_legacy(db, dir, "c2", "2024-01-02T00:00:00.000000Z", 1);
    add_legacy(db, dir, "c1", "2024-01-01T00:00:00.000000Z", 1);
    // The copy inside c1's directory is made undeletable where the platform allows it, and the
    // test is skipped where it does not.
    const test::Undeletable stuck(legacy_dir(dir, "c1") / "files" / "a.txt");
    if (!stuck.active()) GTEST_SKIP() << "cannot make a file undeletable here";

    const auto pruned = prune(dir.path(), 1);
    ASSERT_FALSE(pruned.has_value());
    // The failure text carries an OS error suffix. c1's rows are already removed by then, so only
    // the stuck file is left on disk.
    EXPECT_NE(pruned.error().find(" (os error "), std::string::npos) << pruned.error();
    // The catalogue no longer lists it: what is left is a stray directory, not a
    // checkpoint without its copies.
    EXPECT_EQ(remaining(db), (std::vector<std::string>{"c2"}));
    EXPECT_TRUE(fs::exists(legacy_dir(dir, "c1") / "files" / "a.txt"));
}

// Builds three object-store checkpoints (`shared` in every one, `b.bin` changing each time) plus
// an older legacy checkpoint with a total of 1000. Keeping one removes three checkpoints.
// `bytes_freed` counts only objects no surviving checkpoint uses, here the incompressible b1 and
// b2 at their own sizes, plus the legacy total. The `shared` object stays and is not counted.
TEST(CheckpointPrune, ObjectStoreCheckpointsReleaseTheirObjectsAndTheSweepTakesTheUnused) {
    TempDir dir;
    const std::string shared = std::string(5000, 's');
    const std::string b1 = "first " + test::incompressible(300, 1), b2 = "second " + test::incompressible(200, 2);
    test::write_file(dir / "a.txt", shared);
    test::write_file(dir / "b.bin", b1);
    created_checkpoint(dir.path());
    test::write_file(dir / "b.bin", b2);
    created_checkpoint(dir.path());
    test::write_file(dir / "b.bin", "third");
    test::write_file(dir / "c.json", "{}");
    const std::string kept = created_checkpoint(dir.path());
    {
        auto db = test::open_test_catalogue(dir.path());
        add_legacy(db, dir, "legacy", "2000-01-01T00:00:00.000000Z", 1000);
    }
    auto db = test::open_test_catalogue(dir.path());
    const auto object_file = [&](const std::string& content) {
        return *store::object_path(dir.path(), base::blake3_hex(content));
    };
    ASSERT_TRUE(fs::exists(object_file(b1)));

    const auto pruned = prune(dir.path(), 1);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(pruned->removed, 3u);
    // b.bin's content does not shrink, so its objects took exactly their size.
    EXPECT_EQ(pruned->bytes_freed, b1.size() + b2.size() + 1000);
    EXPECT_EQ(remaining(db), (std::vector<std::string>{kept}));
    EXPECT_FALSE(fs::exists(object_file(b1)));
    EXPECT_FALSE(fs::exists(object_file(b2)));
    EXPECT_FALSE(fs::exists(legacy_dir(dir, "legacy")));
    EXPECT_TRUE(fs::exists(object_file(shared)));
    // The surviving checkpoint references three objects (shared, "third" and "{}"), each now held
    // once.
    EXPECT_EQ(test::column(db, "SELECT ref_count FROM cas_objects"), (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(test::scalar(db, "SELECT ref_count FROM cas_objects WHERE hash = '" + base::blake3_hex(shared) + "'"),
              "1");

    // Removing the last checkpoint empties `cas_objects` but keeps the `rust_objects` root. At
    // most an empty staging folder `00/00` may remain under `blake3`.
    const auto all = prune(dir.path(), 0);
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_EQ(all->removed, 1u);
    EXPECT_EQ(test::scalar(db, "SELECT count(*) FROM cas_objects"), "0");
    EXPECT_TRUE(fs::exists(dir / ".tarnwick/rust_objects"));
    // The emptied object folders go; the folder creations stage new objects in may stay,
    // with nothing in it.
    std::vector<std::string> left;
    const fs::path objects = dir / ".tarnwick/rust_objects/blake3";
    if (fs::exists(objects)) {
        for (const auto& entry : fs::recursive_directory_iterator(objects)) {
            left.push_back(fs::relative(entry.path(), objects).string());
        }
    }
    std::sort(left.begin(), left.end());
    EXPECT_TRUE(left.empty() || left == (std::vector<std::string>{"00", "00/00"})) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace tarnwick::checkpoint
