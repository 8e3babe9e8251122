// What `tarnwick` prints where output once read wrongly: a long restore list cut short,
// a message of several lines shown whole, JSON with each key once, and a secret scan that
// tells input without added lines from a clean diff and names the file in JSON too.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

using nlohmann::json;

// Records a failure on a nonzero exit and returns the id found in the output, so a test goes on
// and reports its own failures.
std::string checkpoint(const TempDir& dir, const std::string& message = "m") {
    const auto run = run_cli({"checkpoint", "-m", message}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return first_checkpoint_id(run.out);
}

// Counts non-overlapping matches: each search restarts just past the last match, so "aa" occurs
// twice in "aaaa", not three times.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Every key that an object of `text` holds more than once, as "depth:key".
std::vector<std::string> repeated_keys(const std::string& text) {
    std::vector<std::set<std::string>> open;
    std::vector<std::string> repeated;
    const auto whole = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end) open.pop_back();
        if (event == json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second) {
            repeated.push_back(std::to_string(depth) + ":" + parsed.get<std::string>());
        }
        return true;
    });
    EXPECT_TRUE(whole.is_object()) << text;
    return repeated;
}

TEST(CliOutput, ARestoreListsTwentyFilesAndCountsTheRestUnlessVerbose) {
    TempDir dir;
    // Numbering from 100 gives every name three digits, so path order is number order: f100.txt to
    // f124.txt.
    for (int i = 0; i < 25; ++i) write_file(dir / ("f" + std::to_string(100 + i) + ".txt"), "x");
    const auto id = checkpoint(dir);
    for (int i = 0; i < 25; ++i) std::filesystem::remove(dir / ("f" + std::to_string(100 + i) + ".txt"));

    const auto shown = run_cli({"restore", id, "--dry-run"}, dir.path());
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // Only the first twenty changes are listed, so the 25 missing files show the marker 20 times,
    // and the last five are counted on one "... and 5 more" line just above the totals.
    EXPECT_EQ(count_of(shown.out, "(missing now)"), 20u) << shown.out;
    // Path order: the first twenty are listed, the last five counted.
    EXPECT_NE(shown.out.find("f119.txt"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("f120.txt"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("  ... and 5 more\n0 to replace, 25 to bring back, 0 to delete, 0 unchanged\n"),
              std::string::npos)
        << shown.out;

    // Both spellings of the verbose flag list all 25 files and print no "more" line.
    for (const auto* flag : {"-v", "--verbose"}) {
        const auto all = run_cli({"restore", id, "--dry-run", flag}, dir.path());
        EXPECT_EQ(all.exit_code, 0) << all.err;
        EXPECT_EQ(count_of(all.out, "(missing now)"), 25u) << all.out;
        EXPECT_EQ(all.out.find("more\n"), std::string::npos) << all.out;
    }

    // Twenty changes exactly are all listed, with nothing counted.
    write_file(dir / "f100.txt", "x");
    write_file(dir / "f101.txt", "x");
    write_file(dir / "f102.txt", "x");
    write_file(dir / "f103.txt", "x");
    write_file(dir / "f104.txt", "x");
    const auto twenty = run_cli({"restore", id, "--yes"}, dir.path());
    EXPECT_EQ(twenty.exit_code, 0) << twenty.err;
    EXPECT_EQ(count_of(twenty.out, "(missing now)"), 20u) << twenty.out;
    EXPECT_EQ(twenty.out.find("more\n"), std::string::npos) << twenty.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "f124.txt"));
}

TEST(CliOutput, ShowPrintsEveryLineOfTheMessage) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    // The message has a CRLF first line, a blank line, two body lines and trailing blank lines;
    // `show` drops the "\r" and the trailing blank lines and indents each later line by the width
    // of "Message:  ".
    const auto id = checkpoint(dir, "Fix the parser\r\n\nIt read past the end\nof the buffer.\n\n");
    const auto shown = run_cli({"show", id}, dir.path());
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.out.find("Message:  Fix the parser\n"
                             "\n"
                             "          It read past the end\n"
                             "          of the buffer.\n"
                             "Files:    "),
              std::string::npos)
        << shown.out;
    // The list keeps to one line per checkpoint.
    const auto log = run_cli({"log"}, dir.path());
    // `log` shows only the first line of the message, followed by " ..." to mark that more
    // follows.
    EXPECT_NE(log.out.find("Fix the parser ..."), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("of the buffer"), std::string::npos) << log.out;
}

