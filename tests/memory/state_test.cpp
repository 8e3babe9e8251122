/*
 * Tests read_summary, which reads the work memory JSON file kFileName from a project's .tarnwick
 * folder. When the file is missing, the result is default_payload and no folder is created. When
 * the file is a JSON object, its keys replace or add to the defaults; any other top-level value
 * yields just the defaults. A downgrade warning is added only for an integer schema_version above
 * 1, and parse failures or a directory at the file's path come back as errors with exact messages.
 */
#include "memory/state.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "support/test_support.hpp"

namespace tarnwick::memory::state {
namespace {

using nlohmann::json;
using test::TempDir;

// The compact text of the default document, with keys in sorted order; every case that contributes
// no keys must produce exactly this.
constexpr const char* kDefaultText =
    R"({"active_intent":null,"archived_decisions":[],"decisions":[],"downgrade_warning":"","next_action":null,)"
    R"("observed_context":[],"relevant_files":[],"risks":[],"schema_version":1,"verification":[]})";

// Serializing through base::JsonWriter lets tests compare exact text, so key order and number
// forms such as 1.5 are checked too.
std::string compact(const json& value) {
    base::JsonWriter w;
    w.value(value);
    return w.take();
}

// The static counter and static TempDir give each call a fresh numbered project root under one
// directory that lasts for the whole run, so looped cases never read each other's files.
Result<json> read_with(const char* content) {
    static int n = 0;
    static TempDir dir;
    const auto root = dir / std::to_string(++n);
    test::write_file(root / ".tarnwick" / kFileName, content);
    return read_summary(root);
}

TEST(MemorySummary, MissingFileGivesTheDefaultDocumentAndCreatesNothing) {
    TempDir dir;
    auto summary = read_summary(dir.path());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(compact(*summary), kDefaultText);
    EXPECT_EQ(compact(default_payload()), kDefaultText);
    // Reading alone must not create the metadata folder.
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarnwick"));
}

TEST(MemorySummary, DocumentsAreCompletedAndPassedThrough) {
    // Arrays, null and strings at the top level add nothing, while an object keeps unknown keys
    // such as notes and any value type for known keys, such as a string for decisions.
    const std::pair<const char*, const char*> cases[] = {
        {"{}", kDefaultText},
        {" [1, 2] ", kDefaultText},
        {"null", kDefaultText},
        {"\"text\"", kDefaultText},
        {R"({"notes": {"b": 1, "a": [true, 1.5]}, "decisions": "one", "active_intent": null, "next_action": "go"})",
         R"({"active_intent":null,"archived_decisions":[],"decisions":"one","downgrade_warning":"",)"
         R"("next_action":"go","notes":{"a":[true,1.5],"b":1},"observed_context":[],"relevant_files":[],)"
         R"("risks":[],"schema_version":1,"verification":[]})"},
    };
    for (const auto& [content, expected] : cases) {
        auto summary = read_with(content);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(compact(*summary), expected) << content;
    }
}

// 2.0 and 2e0 do not count as integers here, and neither do a string or a negative number. A
// supplied non-empty string warning is kept. An empty or non-string warning is replaced when a
// warning is due, and passes through unchanged, such as 5, when it is not.
TEST(MemorySummary, OnlyIntegerVersionsAboveOneGetTheDowngradeWarning) {
    const std::pair<const char*, json> cases[] = {
        {R"({"schema_version": 2})", "work_memory.json schema_version=2 is newer than this engine supports (max 1)"},
        {R"({"schema_version": 3})", "work_memory.json schema_version=3 is newer than this engine supports (max 1)"},
        {R"({"schema_version": 3, "downgrade_warning": "mine"})", "mine"},
        {R"({"schema_version": 3, "downgrade_warning": ""})",
         "work_memory.json schema_version=3 is newer than this engine supports (max 1)"},
        {R"({"schema_version": 7, "downgrade_warning": 5})",
         "work_memory.json schema_version=7 is newer than this engine supports (max 1)"},
        {R"({"schema_version": 18446744073709551615})",
         "work_memory.json schema_version=18446744073709551615 is newer than this engine supports (max 1)"},
        {R"({"schema_version": 1})", ""},
        {R"({"schema_version": 2.5})", ""},
        {R"({"schema_version": 2.0})", ""},
        {R"({"schema_version": 2e0})", ""},
        {R"({"schema_version": "2"})", ""},
        {R"({"schema_version": -3})", ""},
        {R"({"schema_version": 2.0, "downgrade_warning": 5})", 5},
    };
    for (const auto& [content, warning] : cases) {
        auto summary = read_with(content);
        ASSERT_TRUE(summary) << summary.error();
        // The comparison is json against json, so the type matters: the number 5 and the string ""
        // are checked as such.
        EXPECT_EQ((*summary)["downgrade_warning"], warning) << content;
    }
}

TEST(MemorySummary, UnreadableOrMalformedFilesFail) {
    // Syntax errors carry the work_memory.json parse prefix with a line and column, while invalid
    // UTF-8 gives a message without that prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"", "work_memory.json parse: EOF while parsing a value at line 1 column 0"},
        {"{} {}", "work_memory.json parse: trailing characters at line 1 column 4"},
        {"{\"a\": 1,}", "work_memory.json parse: trailing comma at line 1 column 9"},
        {"\xFF", "stream did not contain valid UTF-8"},
    };
    for (const auto& [content, message] : cases) {
        auto summary = read_with(content);
        ASSERT_FALSE(summary) << content;
        EXPECT_EQ(summary.error(), message);
    }
    // 200 nested arrays go past the parser's depth limit. rfind with position 0 is a starts-with
    // test, so only the message prefix is pinned.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto summary = read_with(deep.c_str());
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().rfind("work_memory.json parse: recursion limit exceeded", 0), 0u) << summary.error();

    TempDir dir;
    // A directory at the file's path makes the read fail with the operating system's error text.
    std::filesystem::create_directories(dir / ".tarnwick" / kFileName);
    EXPECT_EQ(read_summary(dir.path()).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarnwick::memory::state
