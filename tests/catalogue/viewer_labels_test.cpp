/*
 * Tests the pure labelling helpers the backup database viewer relies on: trigger labels, row
 * badges, display names, schema-version parsing, the auto-backup flag and database-size warnings.
 * Each test is table-driven. It feeds inputs through one helper and compares the result with exact
 * strings, so any change to a label's wording or matching rule fails here.
 */
#include "catalogue/viewer_labels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::catalogue::viewer {
namespace {

using Opt = std::optional<std::string>;

// Only the exact lowercase spellings of the three known triggers map to their own labels. A
// missing trigger reads the same as manual. A changed case, an empty string or an unknown word all
// fall to the catch-all label.
TEST(DbViewerLabels, TriggerLabelIsExactAndCaseSensitive) {
    const struct {
        Opt trigger;
        const char* label;
    } cases[] = {
        {std::nullopt, "수동 백업"},
        {"manual", "수동 백업"},
        {"safe_restore", "복원 보호용 내부 저장본"},
        {"post_commit", "코드 저장 뒤 자동 보관"},
        {"Manual", "기타"},
        {"POST_COMMIT", "기타"},
        {"", "기타"},
        {"schedule", "기타"},
    };
    for (const auto& c : cases) EXPECT_EQ(trigger_label(c.trigger), c.label) << c.trigger.value_or("<none>");
}

// The read-only badge always comes first. The engine badge appears only for the exact text
// rust-v2, so rust-v1 and RUST-V2 add none. One trigger badge closes the list, using shorter
// wording than trigger_label for the same trigger.
TEST(DbViewerLabels, BadgesStartReadOnlyThenEngineThenOneTriggerBadge) {
    using List = std::vector<std::string>;
    const struct {
        Opt engine_version, trigger;
        List expected;
    } cases[] = {
        {"rust-v2", std::nullopt, List{"읽기 전용", "Rust v2", "수동 백업"}},
        {"rust-v2", "post_commit", List{"읽기 전용", "Rust v2", "자동 백업"}},
        {std::nullopt, "safe_restore", List{"읽기 전용", "복원 보호"}},
        {"rust-v1", "manual", List{"읽기 전용", "수동 백업"}},
        {"RUST-V2", "nightly", List{"읽기 전용", "기타"}},
    };
    for (const auto& c : cases) EXPECT_EQ(badges(c.engine_version, c.trigger), c.expected);
}

// A leading tag, matched case-insensitively, is removed together with the dashes and spaces after
// it, and a non-blank git commit message wins over the message. Only post_commit and safe_restore
// put their trigger label in front. An empty remainder leaves that label alone or the no-memo
// name. The checkpointed case shows the tag is a bare prefix, leaving "ed", while a shorter prefix
// keeps the message whole.
TEST(DbViewerLabels, DisplayNameStripsTheEngineTagAndLabelsByTrigger) {
    const struct {
        const char* message;
        Opt git_commit_message, trigger;
        const char* expected;
    } cases[] = {
        {"tarnwick: checkpoint - fix login", std::nullopt, "post_commit", "코드 저장 뒤 자동 보관 - fix login"},
        {"Tarnwick: Checkpoint", std::nullopt, std::nullopt, "메모 없는 저장본"},
        {"TARNWICK: CHECKPOINT -- - spaced  ", std::nullopt, "manual", "spaced"},
        {"  my note  ", std::string(" \t "), std::nullopt, "my note"},
        {"ignored", std::string("  commit text "), "safe_restore", "복원 보호용 내부 저장본 - commit text"},
        {"", std::nullopt, "safe_restore", "복원 보호용 내부 저장본"},
        {"\u3000", std::nullopt, "post_commit", "코드 저장 뒤 자동 보관"},
        {"", std::nullopt, "nightly", "메모 없는 저장본"},
        {"tarnwick: checkpointed", std::nullopt, std::nullopt, "ed"},
        {"tarnwick: check", std::nullopt, std::nullopt, "tarnwick: check"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_name(c.message, c.git_commit_message, c.trigger), c.expected) << c.message;
    }
}

// Accepts an optional sign and decimal digits, leading zeros included, across the whole int64
// range. Spaces, decimals, exponents, doubled signs and one past INT64_MAX all give nullopt.
// is_newer_schema holds from 4 up, so 3, bad text and a missing value are not newer.
TEST(DbViewerLabels, SchemaVersionParsesSignedDecimalsOnly) {
    EXPECT_EQ(parse_schema_version("4"), 4);
    EXPECT_EQ(parse_schema_version("+12"), 12);
    EXPECT_EQ(parse_schema_version("-3"), -3);
    EXPECT_EQ(parse_schema_version("0004"), 4);
    EXPECT_EQ(parse_schema_version("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_schema_version("9223372036854775807"), INT64_MAX);
    for (const char* bad : {"", "+", "-", "x", "4 ", " 4", "4.0", "+-4", "9223372036854775808", "1e3"}) {
        EXPECT_EQ(parse_schema_version(bad), std::nullopt) << bad;
    }
    EXPECT_TRUE(is_newer_schema(std::string("4")));
    EXPECT_TRUE(is_newer_schema(std::string("+4")));
    EXPECT_FALSE(is_newer_schema(std::string("3")));
    EXPECT_FALSE(is_newer_schema(std::string("x")));
    EXPECT_FALSE(is_newer_schema(std::nullopt));
    EXPECT_EQ(newer_schema_warning(4),
              "현재 엔진보다 새로운 백업 DB schema_version=4입니다. 읽기 전용으로만 표시합니다.");
}

// Exactly five spellings count as on. Mixed case such as True, other words, a leading space, empty
// text and a missing value are all off.
TEST(DbViewerLabels, AutoBackupFlagAcceptsFiveSpellings) {
    for (const char* yes : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(auto_backup_flag(std::string(yes))) << yes;
    for (const char* no : {"0", "True", "Yes", "on", " 1", ""}) EXPECT_FALSE(auto_backup_flag(std::string(no))) << no;
    EXPECT_FALSE(auto_backup_flag(std::nullopt));
}

// The tiers start at 64 MiB = 67108864 and 256 MiB = 268435456 bytes, and one byte below each
// stays in the lower tier. From 256 MiB on only the larger warning is added, never both.
TEST(DbViewerLabels, AtMostOneSizeWarningFromSixtyFourMebibytesOn) {
    const std::string w64 = "백업 관리 DB 파일이 64MB를 넘었어요. 계속 커지면 DB 압축/정리 정책을 검토하세요.";
    const std::string w256 = "백업 관리 DB 파일이 256MB를 넘었어요. 백업 정리 뒤 DB 압축/정리 정책이 필요합니다.";
    const struct {
        std::int64_t total;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {}}, {67108863, {}}, {67108864, {w64}}, {268435455, {w64}}, {268435456, {w256}}, {INT64_MAX, {w256}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        add_db_size_warnings(c.total, warnings);
        EXPECT_EQ(warnings, c.expected) << c.total;
    }
}

}  // namespace
}  // namespace tarnwick::catalogue::viewer
