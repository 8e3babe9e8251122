// Removing checkpoints through `tarnwick` as a person or a script meets it: prune and
// retention list what goes before it goes, ask on a terminal, need --yes off one, and
// warn about pins and the undo of the last restore; the stored policy shown and set; pins.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

using Args = std::vector<std::string>;

// Runs the CLI with the temporary directory as its working directory, so each test's catalogue
// stays inside its own TempDir.
EngineRun cli(const Args& args, const TempDir& dir) { return run_cli(args, dir.path()); }

// Appends b to a copy of a, so flags can be joined in order: {"prune", "--keep", "1"} +
// {"--dry-run"} gives four arguments, and Args{"--json"} + c.args puts the global flag first.
Args operator+(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every rule off but the newest: retention lets all older checkpoints go for their age.
const Args kOnlyTheNewest = {"retention",         "set", "--keep-latest",       "0", "--min-keep",     "0",
                             "--keep-daily-days", "0",   "--keep-weekly-weeks", "0", "--max-age-days", "0",
                             "--max-total-size",  "0"};

// Keeps only the ids, in the order listed_checkpoints gives them; the tests compare whole vectors,
// so both the order and the count matter.
std::vector<std::string> listed_ids(const TempDir& dir) {
    std::vector<std::string> ids;
    for (const auto& c : listed_checkpoints(dir.path())) ids.push_back(c["checkpoint_id"]);
    return ids;
}

// Three checkpoints with the messages one, two, three; ids newest first.
std::vector<std::string> three_checkpoints(const TempDir& dir) {
    // Each pass writes a different content, so each checkpoint gets its own tree. EXPECT is used
    // here because gtest allows ASSERT only in functions that return void.
    for (const char* content : {"one", "two", "three"}) {
        write_file(dir / "src/main.rs", content);
        EXPECT_EQ(cli({"checkpoint", "-m", content}, dir).exit_code, 0);
    }
    return listed_ids(dir);
}

// Splits on '\n' and keeps only lines that end in one: "a\nb" gives {"a"} and "" gives nothing. A
// missing final newline in the output would therefore show up as a short count.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// One command that removes checkpoints, so each test runs the same checks on prune and on
// retention apply.
struct RemovingCommand {
    const char* name;
    Args args;
    std::string reason;  // what the list says of each checkpoint beyond its row
    bool oldest_first;   // the order in which the command removes them
};

// Both leave only the newest of three checkpoints (retention with kOnlyTheNewest).
const RemovingCommand kRemovingCommands[] = {
    {"prune", {"prune", "--keep", "1"}, "", false},
    {"retention", {"retention", "apply"}, "past max-age-days (0)", true},
};

// Both commands are given the same setup: three checkpoints, with a policy that spares only the
// newest.
TEST(CliRetention, DryRunListsWhatWouldGoAndRemovesNothing) {
    for (const auto& c : kRemovingCommands) {
        TempDir dir;
        const auto ids = three_checkpoints(dir);
        ASSERT_EQ(cli(kOnlyTheNewest, dir).exit_code, 0);

        const auto run = cli(c.args + Args{"--dry-run"}, dir);
        EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
        EXPECT_TRUE(run.err.empty()) << run.err;
        const auto lines = lines_of(run.out);
        // The output is a header, one row for each of the two checkpoints that would go, and a
        // closing line.
        ASSERT_EQ(lines.size(), 4u) << c.name << ": " << run.out;
        EXPECT_NE(lines[0].find("2 checkpoints"), std::string::npos) << lines[0];
        // The pairs are newest first, like ids: ids[1] holds "two" and ids[2] holds "one".
        const std::pair<std::string, std::string> expected[] = {{ids[1], "two"}, {ids[2], "one"}};
        for (int i = 0; i < 2; ++i) {
            // For a command that removes the oldest first, the index flips: i = 0 picks
            // expected[1], which is ids[2] with "one".
            const auto& [id, message] = expected[c.oldest_first ? 1 - i : i];
            const auto& line = lines[1 + i];
            // rfind(x, 0) == 0 checks that the row starts with two spaces, the id, then two
            // spaces.
            EXPECT_EQ(line.rfind("  " + id + "  ", 0), 0u) << line;
            EXPECT_NE(line.find("  manual  "), std::string::npos) << line;
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
            // Both messages are three characters long, so the last three characters of the row
            // must be the message itself.
            EXPECT_EQ(line.substr(line.size() - 3), message) << line;
        }
        EXPECT_EQ(lines[3], "Dry run: nothing was removed.");
        // A dry run must leave the catalogue exactly as it was.
        EXPECT_EQ(listed_ids(dir), ids) << c.name;

        // For scripts: the same checkpoints in the same order, in the engine's listing shape.
        const auto json = cli(Args{"--json"} + c.args + Args{"--dry-run"}, dir);
        EXPECT_EQ(json.exit_code, 0) << json.err;
        // The JSON answer lists the same rows under "checkpoints", with "listed" as its result, in
        // the order the command would remove them.
        const auto answer = nlohmann::json::parse(json.out);
        EXPECT_EQ(answer["result"], "listed");
        std::vector<std::string> json_ids;
        for (const auto& row : answer["checkpoints"]) json_ids.push_back(row["checkpoint_id"]);
        EXPECT_EQ(json_ids, c.oldest_first ? Args({ids[2], ids[1]}) : Args({ids[1], ids[2]})) << c.name;
        EXPECT_EQ(listed_ids(dir), ids) << c.name;
    }
}

// run_cli talks through pipes, not a terminal, so the command cannot ask and must refuse unless
// --yes is given.
TEST(CliRetention, OffATerminalOnlyYesRemovesAndWithoutItNothingIsTouched) {
    for (const auto& c : kRemovingCommands) {
        TempDir dir;
        const auto ids = three_checkpoints(dir);
        ASSERT_EQ(cli(kOnlyTheNewest, dir).exit_code, 0);

        // The refusal is the same with and without --json: exit code 2, one "error: " line on
        // stderr, and nothing on stdout.
        for (const Args& refused : {c.args, Args{"--json"} + c.args}) {
            const auto run = cli(refused, dir);
            EXPECT_EQ(run.exit_code, 2) << c.name;
            EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
            EXPECT_NE(run.err.find("asks for confirmation on a terminal; pass --yes"), std::string::npos) << run.err;
            // Exactly one newline, so the whole error fits on one line.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_TRUE(run.out.empty()) << run.out;
            EXPECT_EQ(listed_ids(dir), ids) << c.name;
        }

        // With --yes, the checkpoints that go are still listed in the output, followed by a
        // "Removed 2 " summary.
        const auto run = cli(c.args + Args{"--yes"}, dir);
        EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
        EXPECT_NE(run.out.find(ids[1]), std::string::npos) << "listed before it went: " << run.out;
        EXPECT_NE(run.out.find("Removed 2 "), std::string::npos) << run.out;
        EXPECT_EQ(listed_ids(dir), Args{ids[0]}) << c.name;
    }
}

// Each case gets a fresh directory, so a removal in one case cannot affect the next.
TEST(CliRetention, OnATerminalItAsksAndOnlyAYesRemoves) {
    struct Case {
        std::string typed;
        int exit_code;
        bool removed;
    } const cases[] = {
        {"n\n", 1, false},
        {"\n", 1, false},  // the default is no
        {"y\n", 0, true},
    };
    for (const auto& command : kRemovingCommands) {
        for (const auto& c : cases) {
            TempDir dir;
            const auto ids = three_checkpoints(dir);
            ASSERT_EQ(cli(kOnlyTheNewest, dir).exit_code, 0);
            // The typed text is fed into the pseudo-terminal as the answer to the prompt.
            const auto run = run_cli_in_pty(command.args, dir.path(), c.typed);
            EXPECT_EQ(run.exit_code, c.exit_code) << command.name << ": " << run.output;
            EXPECT_NE(run.output.find("Remove 2 checkpoints? [y/N] "), std::string::npos) << run.output;
            // The list stands before the question.
            EXPECT_LT(run.output.find(ids[2]), run.output.find("[y/N]")) << run.output;
            if (c.removed) {
                EXPECT_EQ(listed_ids(dir), Args{ids[0]}) << command.name;
            } else {
                EXPECT_NE(run.output.find("Nothing was removed."), std::string::npos) << run.output;
                EXPECT_EQ(listed_ids(dir), ids) << command.name;
            }
        }
    }
}

// The prune removes what retention spares; it says so before asking, and most of all
// when the checkpoint that undoes the last restore would go.
TEST(CliRetention, PruneWarnsAboutPinsAndTheUndoOfTheLastRestore) {
    // Pins the oldest checkpoint, edits the tree, then restores ids[1]; the restore adds a
    // checkpoint, which becomes the newest listed and is the undo that restore printed.
    TempDir dir;
    const auto ids = three_checkpoints(dir);
    ASSERT_EQ(cli({"pin", ids[2]}, dir).exit_code, 0);
    write_file(dir / "src/main.rs", "edited");
    const auto restored = cli({"restore", ids[1], "--yes"}, dir);
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    const auto undo = listed_ids(dir)[0];
    ASSERT_NE(restored.out.find("Undo with: tarnwick restore " + undo), std::string::npos) << restored.out;

    const std::string undo_warning =
        "warning: " + undo + " holds the tree as it was before the last restore: it is the undo that restore printed";
    const std::string pin_warning = "warning: 1 of them is pinned: they are removed all the same";
    struct Case {
        std::string keep;
        bool warns_undo, warns_pin;
    } const cases[] = {
        {"0", true, true}, {"1", false, true}, {"3", false, true}, {"4", false, false},  // nothing to prune
    };
    for (const auto& c : cases) {
        const auto run = cli({"prune", "--keep", c.keep, "--dry-run"}, dir);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err.find(undo_warning) != std::string::npos, c.warns_undo) << c.keep << ": " << run.err;
        EXPECT_EQ(run.err.find(pin_warning) != std::string::npos, c.warns_pin) << c.keep << ": " << run.err;
        // The pinned row ends in its marker and its message, "one".
        if (c.warns_pin) EXPECT_NE(run.out.find("[pinned] one"), std::string::npos) << run.out;
        // Every removed one is shown with its trigger.
        EXPECT_EQ(run.out.find(undo + "  ") != std::string::npos, c.warns_undo) << run.out;
        if (c.warns_undo) EXPECT_NE(run.out.find("  safe_restore  "), std::string::npos) << run.out;
    }

    // On a terminal the warnings come before the question.
    const auto asked = run_cli_in_pty({"prune", "--keep", "0"}, dir.path(), "n\n");
    EXPECT_EQ(asked.exit_code, 1) << asked.output;
    // The match uses only the first 21 characters of the undo id, followed by " holds the tree".
    const auto warned = asked.output.find(undo.substr(0, 21) + " holds the tree");
    ASSERT_NE(warned, std::string::npos) << asked.output;
    EXPECT_LT(warned, asked.output.find("[y/N]")) << asked.output;
    // The answer "n" keeps all four: the three checkpoints plus the undo.
    EXPECT_EQ(listed_ids(dir).size(), 4u);

    // Retention spares both, whatever its rules.
    ASSERT_EQ(cli(kOnlyTheNewest, dir).exit_code, 0);
    // Under the only-newest policy, retention removes ids[0] and ids[1] but spares the undo and
    // the pinned ids[2]; the two spared ones stay newest first.
    ASSERT_EQ(cli({"retention", "apply", "--yes"}, dir).exit_code, 0);
    EXPECT_EQ(listed_ids(dir), Args({undo, ids[2]}));
}

