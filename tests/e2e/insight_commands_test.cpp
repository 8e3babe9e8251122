// The project-insight, settings and memory commands through the engine executable: their
// response shapes and error codes, and several engine processes working on one project
// root at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

using nlohmann::json;

// Fails the test, without stopping it, when the engine exits nonzero or writes to stderr, and
// returns the raw stdout so callers can compare exact bytes, trailing newline included.
std::string ask_text(const std::string& request) {
    const auto run = run_engine(request);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
    return run.out;
}

json ask(const std::string& request) { return json::parse(ask_text(request)); }

// `extra` is spliced in raw before the closing brace, so it must begin with a comma, for example
// ",\"enabled\":false" or an empty string for no extra fields.
std::string with_root(const std::string& command, const fs::path& root, const std::string& extra = "") {
    return "{\"command\":\"" + command + "\",\"root\":" + json_quote(root.string()) + extra + "}";
}

// Each element is one line without its newline, and a trailing newline at the end of the file adds
// no empty last element.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(InsightCommands, ProjectScanAndOverlapAnswerTheirShapes) {
    TempDir dir;
    write_file(dir / "src/api/main.py", "import os\n");
    // Comparing exact text also pins the key order and the single newline that ends the answer.
    EXPECT_EQ(
        ask_text(with_root("project_scan", dir.path())),
        R"({"status":"ok","result":"project_scan","files":[{"path":"src/api/main.py","category":"entry","imports":["os"]}]})"
        "\n");
    const auto failed = ask(with_root("project_scan", dir / "missing"));
    EXPECT_EQ(failed["code"], "PROJECT_SCAN_FAILED");
    EXPECT_EQ(failed["message"],
              "cannot read " + (dir / "missing").string() + ": No such file or directory (os error 2)");

    // "auth" appears twice in request_tokens but matches once, and "src" is dropped because the
    // request does not contain it; a numeric root still gets an ok answer here.
    EXPECT_EQ(ask_text(R"({"command":"meaningful_overlap","candidate_tokens":["src","auth","login"],)"
                       R"("request_tokens":["auth","login","auth"],"root":5})"),
              "{\"status\":\"ok\",\"result\":\"meaningful_overlap\",\"matches\":[\"auth\",\"login\"]}\n");
}

TEST(InsightCommands, AnchorsAreSetAndListed) {
    TempDir dir;
    EXPECT_EQ(ask_text(with_root("anchor_list_meta", dir.path())),
              "{\"status\":\"ok\",\"result\":\"anchor_list_meta\",\"meta\":{}}\n");
    // The answer echoes the empty `connects` list and the description, leaves out the null
    // `warning`, and adds `_source` as "manual".
    EXPECT_EQ(
        ask_text(with_root("anchor_set_intent", dir.path(),
                           R"(,"anchor_name":"gate","intent":"i","connects":[],"warning":null,"description":"d")")),
        R"({"status":"ok","result":"anchor_set_intent","anchor_name":"gate","entry":)"
        R"({"_source":"manual","connects":[],"description":"d","intent":"i"}})"
        "\n");
    // The stored entry, unlike the set answer above, carries no empty `connects` list.
    EXPECT_EQ(
        ask_text(with_root("anchor_list_meta", dir.path())),
        R"({"status":"ok","result":"anchor_list_meta","meta":{"gate":{"_source":"manual","description":"d","intent":"i"}}})"
        "\n");
    // A plain file named `.tarnwick` stands where the metadata folder would be, so creating that
    // folder fails with os error 17.
    write_file(dir / "blocked/.tarnwick", "");
    const auto failed = ask(with_root("anchor_set_intent", dir / "blocked", R"(,"anchor_name":"a","intent":"i")"));
    EXPECT_EQ(failed["code"], "ANCHOR_SET_INTENT_FAILED");
    EXPECT_EQ(failed["message"], "File exists (os error 17)");
}

