/*
 * Checks how restore suggestions are chosen. rank takes a preview's rows, a limit and a function
 * giving each path's age, and returns rows ordered by reason and then by path. suggest starts from
 * a checkpoint id and the project tree on disk. The rank tests use hand-made rows and ages, so
 * each threshold can be pinned to the byte and the half second. The last test runs the whole path
 * with real checkpoints and file times set back with utimensat.
 */
#include "restore/suggestions.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>

#include "checkpoint/create.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore::suggestions {
namespace {

using restore::preview::FileStatus;
using restore::preview::PreviewFile;
using restore::preview::RestorePreview;
using namespace std::chrono_literals;

// Builds a preview row. The two optional numbers fill the row's next two fields in order, and the
// ranking compares the gap between them.
PreviewFile entry(std::string path, FileStatus status, std::optional<std::uint64_t> now,
                  std::optional<std::int64_t> then) {
    return PreviewFile{std::move(path), status, now, then};
}

// Ages by path; a path not listed has no readable modification time.
auto ages(std::map<std::string, std::chrono::nanoseconds> known) {
    // The map is moved into the closure, so the returned function owns it and stays valid after
    // ages returns.
    return [known = std::move(known)](const std::string& path) -> std::optional<std::chrono::nanoseconds> {
        const auto it = known.find(path);
        // An unlisted path gives nullopt. As g_just_below below shows, such a row cannot be
        // recently changed and falls through to the later reasons.
        if (it == known.end()) return std::nullopt;
        return it->second;
    };
}

// Flattens suggestions to (path, reason code) pairs so a whole ranking can be compared in one
// EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> pairs(const RestoreSuggestions& out) {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& s : out.suggestions) v.emplace_back(s.relative_path, s.reason_code);
    return v;
}

TEST(SuggestionsRank, RanksByReasonThenPathAndNeverSuggestsUnchangedOrDeleted) {
    RestorePreview preview;
    preview.selected_files = {
        entry("a_old_small", FileStatus::will_replace, 10, 20),
        entry("b_recent", FileStatus::will_replace, 10, 20),
        entry("c_big", FileStatus::will_replace, 1048586, 10),
        entry("d_missing", FileStatus::will_restore_missing, std::nullopt, 5),
        entry("e_same", FileStatus::unchanged, 5, 5),
        entry("f_new", FileStatus::will_delete, 5, std::nullopt),
        entry("g_just_below", FileStatus::will_replace, 1048585, 10),
    };
    // b_recent, at exactly 1,800 s, counts as recent, while c_big, at 1,800.5 s, does not. c_big
    // falls to high_change through its gap of 1,048,586 − 10 = 1,048,576. g_just_below's gap of
    // 1,048,575 falls short, so like a_old_small at an hour old it gets changed_on_date. e_same
    // (unchanged) and f_new (will_delete) get no reason at all.
    const auto out = rank(preview, 10, ages({{"a_old_small", 3600s}, {"b_recent", 1800s}, {"c_big", 1800s + 500ms}}));
    // Reasons come in the order missing, recent, high change, dated, and paths sort within each
    // reason, as a_old_small before g_just_below shows. d_missing leads although its path sorts
    // fourth.
    EXPECT_EQ(pairs(out), (std::vector<std::pair<std::string, std::string>>{{"d_missing", "missing_now"},
                                                                            {"b_recent", "recently_changed"},
                                                                            {"c_big", "high_change"},
                                                                            {"a_old_small", "changed_on_date"},
                                                                            {"g_just_below", "changed_on_date"}}));
    EXPECT_FALSE(out.legacy_notice);
    // The JSON keeps the ranking order and carries only each suggestion's path and reason code.
    EXPECT_EQ(out.suggestions_json(), R"([{"relative_path":"d_missing","reason_code":"missing_now"},)"
                                      R"({"relative_path":"b_recent","reason_code":"recently_changed"},)"
                                      R"({"relative_path":"c_big","reason_code":"high_change"},)"
                                      R"({"relative_path":"a_old_small","reason_code":"changed_on_date"},)"
                                      R"({"relative_path":"g_just_below","reason_code":"changed_on_date"}])");
}

TEST(SuggestionsRank, TheLimitIsClampedBetweenThreeAndTen) {
    RestorePreview preview;
    for (int i = 0; i < 12; ++i) {
        preview.selected_files.push_back(
            entry("m" + std::to_string(100 + i), FileStatus::will_restore_missing, std::nullopt, 1));
    }
    const auto none = ages({});
    // Twelve missing rows exceed every limit, so the count seen is the clamped limit itself: 0, 1
    // and 2 rise to 3, and 50 falls to 10.
    const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 3}, {1, 3}, {2, 3}, {5, 5}, {10, 10}, {50, 10}};
    for (const auto& [limit, expected] : cases) {
        EXPECT_EQ(rank(preview, limit, none).suggestions.size(), expected) << "limit " << limit;
    }
}

