/*
 * Tests the anchor metadata file from both sides. `list_anchor_meta` reads it, keeps only known
 * keys holding values of the expected JSON type, and treats a missing or unreadable file as an
 * empty object. `set_anchor_intent` merges an `IntentUpdate` into one entry, stamps `_source` as
 * manual, and rewrites the whole file pretty-printed from the filtered map. A failed write must
 * leave the previous file and nothing else in `.tarnwick`. Setters take turns through a `.lock`
 * file beside the metadata file.
 */
#include "insight/anchor_meta.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child_process.hpp"
#include "support/lock_wait.hpp"
#include "support/test_support.hpp"

namespace tarnwick::insight::anchor_meta {
namespace {

using nlohmann::json;
using test::TempDir;
using test::write_file;

// Sets only the intent and leaves every other field of the update unset.
IntentUpdate intent(std::string text) { return IntentUpdate{.intent = std::move(text)}; }

TEST(AnchorMeta, MissingOrUnreadableFilesListAsEmpty) {
    // A null pointer means no file is written at all. Each other content is either not a JSON
    // object or not JSON at all.
    const char* contents[] = {nullptr, "[]", "{not json", "{\"a\":{}} x", "\xFF{}", "", "\"text\""};
    for (const char* content : contents) {
        TempDir dir;
        if (content != nullptr) write_file(meta_path(dir.path()), content);
        EXPECT_EQ(list_anchor_meta(dir.path()), json::object()) << (content ? content : "(none)");
    }
}

TEST(AnchorMeta, ListingKeepsOnlyKnownKeysOfTheirType) {
    TempDir dir;
    // In "mixed", the non-string intent, the unknown key and the number inside connects are
    // dropped. Aliases `[1]` filters to an empty list, which is not listed. Underscore keys other
    // than `_source` and `_content_hash` are dropped, and so are entries that are not objects.
    write_file(meta_path(dir.path()), R"({
        "mixed": {"intent": 5, "connects": ["a", 3], "aliases": [1], "extra": "x"},
        "full": {"intent": "i", "connects": ["c"], "warning": "w", "aliases": ["x", "y"],
                 "description": "d", "_source": "tool", "_content_hash": "h", "_other": "o"},
        "not_an_object": "x",
        "empty": {}
    })");
    const json expected = json::parse(R"({
        "empty": {},
        "full": {"_content_hash": "h", "_source": "tool", "aliases": ["x", "y"], "connects": ["c"],
                 "description": "d", "intent": "i", "warning": "w"},
        "mixed": {"connects": ["a"]}
    })");
    EXPECT_EQ(list_anchor_meta(dir.path()), expected);
}

TEST(AnchorMeta, FirstIntentCreatesTheDirectoryAndAPrettyFile) {
    TempDir dir;
    const auto root = dir / "proj";
    std::filesystem::create_directory(root);
    IntentUpdate update = intent("guards the door");
    update.connects = std::vector<std::string>{"b", "a"};
    update.description = "caf\xC3\xA9 \"q\"";
    // The `proj/.tarnwick` folder does not exist yet, so this call must create it.
    auto entry = set_anchor_intent(root, "gate", update);
    ASSERT_TRUE(entry) << entry.error();
    // Keys come out sorted, but connects keeps the order given: "b" before "a".
    EXPECT_EQ(entry->dump(), R"({"_source":"manual","connects":["b","a"],"description":"caf)"
                             "\xC3\xA9"
                             R"( \"q\"","intent":"guards the door"})");
    EXPECT_EQ(test::read_file(meta_path(root)),
              "{\n"
              "  \"gate\": {\n"
              "    \"_source\": \"manual\",\n"
              "    \"connects\": [\n"
              "      \"b\",\n"
              "      \"a\"\n"
              "    ],\n"
              "    \"description\": \"caf\xC3\xA9 \\\"q\\\"\",\n"
              "    \"intent\": \"guards the door\"\n"
              "  }\n"
              "}\n");
}