TEST(CliRetention, PolicyIsShownAndSetAndReadBack) {
    TempDir dir;
    // With no catalogue yet, show prints the default policy and must not create .tarnwick.
    const auto fresh = cli({"retention", "show"}, dir);
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    EXPECT_EQ(fresh.out.rfind("No catalogue yet; a new one starts with this policy:\nkeep-latest        30 ", 0), 0u)
        << fresh.out;
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));

    const auto set =
        cli({"retention", "set", "--keep-latest", "50", "--max-total-size", "5G", "--min-keep", "11"}, dir);
    EXPECT_EQ(set.exit_code, 0) << set.err;
    const auto shown = cli({"retention", "show"}, dir);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // set prints the stored policy first, and it must match what show prints afterwards.
    EXPECT_EQ(set.out.rfind(shown.out, 0), 0u) << "set shows the policy it stored:\n" << set.out;
    // Flags that set left out keep their defaults (14, 8, 180). Putting "\n" in front of the
    // output lets the first row match as the start of a line too.
    for (const char* line : {"keep-latest        50 ", "min-keep           11 ", "keep-daily-days    14 ",
                             "keep-weekly-weeks  8 ", "max-age-days       180 ", "max-total-size     5.0 GiB "}) {
        EXPECT_NE(("\n" + shown.out).find(std::string("\n") + line), std::string::npos) << line << "\n" << shown.out;
    }
    // 5G is read in binary units: 5 × 1024³ = 5368709120 bytes, shown above as "5.0 GiB".
    EXPECT_EQ(nlohmann::json::parse(cli({"--json", "retention", "show"}, dir).out),
              nlohmann::json::parse(R"({"keep_latest":50,"keep_daily_days":14,"keep_weekly_weeks":8,)"
                                    R"("max_total_size_bytes":5368709120,"max_age_days":180,"min_keep":11})"));
    // The engine reads the same row.
    const auto info = cli({"db", "info"}, dir);
    EXPECT_NE(info.out.find("keep the newest 50 (at least 11)"), std::string::npos) << info.out;

    // A size of 0 is stored and shown as no size limit.
    ASSERT_EQ(cli({"retention", "set", "--max-total-size", "0"}, dir).exit_code, 0);
    EXPECT_NE(cli({"retention", "show"}, dir).out.find("max-total-size     0           no size limit"),
              std::string::npos);
}

