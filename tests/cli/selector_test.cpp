// How a typed selector picks a checkpoint: ids, prefixes, latest~N and times, against a
// fixed listing and a fixed "now", in UTC so that local times are known.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/selector.hpp"

namespace tarnwick::cli::selector {
namespace {

checkpoint::ListedCheckpoint listed(const std::string& created_at, const std::string& message) {
    checkpoint::ListedCheckpoint c;
    c.checkpoint_id = base::checkpoint_id_from_time(created_at);
    c.created_at = created_at;
    c.message = message;
    return c;
}

class Selectors : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // Newest first, as the listing gives them.
    const std::vector<checkpoint::ListedCheckpoint> history{
        listed("2026-12-17T11:55:00.000000Z", "c5"), listed("2026-12-17T10:00:00.000000Z", "c4"),
        listed("2026-12-16T23:00:00.000000Z", "c3"), listed("2026-12-14T09:00:00.000000Z", "c2"),
        listed("2026-12-01T08:00:00.000000Z", "c1"),
    };
    const base::UtcInstant now = *base::parse_rfc3339("2026-12-17T12:00:00Z");

    std::string message_of(std::string_view selector) const {
        for (const auto& c : history) {
            if (auto id = pick(selector, history, now); id && *id == c.checkpoint_id) return c.message;
        }
        return "";
    }

private:
    std::optional<std::string> saved_tz_;
};

TEST_F(Selectors, EachFormPicksTheNewestCheckpointItNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"20261217100000000000Z", "c4"},  // the full id
        {"2026121711", "c5"},             // unique prefixes
        {"2026121710", "c4"},
        {"20261216", "c3"},
        {"latest", "c5"},
        {"latest~1", "c4"},
        {"latest~4", "c1"},
        {"5m", "c5"},  // exactly at 11:55: "at or before" takes it
        {"30m", "c4"},
        {"2h", "c4"},
        {"3d", "c2"},
        {"yesterday", "c3"},   // the end of 2026-12-16
        {"2026-12-16", "c3"},  // a date alone: the end of that day
        {"2026-12-15", "c2"},
        {"2026-12-16 22:59", "c2"},  // c3 came a minute later
        {"2026-12-16T23:00", "c3"},  // the whole minute counts
        {"2026-12-17 10:00", "c4"},
    };
    for (const auto& [selector, message] : cases) EXPECT_EQ(message_of(selector), message) << selector;
}

TEST_F(Selectors, MissesSayWhatWasTypedAndWhy) {
    struct Case {
        const char* selector;
        const char* message;
        std::size_t candidates;
    };
    const Case cases[] = {
        {"nope", "checkpoint not found: \"nope\" (see `tarnwick log` for the checkpoints there are)", 0},
        {"2026-02-30", "checkpoint not found: \"2026-02-30\" (see `tarnwick log` for the checkpoints there are)", 0},
        {"latest~x", "checkpoint not found: \"latest~x\" (see `tarnwick log` for the checkpoints there are)", 0},
        {"latest~5", "checkpoint not found: \"latest~5\": there are only 5 checkpoints (see `tarnwick log`)", 0},
        {"2026-11-30", "no checkpoint was taken at or before \"2026-11-30\" (2026-11-30 23:59:59) (see `tarnwick log`)",
         0},
        {"2026121", "checkpoint id prefix \"2026121\" is ambiguous: it matches 4 checkpoints", 4},
    };
    for (const auto& c : cases) {
        const auto picked = pick(c.selector, history, now);
        ASSERT_FALSE(picked) << c.selector;
        EXPECT_EQ(picked.error().message, c.message);
        EXPECT_EQ(picked.error().candidates.size(), c.candidates) << c.selector;
    }
    // The candidates of an ambiguous prefix come newest first.
    const auto ambiguous = pick("2026121", history, now);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().candidates.front().message, "c5");
    EXPECT_EQ(ambiguous.error().candidates.back().message, "c2");
    EXPECT_FALSE(pick("latest", {}, now));
}

TEST_F(Selectors, AnIdThatLooksLikeAnotherFormIsStillTakenAsTheId) {
    // Older engines wrote ids of other shapes; an exact id always wins.
    auto odd = history;
    odd.push_back(listed("2026-11-01T00:00:00.000000Z", "old"));
    odd.back().checkpoint_id = "latest~1";
    const auto picked = pick("latest~1", odd, now);
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, "latest~1");
}

}  // namespace
}  // namespace tarnwick::cli::selector