TEST(AnchorMeta, SettingCarriesOverWhatIsNotGivenAndOwnsTheSource) {
    TempDir dir;
    // This stored entry names another source, holds a connects list with no strings, and has
    // unknown keys. `set_anchor_intent` must replace the source, drop those keys, and keep
    // `_content_hash`, aliases and warning.
    write_file(meta_path(dir.path()), R"({
        "gate": {"intent": "old", "warning": "careful", "_content_hash": "h1", "_source": "indexer",
                 "aliases": ["g"], "connects": [7], "junk": 1},
        "other": {"intent": "stays", "bogus": true},
        "dropped": 3
    })");
    auto entry = set_anchor_intent(dir.path(), "gate", intent("new"));
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, json::parse(R"({"_content_hash": "h1", "_source": "manual", "aliases": ["g"],
                                      "intent": "new", "warning": "careful"})"));

    IntentUpdate update = intent("newer");
    update.warning = "replaced";
    // An explicitly empty list replaces the stored `["g"]` instead of being treated as not given.
    update.aliases = std::vector<std::string>{};
    entry = set_anchor_intent(dir.path(), "gate", update);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, json::parse(R"({"_content_hash": "h1", "_source": "manual", "aliases": [],
                                      "intent": "newer", "warning": "replaced"})"));

    // The file is rewritten from the cleaned map; an empty list is stored but not listed,
    // and a later call without it does not bring it back.
    EXPECT_EQ(json::parse(test::read_file(meta_path(dir.path()))),
              json::parse(R"({"gate": {"_content_hash": "h1", "_source": "manual", "aliases": [],
                                       "intent": "newer", "warning": "replaced"},
                              "other": {"intent": "stays"}})"));
    EXPECT_EQ(list_anchor_meta(dir.path())["gate"].count("aliases"), 0u);
    // An empty intent is kept as an empty string, not removed.
    entry = set_anchor_intent(dir.path(), "gate", intent(""));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->count("aliases"), 0u);
    EXPECT_EQ((*entry)["intent"], "");
}

TEST(AnchorMeta, AFileThatDoesNotParseIsReplacedByTheNewEntry) {
    TempDir dir;
    // An unparseable file is not merged. The new entry becomes the whole file.
    write_file(meta_path(dir.path()), "{broken");
    ASSERT_TRUE(set_anchor_intent(dir.path(), "a", intent("x")));
    EXPECT_EQ(test::read_file(meta_path(dir.path())),
              "{\n  \"a\": {\n    \"_source\": \"manual\",\n    \"intent\": \"x\"\n  }\n}\n");
}

TEST(AnchorMeta, FailuresLeaveThePreviousFile) {
    TempDir dir;
    // `.tarnwick` cannot be made where a file stands.
    write_file(dir / "blocked/.tarnwick", "x");
    auto blocked = set_anchor_intent(dir / "blocked", "a", intent("x"));
    ASSERT_FALSE(blocked);
    // Errors carry the operating system's message and error number.
    EXPECT_EQ(blocked.error(), "File exists (os error 17)");

    // A write that runs out of space part-way keeps the old content whole.
    const std::string before = "{\"a\": {\"intent\": \"keep me\"}}";
    write_file(meta_path(dir.path()), before);
    // The file size limit applies to the whole process, so it runs in a child. A 4096-byte intent
    // cannot fit under 64 bytes, so the write fails part-way.
    const int status = test::run_in_child([&] {
        test::limit_file_size(64);
        auto entry = set_anchor_intent(dir.path(), "b", intent(std::string(4096, 'x')));
        return !entry && entry.error() == "File too large (os error 27)" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(meta_path(dir.path())), before);
    for (const auto& e : std::filesystem::directory_iterator(dir / ".tarnwick")) {
        if (e.path().filename() == ".gitignore") continue;  // the engine's own, kept on purpose
        EXPECT_EQ(e.path().filename(), "anchor_meta.json") << "left behind: " << e.path();
    }
}

TEST(AnchorMeta, HelpersCopyAndCarry) {
    const json source = json::parse(R"({"s": "text", "n": 1, "a": [1]})");
    json target = json::object();
    // Only string values are copied: the number under "n" and the missing key add nothing.
    copy_string(source, "s", target);
    copy_string(source, "n", target);
    copy_string(source, "missing", target);
    EXPECT_EQ(target, json::parse(R"({"s": "text"})"));
    // With no value given, the source's value is carried over if present. A given value replaces
    // it, and a key missing from both adds nothing.
    insert_or_carry(target, source, "a", std::nullopt);
    insert_or_carry(target, source, "n", json("given"));
    insert_or_carry(target, source, "missing", std::nullopt);
    EXPECT_EQ(target, json::parse(R"({"s": "text", "a": [1], "n": "given"})"));
}

TEST(AnchorMeta, SettersWaitForEachOther) {
    TempDir dir;
    ASSERT_TRUE(set_anchor_intent(dir.path(), "first", intent("x")));
    const auto lock = meta_path(dir.path()).string() + ".lock";
    // A hand-made lock file stands for another setter holding the lock.
    write_file(lock, "");
    const pid_t setter =
        test::start_child([&] { return set_anchor_intent(dir.path(), "second", intent("y")) ? 0 : 1; });
    // Its first sleep is its lock poll: it has found the lock taken.
    EXPECT_TRUE(test::wait_until_sleeping(setter));
    // Still one entry: the child has not written "second" while the lock file stood.
    EXPECT_EQ(list_anchor_meta(dir.path()).size(), 1u) << "written while another setter held the lock";
    std::filesystem::remove(lock);
    // With the lock gone, the child's next poll takes it and writes its entry.
    EXPECT_EQ(test::wait_child(setter), 0);
    EXPECT_EQ(list_anchor_meta(dir.path()).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::insight::anchor_meta
