/*
 * Turns values already read from the catalogue into what the viewer shows: it parses and judges
 * the stored schema version and auto-backup setting, picks size warnings, and derives each
 * checkpoint row's label, badges and display name from its trigger, engine version and messages.
 * Every function depends only on its arguments and touches no database.
 */
#include "catalogue/viewer_labels.hpp"

#include <limits>

#include "base/text.hpp"
#include "db/schema.hpp"

namespace tarnwick::catalogue::viewer {
namespace {

constexpr std::string_view kManualLabel = "수동 백업";
constexpr std::string_view kSafeRestoreLabel = "복원 보호용 내부 저장본";
constexpr std::string_view kPostCommitLabel = "코드 저장 뒤 자동 보관";
constexpr std::string_view kOtherLabel = "기타";
constexpr std::string_view kUnnamed = "메모 없는 저장본";
constexpr std::string_view kEnginePrefix = "tarnwick: checkpoint";

bool is(const std::optional<std::string>& value, std::string_view text) { return value && *value == text; }

// A missing trigger counts as manual, so callers may dereference the trigger once is_manual has
// returned false.
bool is_manual(const std::optional<std::string>& trigger) { return !trigger || *trigger == "manual"; }

}  // namespace

std::string newer_schema_warning(std::int64_t version) {
    return "현재 엔진보다 새로운 백업 DB schema_version=" + std::to_string(version) +
           "입니다. 읽기 전용으로만 표시합니다.";
}

std::optional<std::int64_t> parse_schema_version(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign, like an empty string, is not a number.
    if (text.empty()) return std::nullopt;
    // Accumulate towards the negative side, whose range is one larger.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    // e.g. "+12" accumulates -12 and returns 12; "-9223372036854775808" returns its accumulator,
    // while "9223372036854775808" reaches the same minimum and is refused below, having no
    // positive counterpart.
    if (negative) return value;
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

bool is_newer_schema(const std::optional<std::string>& stored) {
    if (!stored) return false;
    const auto version = parse_schema_version(*stored);
    // Text that does not parse counts as not newer: "3" and "abc" give false, "4" and "+04" give
    // true.
    return version && *version >= 4;
}

bool auto_backup_flag(const std::optional<std::string>& stored) {
    if (!stored) return false;
    const std::string& v = *stored;
    // Only exact matches count: "Yes", " 1" and "0" all give false.
    return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES";
}

void add_db_size_warnings(std::int64_t total_bytes, std::vector<std::string>& warnings) {
    // Checked largest first, so only one band applies: 300 MiB adds only the 256 MiB warning, and
    // exactly kSizeWarning64Mib bytes adds the 64 MiB one.
    if (total_bytes >= kSizeWarning256Mib) {
        warnings.emplace_back(kSize256MibWarning);
    } else if (total_bytes >= kSizeWarning64Mib) {
        warnings.emplace_back(kSize64MibWarning);
    }
}

std::string trigger_label(const std::optional<std::string>& trigger) {
    if (is_manual(trigger)) return std::string(kManualLabel);
    if (*trigger == "safe_restore") return std::string(kSafeRestoreLabel);
    if (*trigger == "post_commit") return std::string(kPostCommitLabel);
    return std::string(kOtherLabel);
}

std::vector<std::string> badges(const std::optional<std::string>& engine_version,
                                const std::optional<std::string>& trigger) {
    std::vector<std::string> out{"읽기 전용"};
    // The Rust v2 badge needs an engine version equal to db::kObjectStoreEngineVersion; an absent
    // version gives none.
    if (is(engine_version, db::kObjectStoreEngineVersion)) out.emplace_back("Rust v2");
    if (is_manual(trigger)) {
        out.emplace_back("수동 백업");
    } else if (*trigger == "post_commit") {
        out.emplace_back("자동 백업");
    } else if (*trigger == "safe_restore") {
        out.emplace_back("복원 보호");
    } else {
        out.emplace_back("기타");
    }
    return out;
}

std::string display_name(std::string_view message, const std::optional<std::string>& git_commit_message,
                         const std::optional<std::string>& trigger) {
    // A commit message that is missing or only whitespace falls back to the trimmed message.
    std::string_view text = git_commit_message ? base::trim_whitespace(*git_commit_message) : std::string_view();
    if (text.empty()) text = base::trim_whitespace(message);
    // Messages the engine made itself start with its own tag; the rest is the user's note.
    if (text.size() >= kEnginePrefix.size() &&
        base::ascii_iequals(text.substr(0, kEnginePrefix.size()), kEnginePrefix)) {
        // The prefix is matched ASCII case-insensitively, and any run of dashes and spaces after
        // it is dropped too.
        text.remove_prefix(kEnginePrefix.size());
        while (!text.empty() && (text.front() == '-' || text.front() == ' ')) text.remove_prefix(1);
        text = base::trim_whitespace(text);
    }
    // e.g. no commit message, message "tarnwick: checkpoint - nightly" and trigger post_commit
    // give kPostCommitLabel, " - ", then "nightly"; text stripped to nothing shows the label
    // alone, or kUnnamed for other triggers.
    if (is(trigger, "post_commit")) {
        return text.empty() ? std::string(kPostCommitLabel) : std::string(kPostCommitLabel) + " - " + std::string(text);
    }
    if (is(trigger, "safe_restore")) {
        return text.empty() ? std::string(kSafeRestoreLabel)
                            : std::string(kSafeRestoreLabel) + " - " + std::string(text);
    }
    return text.empty() ? std::string(kUnnamed) : std::string(text);
}

}  // namespace tarnwick::catalogue::viewer