TEST(SuggestionsRank, MissingFilesComeBeforeChangedOnesWithinTheLimit) {
    RestorePreview preview;
    for (const char* p : {"m1", "m2", "m3", "m4"}) {
        preview.selected_files.push_back(entry(p, FileStatus::will_restore_missing, std::nullopt, 1));
    }
    for (const char* p : {"c1", "c2", "c3", "c4"})
        preview.selected_files.push_back(entry(p, FileStatus::will_replace, 1, 2));
    // With limit 5, the four missing rows take four places. The last place goes to c1, first by
    // path among changed rows that have no age and a one-byte gap.
    const auto out = rank(preview, 5, ages({}));
    EXPECT_EQ(pairs(out), (std::vector<std::pair<std::string, std::string>>{{"m1", "missing_now"},
                                                                            {"m2", "missing_now"},
                                                                            {"m3", "missing_now"},
                                                                            {"m4", "missing_now"},
                                                                            {"c1", "changed_on_date"}}));
}

TEST(Suggestions, CheckpointsWithoutObjectsOrParentGetTheNoticeOnly) {
    test::TempDir dir;
    test::CatalogueFixture cat(dir.path());
    cat.add_checkpoint("legacy", std::nullopt, "p");
    cat.add_checkpoint("orphan", "rust-v2");
    for (const char* id : {"legacy", "orphan"}) {
        // A checkpoint of either kind returns success with an empty list and the notice, not an
        // error.
        auto out = suggest(dir.path(), id, 5);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->suggestions.empty());
        EXPECT_EQ(out->legacy_notice, std::optional<std::string>("legacy checkpoint has no restore suggestions"));
    }
    // An id absent from an existing catalogue and a root with no catalogue at all fail with
    // different messages.
    EXPECT_EQ(suggest(dir.path(), "nope", 5).error(), "checkpoint not found");
    test::TempDir bare;
    EXPECT_EQ(suggest(bare.path(), "legacy", 5).error(), "checkpoint database missing");
}

// Modification time `seconds_ago` before now.
void age(const std::filesystem::path& path, double seconds_ago) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Moves now back by the given seconds, in nanoseconds; 7200 puts the time two hours back.
    // Since now is after the epoch, the split into seconds and remainder below keeps tv_nsec
    // non-negative.
    const auto then = std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
                      std::chrono::nanoseconds(static_cast<std::int64_t>(seconds_ago * 1e9));
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(then.count() / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(then.count() % 1000000000);
    // Sets access and modification time to the same value. Flag 0 follows a symlink at the path.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Suggestions, RanksTheFilesOfAnObjectStoreCheckpointAgainstTheTree) {
    test::TempDir dir;
    test::write_file(dir / "first.txt", "1");
    // This first checkpoint gives the next one a parent, which the notice test shows suggest
    // needs.
    ASSERT_TRUE(checkpoint::create::create_with_metadata(dir.path(), "base", {}));
    test::write_file(dir / "gone.txt", "g");
    test::write_file(dir / "old_edit.txt", "small");
    test::write_file(dir / "big_edit.txt", "tiny");
    test::write_file(dir / "fresh_edit.txt", "x");
    test::write_file(dir / "same.txt", "s");
    auto created = checkpoint::create::create_with_metadata(dir.path(), "with parent", {});
    ASSERT_TRUE(created && !created->unchanged());
    std::filesystem::remove(dir / "gone.txt");
    test::write_file(dir / "old_edit.txt", "small but changed");
    // Aged after the write, because the write itself sets the time to now. Two hours puts the row
    // well past the 1,800 s recent mark.
    age(dir / "old_edit.txt", 7200);
    // 1,048,580 bytes against 4 at the checkpoint, a gap of exactly 1,048,576.
    test::write_file(dir / "big_edit.txt", std::string(1048576 + 4, 'B'));
    age(dir / "big_edit.txt", 7200);
    test::write_file(dir / "fresh_edit.txt", "y");
    test::write_file(dir / ".tarnwick/work_memory.json", "{}");

    // Limit 0 clamps to 3. old_edit.txt, which would come fourth with changed_on_date, is cut off,
    // and same.txt is unchanged, so it is never a candidate.
    auto out = suggest(dir.path(), created->created->checkpoint_id, 0);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->legacy_notice);
    EXPECT_EQ(pairs(*out), (std::vector<std::pair<std::string, std::string>>{{"gone.txt", "missing_now"},
                                                                             {"fresh_edit.txt", "recently_changed"},
                                                                             {"big_edit.txt", "high_change"}}));
}

}  // namespace
}  // namespace tarnwick::restore::suggestions
