// Taking checkpoints and reading the history through `tarnwick`: checkpoint, log, show
// and diff as text, and --json answering exactly what the engine answers.
#include <gtest/gtest.h>

#include <sstream>

#include "support/catalogue_fixture.hpp"
#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

using nlohmann::json;

// The text is split on newlines, and a final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The run must succeed with nothing on standard error, and it is returned so the caller can read
// standard output.
EngineRun cli_ok(const std::vector<std::string>& args, const TempDir& dir) {
    auto run = run_cli(args, dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    return run;
}

// Two checkpoints: a.txt and src/lib.rs, then a.txt changed, src/lib.rs deleted, b.txt new.
struct History {
    TempDir dir;
    std::string first, second;

    // The sizes drive the expected numbers below. The first checkpoint holds a.txt 5 B and lib.rs
    // 11 B, 16 B in all. The second holds a.txt 13 B and b.txt 4 B, 17 B in all.
    History() {
        write_file(dir / "a.txt", "alpha");
        write_file(dir / "src/lib.rs", "fn lib() {}");
        first = first_checkpoint_id(cli_ok({"checkpoint", "-m", "first"}, dir).out);
        write_file(dir / "a.txt", "alpha, longer");
        std::filesystem::remove(dir / "src/lib.rs");
        write_file(dir / "b.txt", "beta");
        second = first_checkpoint_id(cli_ok({"checkpoint", "-m", "second"}, dir).out);
    }
};

TEST(CliHistory, CheckpointTellsWhatItStoredOrThatNothingChanged) {
    TempDir dir;
    write_file(dir / "a.txt", "alpha");
    write_file(dir / "src/lib.rs", "fn lib() {}");
    const auto first = cli_ok({"checkpoint", "-m", "first"}, dir).out;
    const auto id = first_checkpoint_id(first);
    ASSERT_FALSE(id.empty()) << first;
    // 16 B is "alpha" (5) plus "fn lib() {}" (11).
    EXPECT_EQ(lines_of(first), (std::vector<std::string>{"Created checkpoint " + id, "  2 files, 16 B; all new"}));

    // With an unchanged tree no checkpoint is made, and the message names the latest one.
    EXPECT_EQ(cli_ok({"checkpoint"}, dir).out, "Nothing changed since checkpoint " + id + ".\n");

    write_file(dir / "a.txt", "alpha, longer");
    std::filesystem::remove(dir / "src/lib.rs");
    write_file(dir / "b.txt", "beta");
    const auto second = cli_ok({"checkpoint", "-m", "second"}, dir).out;
    // a.txt changed and b.txt new give "2 new or changed". The removed src/lib.rs gives "1
    // deleted".
    EXPECT_NE(second.find("2 files, 17 B; 2 new or changed, 1 deleted since " + id), std::string::npos) << second;

    // Quiet: the new id alone, for scripts; nothing at all when nothing changed.
    write_file(dir / "c.txt", "gamma");
    // -q may precede the command.
    const auto quiet = cli_ok({"-q", "checkpoint"}, dir).out;
    EXPECT_EQ(quiet, first_checkpoint_id(quiet) + "\n");
    // -q also works after the command. c.txt is already stored, so nothing changed and the output
    // is empty.
    EXPECT_EQ(cli_ok({"checkpoint", "-q"}, dir).out, "");
}

TEST(CliHistory, LogListsNewestFirstWithoutOrWithFiles) {
    History h;
    const auto log = lines_of(cli_ok({"log"}, h.dir).out);
    ASSERT_EQ(log.size(), 2u);
    // Newest first: each line starts with the checkpoint id and two spaces.
    EXPECT_EQ(log[0].rfind(h.second + "  ", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind(h.first + "  ", 0), 0u) << log[1];
    for (const auto& [line, message] : {std::pair{log[0], "second"}, std::pair{log[1], "first"}}) {
        EXPECT_NE(line.find("2 files"), std::string::npos) << line;
        EXPECT_NE(line.find("manual"), std::string::npos) << line;
        // The age reads either "... ago" or "just now".
        EXPECT_TRUE(line.find(" ago  ") != std::string::npos || line.find("just now") != std::string::npos) << line;
        // Each line ends with its message.
        EXPECT_EQ(line.substr(line.size() - std::string(message).size()), message) << line;
    }

    EXPECT_EQ(lines_of(cli_ok({"log", "-n", "1"}, h.dir).out).size(), 1u);
    const auto with_files = lines_of(cli_ok({"log", "--files", "-n", "1"}, h.dir).out);
    // The log prints one header line and then one line per file of the newest checkpoint;
    // src/lib.rs is gone from it.
    ASSERT_EQ(with_files.size(), 3u);
    // Sizes are right-aligned in a fixed-width column, followed by two spaces and the path.
    EXPECT_EQ(with_files[1], "          13 B  a.txt");
    EXPECT_EQ(with_files[2], "           4 B  b.txt");

    TempDir empty;
    // A folder with no catalogue reports no checkpoints, and log creates no metadata folder.
    EXPECT_EQ(cli_ok({"log"}, empty).out.rfind("No checkpoints yet", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(empty / ".tarnwick"));
}

TEST(CliHistory, LogReadsFileRowsOnlyWithFilesAndOnlyAsFarAsItPrints) {
    History h;
    {
        // The older checkpoint's file rows become unreadable: only a log that reads them fails.
        auto db = current_catalogue(h.dir.path());
        // Text in the size column makes only the older checkpoint's file rows unreadable.
        run_sql(db, "UPDATE checkpoint_files SET size = 'big' WHERE checkpoint_id = '" + h.first + "'");
    }
    // The plain log reads no file rows, and -n 1 reads only the newest checkpoint's rows, so both
    // still succeed.
    EXPECT_EQ(lines_of(cli_ok({"log"}, h.dir).out).size(), 2u);
    EXPECT_EQ(lines_of(cli_ok({"log", "--files", "-n", "1"}, h.dir).out).size(), 3u);
    // Only a full --files log reaches the older rows, and it fails with a single error line.
    const auto all = run_cli({"log", "--files"}, h.dir.path());
    EXPECT_EQ(all.exit_code, 1);
    EXPECT_EQ(all.err.rfind("error: ", 0), 0u) << all.err;
    EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '\n'), 1) << all.err;
}

TEST(CliHistory, ShowAndDiffListTheChangesWithSizesAndTheNetChange) {
    History h;
    // +8 B is 13 − 5, and the net is 8 + 4 − 11 = +1 B.
    const std::vector<std::string> changes = {
        "  modified   +8 B  a.txt  (5 B -> 13 B)",
        "  added      +4 B  b.txt",
        "  deleted   -11 B  src/lib.rs",
        "1 added, 1 modified, 1 deleted, 0 unchanged; net +1 B",
    };
    const auto show = lines_of(cli_ok({"show", h.second}, h.dir).out);
    ASSERT_GE(show.size(), changes.size());
    EXPECT_EQ(show.front(), "checkpoint " + h.second);
    EXPECT_NE(std::find(show.begin(), show.end(), "Message:  second"), show.end());
    EXPECT_NE(std::find(show.begin(), show.end(), "Changes since " + h.first + ":"), show.end());
    // show compares second with the checkpoint before it, and its last lines are exactly the
    // change list.
    EXPECT_EQ(std::vector<std::string>(show.end() - changes.size(), show.end()), changes);

    const auto diff = lines_of(cli_ok({"diff", h.first, h.second}, h.dir).out);
    EXPECT_EQ(diff.front(), "Changes from " + h.first + " to " + h.second + ":");
    // diff prints its header line followed by exactly the same change lines.
    EXPECT_EQ(std::vector<std::string>(diff.begin() + 1, diff.end()), changes);

    const auto back = lines_of(cli_ok({"diff", h.second, h.first}, h.dir).out);
    // Swapping the ends flips the net to −1 B.
    EXPECT_EQ(back.back(), "1 added, 1 modified, 1 deleted, 0 unchanged; net -1 B");

    // The first checkpoint has nothing before it: every file is new.
    const auto first = lines_of(cli_ok({"show", h.first}, h.dir).out);
    // The net is 5 + 11 = 16 B.
    EXPECT_EQ(first.back(), "2 added, 0 modified, 0 deleted, 0 unchanged; net +16 B");
}

TEST(CliHistory, JsonIsExactlyTheEnginesAnswer) {
    History h;
    // No file header: the command line then names findings by the path hint, as the engine
    // does (with one, it names the file; see CliOutput).
    write_file(h.dir / "diff.patch", "@@ -1 +1 @@\n+token = \"abcdefghijklmnopqrstu\"\n");
    const std::string root = json_quote(h.dir.path().string());
    const std::string first = json_quote(h.first), second = json_quote(h.second);
    // Each case pairs a command line with the request the engine should get. --json may stand
    // before or after the command. show of an id is a diff from the previous checkpoint, and
    // status with an id is a restore preview. The last case gives the engine an unknown id.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--json", "log", "--files"}, R"({"command":"checkpoint_list","root":)" + root + "}"},
        {{"diff", h.first, h.second, "--json"},
         R"({"command":"checkpoint_diff","root":)" + root + R"(,"from_checkpoint_id":)" + first +
             R"(,"to_checkpoint_id":)" + second + "}"},
        {{"--json", "show", h.second},
         R"({"command":"checkpoint_diff","root":)" + root + R"(,"from_checkpoint_id":)" + first +
             R"(,"to_checkpoint_id":)" + second + "}"},
        {{"--json", "status", h.first},
         R"({"command":"checkpoint_restore_preview","root":)" + root + R"(,"checkpoint_id":)" + first + "}"},
        {{"--json", "suggest", h.second},
         R"({"command":"checkpoint_restore_suggestions","root":)" + root + R"(,"checkpoint_id":)" + second + "}"},
        {{"--json", "db", "info"}, R"({"command":"backup_db_viewer_inspect","root":)" + root + "}"},
        {{"--json", "db", "graph"}, R"({"command":"backup_graph_summary","root":)" + root + "}"},
        {{"--json", "scan-secrets", "diff.patch"},
         R"({"command":"secret_scan_diff","path_hint":"diff.patch","diff_text":)" +
             json_quote(read_file(h.dir / "diff.patch")) + "}"},
        {{"--json", "diff", h.first, "19990101000000000000Z"},
         R"({"command":"checkpoint_diff","root":)" + root + R"(,"from_checkpoint_id":)" + first +
             R"(,"to_checkpoint_id":"19990101000000000000Z"})"},
    };
    for (const auto& [args, request] : cases) {
        const auto cli = run_cli(args, h.dir.path());
        const auto engine = run_engine(request);
        ASSERT_EQ(engine.exit_code, 0);
        // The CLI's standard output must equal the engine's answer byte for byte.
        EXPECT_EQ(cli.out, engine.out) << args[1];
        // A finding or an error answer is exit status 1 with the message on standard error.
        const auto answer = json::parse(engine.out);
        // A run counts as failed when the answer's status is error or it has a non-empty findings
        // list.
        const bool failed = answer["status"] == "error" || (answer.contains("findings") && !answer["findings"].empty());
        EXPECT_EQ(cli.exit_code, failed ? 1 : 0) << args[1];
        // An error answer also goes to standard error as one "error: " line.
        if (answer["status"] == "error") EXPECT_EQ(cli.err, "error: " + answer["message"].get<std::string>() + "\n");
    }

    // The log without --files reads no file rows: the same checkpoints, with empty file lists.
    const auto headers = json::parse(cli_ok({"--json", "log"}, h.dir).out);
    // The engine's full list of checkpoints, with files, is the reference.
    const auto full = json::parse(run_engine(R"({"command":"checkpoint_list","root":)" + root + "}").out);
    ASSERT_EQ(headers["checkpoints"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto expected = full["checkpoints"][i];
        // Apart from the emptied file lists, each checkpoint must match the full answer.
        expected["files"] = json::array();
        EXPECT_EQ(headers["checkpoints"][i], expected);
    }
}

}  // namespace
}  // namespace tarnwick::test
