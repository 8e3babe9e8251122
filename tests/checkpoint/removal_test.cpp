// The removal both the prune by count and the retention use: what each rule removes and
// leaves, and that a removal which cannot finish changes nothing.
#include "checkpoint/removal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint::removal {
namespace {

using test::CheckpointRow;
using test::TempDir;

// "kept" and "pinned" (pinned) share one object; "legacy" is of the older layout and, from
// a damaged or hand-edited catalogue, names that object too.
struct History {
    TempDir dir;
    Connection db = test::open_test_catalogue(dir.path());
    std::string shared = test::fake_hash(1), only_pinned = test::fake_hash(2);

    History() {
        test::insert_checkpoint(db, CheckpointRow{.id = "kept", .created_at = "2024-01-03T00:00:00Z"});
        test::insert_checkpoint(db, CheckpointRow{.id = "pinned", .created_at = "2024-01-02T00:00:00Z", .pinned = 1});
        test::insert_checkpoint(
            db, CheckpointRow{.id = "legacy", .created_at = "2024-01-01T00:00:00Z", .engine_version = "v1"});
        test::insert_object(db, shared, 2);
        test::insert_object(db, only_pinned, 1);
        test::insert_file(db, "kept", "a", shared);
        test::insert_file(db, "pinned", "a", shared);
        test::insert_file(db, "pinned", "b", only_pinned);
        test::insert_file(db, "legacy", "a", shared, ".tarnwick/rust_checkpoints/legacy/files/a");
    }

    std::string state() {
        std::string out;
        for (const auto& id : test::column(db, "SELECT checkpoint_id FROM checkpoints ORDER BY checkpoint_id")) {
            out += id + ":" +
                   test::scalar(db, "SELECT count(*) FROM checkpoint_files WHERE checkpoint_id = '" + id + "'") + " ";
        }
        for (const auto& r : test::column(db, "SELECT ref_count FROM cas_objects ORDER BY hash")) out += r + " ";
        return out;
    }
};

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

TEST(CheckpointRemoval, RulesDecideWhatAPinAndAMissingRowMean) {
    struct Case {
        std::vector<std::string> ids;
        Rules rules;
        const char* error;    // empty: success
        const char* removed;  // the ids removed
        const char* state;    // checkpoints with their file rows, then the counts of `shared`, `only_pinned`
    };
    const Rules prune{Pins::removed, MissingRow::legacy};
    const Rules retention{Pins::spared, MissingRow::fails};
    const Case cases[] = {
        {{"pinned"}, prune, "", "pinned", "kept:1 legacy:1 1 0 "},
        {{"pinned"}, retention, "", "", "kept:1 legacy:1 pinned:2 2 1 "},
        // A legacy checkpoint releases no reference, whatever its rows name.
        {{"legacy"}, retention, "", "legacy", "kept:1 pinned:2 2 1 "},
        {{"gone", "pinned"}, prune, "", "gone,pinned", "kept:1 legacy:1 1 0 "},
        {{"pinned", "gone"}, retention, "Query returned no rows", "", "kept:1 legacy:1 pinned:2 2 1 "},
        {{"pinned", "../x"},
         prune,
         "checkpoint id is not a safe storage directory name",
         "",
         "kept:1 legacy:1 pinned:2 2 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.ids));
        History h;
        const auto removed = remove_checkpoints(h.dir.path(), h.db, c.ids, c.rules);
        if (*c.error != '\0') {
            ASSERT_FALSE(removed.has_value());
            EXPECT_EQ(removed.error(), c.error);
            EXPECT_FALSE(h.db.in_transaction());
        } else {
            ASSERT_TRUE(removed.has_value()) << removed.error();
            EXPECT_EQ(joined(removed->ids), c.removed);
        }
        EXPECT_EQ(h.state(), c.state);
    }
}

TEST(CheckpointRemoval, LegacyDirectoriesAreNamedForTheCallerToDelete) {
    History h;
    const std::vector<std::string> ids{"kept", "legacy"};
    const auto removed = remove_checkpoints(h.dir.path(), h.db, ids, {Pins::spared, MissingRow::fails});
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(removed->legacy_dirs,
              (std::vector<fs::path>{h.dir.path() / ".tarnwick" / "rust_checkpoints" / "legacy"}));
    EXPECT_EQ(h.state(), "pinned:2 1 1 ");
}

// A damaged hash in any removed row stops the removal before a count is lowered, for both
// rule sets: nothing may be deleted on the strength of a row the store could not have written.
TEST(CheckpointRemoval, AMalformedHashFailsTheWholeRemoval) {
    for (const Rules rules : {Rules{Pins::removed, MissingRow::legacy}, Rules{Pins::spared, MissingRow::fails}}) {
        History h;
        test::insert_checkpoint(h.db, CheckpointRow{.id = "damaged", .created_at = "2024-01-04T00:00:00Z"});
        test::insert_file(h.db, "damaged", "x", "not a hash");
        const auto before = h.state();
        const std::vector<std::string> ids{"kept", "damaged"};
        const auto removed = remove_checkpoints(h.dir.path(), h.db, ids, rules);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), "backup object hash is invalid");
        EXPECT_EQ(h.state(), before);
        EXPECT_FALSE(h.db.in_transaction());
    }
}

// A prune carried out after another run removed one of its planned checkpoints finds the
// row gone under the write lock, and lowers none of that checkpoint's counts a second time.
TEST(CheckpointRemoval, APruneOfACheckpointRemovedSinceReleasesNothingTwice) {
    History h;
    const auto plan = plan_prune(h.dir.path(), 1);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_EQ(plan->checkpoints.size(), 2u);
    test::exec(h.db, "UPDATE cas_objects SET ref_count = ref_count - 1");
    test::exec(h.db, "DELETE FROM checkpoint_files WHERE checkpoint_id = 'pinned'");
    test::exec(h.db, "DELETE FROM checkpoints WHERE checkpoint_id = 'pinned'");

    const auto pruned = prune_planned(h.dir.path(), *plan);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    EXPECT_EQ(pruned->removed, 2u);
    EXPECT_EQ(test::column(h.db, "SELECT checkpoint_id FROM checkpoints"), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(test::scalar(h.db, "SELECT ref_count FROM cas_objects WHERE hash = '" + h.shared + "'"), "1");
}

}  // namespace
}  // namespace tarnwick::checkpoint::removal