TEST(CliOutput, DbCheckAndVacuumJsonHoldEachKeyOnce) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    checkpoint(dir);
    for (const auto* command : {"check", "vacuum"}) {
        // The global --json comes before the db subcommand; `check` reports dry_run mode and
        // `vacuum` apply, and neither answer holds any key twice.
        const auto run = run_cli({"--json", "db", command}, dir.path());
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(repeated_keys(run.out), std::vector<std::string>{}) << run.out;
        const auto answer = json::parse(run.out);
        EXPECT_EQ(answer.at("result"), "backup_db_maintenance");
        EXPECT_EQ(answer.at("mode"), std::string(command) == "check" ? "dry_run" : "apply");
        EXPECT_EQ(answer.at("quick_check"), "ok");
    }
}

TEST(CliOutput, ScanSecretsSaysWhenTheInputAddsNoLines) {
    TempDir dir;
    // Each input is one way of having no added lines, with the message for it; the last is a real
    // diff whose added line holds no secret.
    const struct {
        std::string input, said;
    } cases[] = {
        {"", "No added lines found: the input is empty.\n"},
        {"password = \"hunter2hunter2hunter2\"\nnot a diff at all\n",
         "No added lines found: the input is not a unified diff.\n"},
        {"--- a/x.txt\n+++ b/x.txt\n@@ -1,2 +1 @@\n a\n-gone\n",
         "No added lines found: the diff only removes lines.\n"},
        {"--- a/x.txt\n+++ b/x.txt\n@@ -1 +1,2 @@\n a\n+plain text\n", "No secrets found.\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli({"scan-secrets"}, dir.path(), c.input);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.said) << c.input;
        // With -q none of these cases prints anything.
        EXPECT_EQ(run_cli({"-q", "scan-secrets"}, dir.path(), c.input).out, "");
    }
}

TEST(CliOutput, ScanSecretsJsonNamesTheFileTheTextNames) {
    TempDir dir;
    const std::string diff =
        "diff --git a/config.py b/config.py\n"
        "--- a/config.py\n"
        "+++ b/config.py\n"
        "@@ -1,2 +1,3 @@\n"
        " import os\n"
        "+password = \"hunter2hunter2hunter2\"\n"
        "diff --git a/old.env b/old.env\n"
        "deleted file mode 100644\n"
        "--- a/old.env\n"
        "+++ /dev/null\n"
        "@@ -1 +0,0 @@\n"
        "-x=1\n";
    write_file(dir / "staged.diff", diff);
    for (const auto& [args, hint] : {std::pair<std::vector<std::string>, std::string>{{"--json", "scan-secrets"}, "-"},
                                     {{"--json", "scan-secrets", "staged.diff"}, "staged.diff"}}) {
        const auto run = run_cli(args, dir.path(), diff);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const auto answer = json::parse(run.out);
        EXPECT_EQ(answer.at("result"), "secret_scan_diff");
        EXPECT_EQ(answer.at("path_hint"), hint);
        ASSERT_EQ(answer.at("findings").size(), 1u) << run.out;
        EXPECT_EQ(answer["findings"][0].at("path"), "config.py");
        EXPECT_EQ(answer["findings"][0].at("line_number"), 2);
    }
    const auto text = run_cli({"scan-secrets"}, dir.path(), diff);
    // rfind at position 0 is a starts-with check: the text form opens with path:line, then the
    // rule name.
    EXPECT_EQ(text.out.rfind("config.py:2  generic-secret  ", 0), 0u) << text.out;

    // A diff whose added line holds no secret exits 0 and still prints an empty findings array.
    const auto clean = run_cli({"--json", "scan-secrets"}, dir.path(), "--- a/x\n+++ b/x\n@@ -1 +1 @@\n+fine\n");
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    EXPECT_EQ(json::parse(clean.out).at("findings"), json::array());
}

}  // namespace
}  // namespace tarnwick::test
