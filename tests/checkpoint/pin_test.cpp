// The pin flag: set and cleared by id, an unknown id refused, a repeated request harmless.
#include <gtest/gtest.h>

#include "checkpoint/checkpoint.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint {
namespace {

using test::CheckpointRow;
using test::TempDir;

// Returns the stored `pinned` column as text, so a test sees the exact integer kept, such as "-3",
// and not just whether it counts as pinned.
std::string pinned_of(test::Connection& db, const std::string& id) {
    return test::scalar(db, "SELECT pinned FROM checkpoints WHERE checkpoint_id = '" + id + "'");
}

// The steps run in order against the same rows. `changed` is true only when the stored value had
// to change. Pinning `b`, whose value is already -3, reports no change and keeps -3, while
// unpinning writes 0 whatever the earlier value was.
TEST(CheckpointPin, SetsAndClearsAndSaysWhetherAnythingChanged) {
    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    test::insert_checkpoint(db, CheckpointRow{.id = "a", .created_at = "2024-01-01T00:00:00Z"});
    test::insert_checkpoint(db, CheckpointRow{.id = "b", .created_at = "2024-01-02T00:00:00Z", .pinned = -3});
    struct Step {
        std::string id;
        bool pin;
        bool changed;
        std::string stored;
    } const steps[] = {
        {"a", true, true, "1"},   {"a", true, false, "1"},
        {"b", true, false, "-3"},  // any non-zero value is a pin, and is left as it is
        {"a", false, true, "0"},  {"a", false, false, "0"},
        {"b", false, true, "0"},
    };
    for (const auto& s : steps) {
        const auto changed = set_pinned(dir.path(), s.id, s.pin);
        ASSERT_TRUE(changed.has_value()) << changed.error();
        EXPECT_EQ(*changed, s.changed) << s.id << " " << s.pin;
        EXPECT_EQ(pinned_of(db, s.id), s.stored) << s.id << " " << s.pin;
    }
    const auto listed = list_headers(dir.path());
    ASSERT_TRUE(listed.has_value());
    // After the steps `b` is unpinned. Pinning it again must show in the headers, whose front is
    // `b` because its `created_at` is the later one.
    ASSERT_TRUE(set_pinned(dir.path(), "b", true).has_value());
    EXPECT_TRUE(list_headers(dir.path())->front().pinned);
}

// On a root with no catalogue, both pinning and unpinning fail with "checkpoint not found" and no
// `.tarnwick` directory is created. On a real catalogue an unknown id fails the same way, and the
// other rows keep their values.
TEST(CheckpointPin, UnknownIdIsNotFoundAndCreatesNothing) {
    TempDir none;
    for (const bool pin : {true, false}) {
        const auto refused = set_pinned(none.path(), "20240101000000000000Z", pin);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "checkpoint not found");
    }
    EXPECT_FALSE(fs::exists(none / ".tarnwick"));

    TempDir dir;
    auto db = test::open_test_catalogue(dir.path());
    test::insert_checkpoint(db, CheckpointRow{.id = "a", .created_at = "2024-01-01T00:00:00Z"});
    const auto refused = set_pinned(dir.path(), "b", true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "checkpoint not found");
    EXPECT_EQ(pinned_of(db, "a"), "0");
}

}  // namespace
}  // namespace tarnwick::checkpoint