TEST(CliRetention, BadPolicyValuesAreOneLineAndChangeNothing) {
    TempDir dir;
    // Sets a value other than the default first, so "before" shows that failed sets leave the
    // stored row as it is.
    ASSERT_EQ(cli({"retention", "set", "--keep-latest", "40"}, dir).exit_code, 0);
    const auto before = cli({"--json", "retention", "show"}, dir).out;
    const struct {
        Args args;
        std::string error;
    } cases[] = {
        {{}, "retention set needs at least one of --keep-latest"},
        {{"--keep-latest", "-1"}, "is not a whole number"},
        {{"--keep-daily-days", "7.5"}, "is not a whole number"},
        {{"--max-age-days", "4294967296"}, "--max-age-days 4294967296 is more than 4294967295"},
        {{"--max-total-size", "5MB"}, "--max-total-size: \"5MB\" is not a size"},
        {{"--max-total-size", "lots"}, "--max-total-size: \"lots\" is not a size"},
        {{"--max-total-size", "9223372036854775808"}, "is more than the catalogue can hold"},
        // The catalogue turns these two old defaults into new ones whenever it is opened.
        {{"--min-keep", "10"}, "min_keep 10 cannot be stored"},
        {{"--max-total-size", "2G"}, "max_total_size_bytes 2147483648 cannot be stored"},
        {{"--keep-latest", "50", "--min-keep", "10"}, "min_keep 10 cannot be stored"},
    };
    for (const auto& c : cases) {
        const auto run = cli(Args{"retention", "set"} + c.args, dir);
        // Names the case in failure messages; the case with no flags has no first argument to use.
        const std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(run.exit_code, 2) << name << ": " << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << name << ": " << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << name << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << name << ": " << run.out;
    }
    // After every refused set, the stored policy reads back unchanged.
    EXPECT_EQ(cli({"--json", "retention", "show"}, dir).out, before);
}