TEST(InsightCommands, SettingsAreSetAndRead) {
    TempDir dir;
    EXPECT_EQ(ask_text(with_root("auto_backup_status", dir.path())),
              "{\"status\":\"ok\",\"result\":\"auto_backup_status\",\"enabled\":true}\n");
    EXPECT_EQ(ask_text(with_root("auto_backup_set", dir.path(), ",\"enabled\":false")),
              "{\"status\":\"ok\",\"result\":\"auto_backup_set\",\"enabled\":false}\n");
    EXPECT_EQ(ask(with_root("auto_backup_status", dir.path()))["enabled"], false);
    EXPECT_EQ(ask_text(with_root("ai_enhancement_set", dir.path(), ",\"enabled\":true")),
              "{\"status\":\"ok\",\"result\":\"ai_enhancement_set\",\"enabled\":true}\n");
    EXPECT_EQ(ask_text(with_root("ai_enhancement_status", dir.path())),
              "{\"status\":\"ok\",\"result\":\"ai_enhancement_status\",\"enabled\":true}\n");

    TempDir bad;
    // A lone 0xFF byte is not valid UTF-8, and the catalogue is 200 bytes of filler, so each
    // setting command must fail under its own code.
    write_file(bad / ".tarnwick/config.yaml", "\xFF");
    write_file(bad / ".tarnwick/tarnwick.db", std::string(200, 'x'));
    const std::pair<std::string, const char*> failures[] = {
        {with_root("ai_enhancement_status", bad.path()), "AI_ENHANCEMENT_STATUS_FAILED"},
        {with_root("ai_enhancement_set", bad.path(), ",\"enabled\":true"), "AI_ENHANCEMENT_SET_FAILED"},
        {with_root("auto_backup_status", bad.path()), "AUTO_BACKUP_STATUS_FAILED"},
        {with_root("auto_backup_set", bad.path(), ",\"enabled\":true"), "AUTO_BACKUP_SET_FAILED"},
    };
    for (const auto& [request, code] : failures) {
        const auto r = ask(request);
        EXPECT_EQ(r["status"], "error") << request;
        EXPECT_EQ(r["code"], code) << request;
    }
    // The failed set commands must leave the unreadable config exactly as it was.
    EXPECT_EQ(read_file(bad / ".tarnwick/config.yaml"), "\xFF");
}

TEST(InsightCommands, MemorySummaryReadIsAuditedBeforeItIsAnswered) {
    TempDir dir;
    write_file(dir / ".tarnwick/work_memory.json", R"({"schema_version": 2, "notes": "n", "active_intent": "x"})");
    const auto r = ask(with_root("memory_summary_read", dir.path()));
    EXPECT_EQ(r["result"], "memory_summary_read");
    EXPECT_EQ(r["payload"]["notes"], "n");
    EXPECT_EQ(r["payload"]["downgrade_warning"],
              "work_memory.json schema_version=2 is newer than this engine supports (max 1)");
    // The audit lines below show the recorded tools: a request without a tool is recorded as
    // "twk-gui", " my tool " as "unknown-tool", and " cli " trimmed to "cli".
    ask(with_root("memory_summary_read", dir.path(), ",\"tool\":\" my tool \""));
    ask(with_root("memory_summary_read", dir.path(), ",\"tool\":\" cli \""));
    // Three successful reads give three audit lines, numbered 1, 2 and 3 in the order the requests
    // ran.
    const auto lines = lines_of(dir / ".tarnwick/memory_audit.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    const char* tools[] = {"twk-gui", "unknown-tool", "cli"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = json::parse(lines[i]);
        EXPECT_EQ(line["sequence_number"], i + 1);
        EXPECT_EQ(line["tool"], tools[i]);
        EXPECT_EQ(line["event"], "memory_summary_read");
        EXPECT_EQ(line["result"], "success");
    }
    // The payload comes out with its keys sorted.
    const std::string text = ask_text(with_root("memory_summary_read", dir.path()));
    EXPECT_LT(text.find("\"active_intent\""), text.find("\"notes\""));
    EXPECT_LT(text.find("\"notes\""), text.find("\"schema_version\""));
}

