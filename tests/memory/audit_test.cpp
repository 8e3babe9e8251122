/*
 * Drives the memory audit functions through a real temporary directory. build_event fills an event
 * from a project root, tool and result. append_event then numbers the event and adds it as one
 * JSON line to a log, guarded by a lock file beside it. The tests read the log back with log_lines
 * and last_line and check whole lines, numbering, lock handling and the errors returned, including
 * errors forced by symlinks, file-size limits and stale or live locks.
 */
#include "memory/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "base/hash.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tarnwick::memory::audit {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Splits on '\n' with getline, so a CR before the line end stays in the line and a final line
// without its end is still returned.
std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Parses the final line, the one the latest append wrote.
nlohmann::json last_line(const fs::path& log) { return nlohmann::json::parse(log_lines(log).back()); }

// Whitespace at either end is trimmed, including multi-byte characters the function counts as
// whitespace. Whitespace left inside, or nothing left at all, gives the fallback. Other
// punctuation and a multi-byte character not counted as whitespace are kept.
TEST(MemoryAudit, SafeLabelTrimsOrFallsBack) {
    const std::pair<const char*, const char*> cases[] = {
        {" claude-code ", "claude-code"},
        {"\t\xE3\x80\x80tool\xC2\xA0\n", "tool"},
        {"two words", "fallback"},
        {"tab\tinside", "fallback"},
        {"nb\xC2\xA0sp", "fallback"},
        {"", "fallback"},
        {"   ", "fallback"},
        {"a/b:c\"d", "a/b:c\"d"},
        {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(safe_label(text, "fallback"), label) << text;
}

// The alias symlink and the trailing slash are resolved before hashing, so both events carry the
// same first 16 hex digits of the SHA-256 of the canonical path. An empty event or tool gets a
// default name, the tool is trimmed while the result keeps its trailing space, and a new event
// starts at sequence number 0.
TEST(MemoryAudit, BuiltEventsHashTheCanonicalRootAndStampMicroseconds) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "alias");
    const auto direct = build_event(dir / "real", "memory_summary_read", " cli ", "success");
    const auto linked = build_event(dir / "alias/", "", "", "odd result ");
    const std::string canonical = fs::canonical(dir / "real").string();
    EXPECT_EQ(direct.project_root_hash, base::sha256_hex(canonical).substr(0, 16));
    EXPECT_EQ(linked.project_root_hash, direct.project_root_hash);
    EXPECT_EQ(direct.event, "memory_summary_read");
    EXPECT_EQ(direct.tool, "cli");
    EXPECT_EQ(linked.event, "memory_audit");
    EXPECT_EQ(linked.tool, "unknown-tool");
    EXPECT_EQ(linked.result, "odd result ");
    EXPECT_EQ(direct.circuit_breaker_state, "active");
    EXPECT_EQ(direct.sequence_number, 0u);
    EXPECT_TRUE(std::regex_match(direct.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
        << direct.timestamp;
    // A root that cannot be resolved is hashed as given.
    EXPECT_EQ(build_event("/no/such/root", "e", "t", "r").project_root_hash,
              base::sha256_hex("/no/such/root").substr(0, 16));
}

// Both appends use an event numbered 0, and the log assigns 1 and then 2. numbered puts each
// number where the template has '@'. Nested objects have sorted keys too, and the lock file is
// gone afterwards.
TEST(MemoryAudit, LinesHaveSortedKeysAndNumbersFromOne) {
    TempDir dir;
    const auto log = log_path(dir / "proj");
    auto event = build_event(dir / "proj", "memory_summary_read", "twk-gui", "success");
    event.timestamp = "2025-01-31T09:05:07.042000Z";
    event.project_root_hash = "0123456789abcdef";
    ASSERT_TRUE(append_event(log, event));
    ASSERT_TRUE(append_event(log, event));
    const std::string line =
        R"({"candidate_id":null,"capability_grant_id":null,"circuit_breaker_state":"active",)"
        R"("event":"memory_summary_read","handoff_draft_id":null,"memory_proposal_id":null,"option_id":null,)"
        R"("paths_count":{"drift":0,"in_zone":0,"total":0},"plan_id":null,"project_root_hash":"0123456789abcdef",)"
        R"("recommendation_provider":null,"redaction":{"privacy_hits":0,"secret_hits":0,"summarized_fields":0},)"
        R"("result":"success","sandwich_checkpoint_id":null,"sequence_number":@,)"
        R"("timestamp":"2025-01-31T09:05:07.042000Z","tool":"twk-gui","trigger":{"action":null,"id":null,"source":null}})";
    const auto numbered = [&](const char* n) { return std::regex_replace(line, std::regex("@"), n) + "\n"; };
    EXPECT_EQ(test::read_file(log), numbered("1") + numbered("2"));
    EXPECT_FALSE(fs::exists(base::lock_path_for(log)));
}

// Only a non-negative integer in a top-level sequence_number member counts. Negative, floating
// point (9.0, 1e3), string and nested values are skipped, as are lines that are not complete JSON
// objects. With 7, 3 and 5 the next number is 8 whatever their order.
TEST(MemoryAudit, NextNumberIsOneAboveTheHighestValidOne) {
    struct Case {
        std::string log;
        std::uint64_t next;
    };
    // In the repeated-member row the last value decides: the first line ends on a string and does
    // not count, the second ends on 6, so the next number is 7.
    const Case cases[] = {
        {"{\"sequence_number\":7}\n{\"sequence_number\":3}\n{\"sequence_number\":5}\n", 8},
        {"not json\n[1,2]\n\n", 1},
        {"", 1},
        {"{\"sequence_number\":-9}\n{\"sequence_number\":9.0}\n{\"sequence_number\":\"9\"}\n{\"x\":{\"sequence_"
         "number\":9}}\n",
         1},
        {"{\"sequence_number\":4}\r\n{\"sequence_number\":2} trailing\n{\"sequence_number\":6,", 5},
        {"{\"sequence_number\":18446744073709551614}\n", 18446744073709551615u},
        // A repeated member counts with its last value; nested ones never count.
        {"{\"sequence_number\":9,\"sequence_number\":\"x\"}\n{\"sequence_number\":\"x\",\"sequence_number\":6}\n", 7},
        {"{\"a\":[{\"sequence_number\":99}],\"sequence_number\":2}\n[{\"sequence_number\":50}]\n", 3},
        {"{\"sequence_number\":8,\"sequence_number\":{\"n\":1}}\n{\"sequence_number\":1e3}\n", 1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto log = dir / "audit.jsonl";
        write_file(log, c.log);
        ASSERT_TRUE(append_event(log, build_event(dir.path(), "e", "t", "r")));
        EXPECT_EQ(last_line(log)["sequence_number"], c.next) << c.log;
    }
    // A fragment without its line end keeps a line of its own.
    {
        TempDir dir;
        // The unterminated fragment keeps its own line, and the new event starts on the next one.
        // The fragment holds no number, so the next is 3 + 1 = 4.
        write_file(dir / "audit.jsonl", "{\"sequence_number\":3}\n{\"sequence_num");
        ASSERT_TRUE(append_event(dir / "audit.jsonl", build_event(dir.path(), "e", "t", "r")));
        const auto lines = log_lines(dir / "audit.jsonl");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], "{\"sequence_num");
        EXPECT_EQ(nlohmann::json::parse(lines[2])["sequence_number"], 4);
    }
    // A number already set is kept.
    TempDir dir;
    auto event = build_event(dir.path(), "e", "t", "r");
    // A non-zero number already set is written unchanged, even into an empty log where the next
    // number would be 1.
    event.sequence_number = 42;
    ASSERT_TRUE(append_event(dir / "audit.jsonl", event));
    EXPECT_EQ(last_line(dir / "audit.jsonl")["sequence_number"], 42);
}

TEST(MemoryAudit, ExhaustedNumbersFailInsteadOfWrappingToZero) {
    TempDir dir;
    const auto log = dir / "audit.jsonl";
    // With the last number at the u64 maximum there is no next one, so the append fails and leaves
    // the log exactly as it was.
    const std::string content = "{\"sequence_number\":18446744073709551615}\n";
    write_file(log, content);
    auto appended = append_event(log, build_event(dir.path(), "e", "t", "r"));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "memory audit sequence numbers exhausted");
    EXPECT_EQ(test::read_file(log), content);
}