TEST(CliRetention, PinAndUnpinAreMarkedInTheLog) {
    TempDir dir;
    const auto ids = three_checkpoints(dir);
    // Takes the first 21 characters of each log line marked [pinned]; these are compared with ids,
    // so a marked row must begin with its id.
    const auto pinned_lines = [&] {
        std::vector<std::string> marked;
        for (const auto& line : lines_of(cli({"log"}, dir).out)) {
            if (line.find("[pinned]") != std::string::npos) marked.push_back(line.substr(0, 21));
        }
        return marked;
    };
    EXPECT_TRUE(pinned_lines().empty());

    const auto pinned = cli({"pin", ids[1]}, dir);
    EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
    EXPECT_EQ(pinned.out.rfind("Pinned " + ids[1], 0), 0u) << pinned.out;
    // Pinning a second time succeeds with its own message and does not add a second mark.
    const auto again = cli({"pin", ids[1]}, dir);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, ids[1] + " is pinned already.\n");
    EXPECT_EQ(pinned_lines(), Args{ids[1]});
    // The listing is newest first, so index 1 is ids[1].
    EXPECT_EQ(listed_checkpoints(dir.path())[1]["pinned"], true);
    // Even an already-pinned checkpoint is returned in the JSON, with pinned set to true.
    const auto as_json = nlohmann::json::parse(cli({"--json", "pin", ids[1]}, dir).out);
    ASSERT_EQ(as_json["checkpoints"].size(), 1u);
    EXPECT_EQ(as_json["checkpoints"][0]["pinned"], true);

    const auto unpinned = cli({"unpin", ids[1]}, dir);
    EXPECT_EQ(unpinned.exit_code, 0) << unpinned.err;
    EXPECT_EQ(unpinned.out.rfind("Unpinned " + ids[1], 0), 0u) << unpinned.out;
    EXPECT_EQ(cli({"unpin", ids[1]}, dir).out, ids[1] + " is not pinned.\n");
    EXPECT_TRUE(pinned_lines().empty());

    // An id that is well formed but unknown exits with 1; a malformed or missing id is a usage
    // error and exits with 2.
    const struct {
        Args args;
        int exit_code;
        std::string error;
    } refused[] = {
        {{"pin", "19990101000000000000Z"},
         1,
         "error: checkpoint not found: \"19990101000000000000Z\" (see `tarnwick log` for the checkpoints there are)\n"},
        {{"unpin", "19990101000000000000Z"},
         1,
         "error: checkpoint not found: \"19990101000000000000Z\" (see `tarnwick log` for the checkpoints there are)\n"},
        {{"pin", "a b"}, 2, "error: malformed checkpoint id: \"a b\"\n"},
        {{"pin"}, 2, "error: id is required\n"},
    };
    for (const auto& c : refused) {
        const auto run = cli(c.args, dir);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(run.err, c.error);
    }
    // Pinning where there is no catalogue fails and does not create one.
    TempDir none;
    EXPECT_EQ(cli({"pin", ids[0]}, none).exit_code, 1);
    EXPECT_FALSE(fs::exists(none / ".tarnwick"));
}

}  // namespace
}  // namespace tarnwick::test