TEST(InsightCommands, MemorySummaryFailuresKeepTheirOwnCodes) {
    TempDir dir;
    write_file(dir / ".tarnwick/work_memory.json", "{} {}");
    auto r = ask(with_root("memory_summary_read", dir.path()));
    EXPECT_EQ(r["code"], "MEMORY_SUMMARY_READ_FAILED");
    EXPECT_EQ(r["message"], "work_memory.json parse: trailing characters at line 1 column 4");
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/memory_audit.jsonl")) << "a failed read is not audited";

    TempDir blocked;
    // A directory in place of the audit log makes the append fail with os error 21, and the answer
    // then carries no payload because the read could not be audited.
    fs::create_directories(blocked / ".tarnwick/memory_audit.jsonl");
    r = ask(with_root("memory_summary_read", blocked.path()));
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["code"], "MEMORY_AUDIT_APPEND_FAILED");
    EXPECT_EQ(r["message"], "Is a directory (os error 21)");
    EXPECT_FALSE(r.contains("payload"));
}

TEST(InsightCommands, EightProcessesAppendingAuditEventsGetEveryNumberOnce) {
    TempDir dir;
    const std::string request = with_root("memory_summary_read", dir.path());
    // The test expects all 8 children to report success; a child returns 1 at its first run that
    // exits nonzero or lacks an ok status.
    const int ok = run_children(8, [&](int) {
        for (int i = 0; i < 50; ++i) {
            const auto run = run_engine(request);
            if (run.exit_code != 0 || run.out.find("\"status\":\"ok\"") == std::string::npos) return 1;
        }
        return 0;
    });
    EXPECT_EQ(ok, 8);
    const auto lines = lines_of(dir / ".tarnwick/memory_audit.jsonl");
    // 8 processes times 50 reads give 400 lines; 400 distinct numbers running from 1 to 400 mean
    // each number was handed out once, with no gaps.
    ASSERT_EQ(lines.size(), 400u);
    std::set<std::uint64_t> numbers;
    for (const auto& line : lines) {
        const auto parsed = json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line;
        numbers.insert(parsed["sequence_number"].get<std::uint64_t>());
    }
    ASSERT_EQ(numbers.size(), 400u);
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), 400u);
    // The lock file beside the audit log must be gone once every process has finished.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/memory_audit.jsonl.lock"));
}

TEST(InsightCommands, EightProcessesSettingAnchorsLoseNone) {
    TempDir dir;
    const int ok = run_children(8, [&](int process) {
        for (int i = 0; i < 10; ++i) {
            // Names like "p3-7" are unique per process and iteration, so 8 × 10 = 80 distinct
            // anchors must survive if no concurrent write overwrote another's.
            const std::string name = "p" + std::to_string(process) + "-" + std::to_string(i);
            const auto run = run_engine(
                with_root("anchor_set_intent", dir.path(), ",\"anchor_name\":\"" + name + "\",\"intent\":\"x\""));
            if (run.exit_code != 0 || run.out.find("\"status\":\"ok\"") == std::string::npos) return 1;
        }
        return 0;
    });
    EXPECT_EQ(ok, 8);
    const auto meta = ask(with_root("anchor_list_meta", dir.path()))["meta"];
    EXPECT_EQ(meta.size(), 80u);
    for (int p = 0; p < 8; ++p) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(meta.contains("p" + std::to_string(p) + "-" + std::to_string(i))) << p << "-" << i;
        }
    }
    // The lock file beside the anchor metadata must be removed after all writers are done.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/anchor_meta.json.lock"));
}

}  // namespace
}  // namespace tarnwick::test