TEST(MemoryAudit, StaleLocksAreBrokenAndLiveOnesTimeOut) {
    TempDir dir;
    const auto log = dir / ".tarnwick/memory_audit.jsonl";
    const auto lock = base::lock_path_for(log);
    EXPECT_EQ(lock.filename(), "memory_audit.jsonl.lock");
    write_file(lock, "");
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // Only the modification time is set back, 31 seconds into the past, while the access time
    // stays at now. A lock that old is broken, and the append goes ahead.
    times[1].tv_sec = ::time(nullptr) - 31;
    times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    ASSERT_TRUE(append_event(log, build_event(dir.path(), "e", "t", "r")));
    EXPECT_FALSE(fs::exists(lock));

    // A fresh lock is left alone: the append waits at least five seconds, gives up without
    // writing, and the log keeps its single line.
    write_file(lock, "");
    const auto started = std::chrono::steady_clock::now();
    auto appended = append_event(log, build_event(dir.path(), "e", "t", "r"));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "timed out waiting for memory audit append lock");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(log_lines(log).size(), 1u);
    EXPECT_TRUE(fs::exists(lock)) << "another holder's lock is not ours to remove";
}

TEST(MemoryAudit, FailuresReleaseTheLockAndLeaveNoPartialLine) {
    TempDir dir;
    // The parent cannot be made where a file stands.
    write_file(dir / "file", "");
    // The missing parent cannot be created where a regular file stands, and the OS error number
    // appears in the message.
    auto blocked = append_event(dir / "file/sub/audit.jsonl", build_event(dir.path(), "e", "t", "r"));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();

    const auto log = dir / "audit.jsonl";
    // A byte that is not valid UTF-8 in the existing log makes the append fail, and the lock is
    // still removed.
    write_file(log, "{\"sequence_number\":1}\n\xFF\n");
    EXPECT_EQ(append_event(log, build_event(dir.path(), "e", "t", "r")).error(), "stream did not contain valid UTF-8");
    EXPECT_FALSE(fs::exists(base::lock_path_for(log)));

    // Running out of space in the middle of a line cuts the fragment back off.
    const std::string before = "{\"sequence_number\":1}\n";
    write_file(log, before);
    const int status = test::run_in_child([&] {
        // The 40 bytes allowed past the old content are too few for the whole new line, so the
        // write fails with error 27; the child's status 0 reports that this exact error came back.
        test::limit_file_size(before.size() + 40);
        auto appended = append_event(log, build_event(dir.path(), "e", "t", "r"));
        return !appended && appended.error() == "File too large (os error 27)" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file(log), before);
    EXPECT_FALSE(fs::exists(base::lock_path_for(log)));

    // A link planted at the log's place is not written through.
    const auto target = dir / "elsewhere.txt";
    write_file(target, "");
    const auto linked = dir / "linked.jsonl";
    fs::create_symlink(target, linked);
    // Appending through a symlink at the log's place fails with error 40, and the link's target
    // stays empty.
    EXPECT_EQ(append_event(linked, build_event(dir.path(), "e", "t", "r")).error(),
              "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(test::read_file(target), "");
}

}  // namespace
}  // namespace tarnwick::memory::audit
