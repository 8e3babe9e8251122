// `tarnwick scan-secrets` as a pre-commit guard: findings named by file and line, exit
// status 1 on a finding and 0 on a clean diff, from a file or standard input.
#include <gtest/gtest.h>

#include "support/cli_support.hpp"

namespace tarnwick::test {
namespace {

const std::string kTwoFiles =
    "diff --git a/config.py b/config.py\n"
    "index 111..222 100644\n"
    "--- a/config.py\n"
    "+++ b/config.py\n"
    "@@ -1,2 +1,3 @@\n"
    " import os\n"
    "+password = \"hunter2hunter2hunter2\"\n"
    " x = 1\n"
    "diff --git a/app/settings.yaml b/app/settings.yaml\n"
    "new file mode 100644\n"
    "--- /dev/null\n"
    "+++ b/app/settings.yaml\n"
    "@@ -0,0 +1,2 @@\n"
    "+name: demo\n"
    "+api_key: \"abcdefghijklmnop1234\"\n";

// The added line carries the allow marker, so the scan finds nothing.
const std::string kClean =
    "--- a/x.txt\n+++ b/x.txt\n@@ -1 +1,2 @@\n a\n+password = \"hunter2hunter2hunter2\"  # tarnwick: allow-secret\n";

TEST(CliSecrets, FindingsAreNamedByFileAndLineAndFailTheCommand) {
    TempDir dir;
    write_file(dir / "staged.diff", kTwoFiles);
    // Each finding shows only the last four characters of the value.
    const std::string expected =
        "config.py:2  generic-secret  ...ter2\n"
        "app/settings.yaml:2  generic-secret  ...1234\n"
        "2 possible secrets found. To keep a line on purpose, add \"tarnwick: allow-secret\" to it.\n";
    // The same diff comes from a named file, from standard input with no argument, and from
    // standard input through "-".
    for (const auto& [args, input] :
         {std::pair<std::vector<std::string>, std::string>{{"scan-secrets", "staged.diff"}, ""},
          {{"scan-secrets"}, kTwoFiles},
          {{"scan-secrets", "-"}, kTwoFiles}}) {
        const auto run = run_cli(args, dir.path(), input);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, expected);
        // The secrets themselves never appear.
        EXPECT_EQ(run.out.find("hunter2"), std::string::npos);
    }
}

TEST(CliSecrets, ACleanDiffPassesAndAMissingFileFails) {
    TempDir dir;
    const auto clean = run_cli({"scan-secrets"}, dir.path(), kClean);
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    EXPECT_EQ(clean.out, "No secrets found.\n");
    // With -q, a clean scan prints nothing at all.
    EXPECT_EQ(run_cli({"-q", "scan-secrets"}, dir.path(), kClean).out, "");

    // A file that cannot be read exits with 1 and reports the operating system's error on stderr.
    const auto missing = run_cli({"scan-secrets", "nothing.diff"}, dir.path());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "error: nothing.diff: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace tarnwick::test
