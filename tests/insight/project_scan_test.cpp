/*
 * Runs scan over real temporary trees and checks the listed rows of path, category and imports,
 * what is left out, and the exact failure messages. rows flattens a report into tuples and turns a
 * failed scan into a test failure plus an empty list. Further cases cover links, names that are
 * not UTF-8, a low descriptor limit, a missing root, a NUL in the root, an unreadable directory
 * and the JSON form of the files.
 */
#include "insight/project_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tuple>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tarnwick::insight::project_scan {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

using Row = std::tuple<std::string, std::string, std::vector<std::string>>;

// Returns an empty list on error as well, so tests that expect no rows still fail through the
// EXPECT_TRUE when the scan itself fails.
std::vector<Row> rows(const fs::path& root) {
    auto report = scan(root);
    EXPECT_TRUE(report) << report.error();
    std::vector<Row> out;
    if (report) {
        for (const auto& f : report->files) out.emplace_back(f.path, f.category, f.imports);
    }
    return out;
}

TEST(ProjectScan, ListsSourceFilesSortedWithRolesAndImports) {
    TempDir dir;
    const auto root = dir / "proj";
    write_file(root / "src/core/view.rs", "use std::io;\n");
    write_file(root / "lib/main.py", "import os\nimport os\nimport sys\n");
    write_file(root / "app.js", "import x from \"./a\"; // don't\nconst y = require('b')\n");
    write_file(root / "a.PY", "from .models import User\n");
    write_file(root / "tests.py", "import pytest\n");
    write_file(root / "bad.py", "import os\n\xFF\xFE\n");
    write_file(root / "a.mjs", "import 'x'\n");
    write_file(root / "README.md", "# x\n");
    write_file(root / ".bashrc", "x\n");
    // Ignored by any component, compared lower-cased.
    write_file(root / "Node_Modules/x.js", "import 'y'\n");
    write_file(root / "a/Tests/b.py", "import y\n");
    write_file(root / "Library/x.c", "");
    write_file(root / ".tarnwick/x.py", "");
    // Links below the root are never followed nor listed.
    write_file(dir / "outside/linked.py", "import z\n");
    fs::create_symlink(root / "lib/main.py", root / "link.py");
    fs::create_symlink(dir / "outside", root / "linkdir");

    // Rows are sorted by path bytes, so "a.PY" comes before "app.js". "tests.py" is kept because
    // only whole components are ignored, and "bad.py" is listed with no imports even though its
    // first line is an import. "a.mjs", README.md, .bashrc, the ignored directories and both links
    // are missing.
    const std::vector<Row> expected = {
        {"a.PY", "other", {".models"}},          {"app.js", "entry", {"./a", "b"}}, {"bad.py", "other", {}},
        {"lib/main.py", "entry", {"os", "sys"}}, {"src/core/view.rs", "core", {}},  {"tests.py", "other", {"pytest"}},
    };
    EXPECT_EQ(rows(root), expected);
}

TEST(ProjectScan, NamesThatAreNotUtf8AreShownLossilyAndSortedByBytes) {
    TempDir dir;
    write_file(dir / "b\xFF.py", "import a\n");
    write_file(dir / "B.py", "");
    write_file(dir / "\xC3\xA9.go", "");
    // Sorting uses the raw bytes, so "B.py" comes before the lower-case name, and the non-ASCII
    // name comes last. The path is shown in its lossy form, while the imports are still read from
    // the file.
    const std::vector<Row> expected = {
        {"B.py", "other", {}},
        {"b\xEF\xBF\xBD.py", "other", {"a"}},
        {"\xC3\xA9.go", "other", {}},
    };
    EXPECT_EQ(rows(dir.path()), expected);
}

TEST(ProjectScan, EmptyResultsAreNoFailure) {
    TempDir dir;
    EXPECT_TRUE(rows(dir.path()).empty());
    write_file(dir / "notes.txt", "x");
    EXPECT_TRUE(rows(dir.path()).empty());
    // A root whose own path has an ignored component is skipped whole.
    write_file(dir / "Docs/proj/main.py", "import os\n");
    // "Docs" lower-cases to an ignored name, so a root under it lists nothing even though it holds
    // a source file.
    EXPECT_TRUE(rows(dir / "Docs/proj").empty());
    // The ".." is not resolved before the check, so this root still carries the ignored component
    // and lists nothing.
    EXPECT_EQ(rows(dir / "Docs/proj/..").size(), 0u);
}

TEST(ProjectScan, ARootThatIsALinkIsFollowed) {
    TempDir dir;
    write_file(dir / "real/main.go", "");
    fs::create_symlink(dir / "real", dir / "alias");
    const std::vector<Row> expected = {{"main.go", "entry", {}}};
    // Paths are given relative to the root as passed, whether or not it has a trailing slash.
    EXPECT_EQ(rows(dir / "alias"), expected);
    EXPECT_EQ(rows(dir / "alias/"), expected);
}

TEST(ProjectScan, DeepTreesNeedNoDescriptorPerLevel) {
    TempDir dir;
    fs::path deep = dir.path();
    // A hundred nested "d" directories, so the one file's path is "d/" a hundred times plus "x.c":
    // 100 * 2 + 3 = 203 bytes.
    for (int i = 0; i < 100; ++i) deep /= "d";
    write_file(deep / "x.c", "");
    // Far fewer descriptors than levels.
    const int status = test::run_in_child([&] {
        // A cap of 24 open descriptors, set only in the child, sits far below the depth. The child
        // returns 2 if the cap cannot be set, 1 on a wrong result and 0 on success.
        const rlimit few{24, 24};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
        auto report = scan(dir.path());
        return report && report->files.size() == 1 && report->files[0].path.size() == 100u * 2 + 3 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProjectScan, AMissingRootFails) {
    TempDir dir;
    auto report = scan(dir / "missing");
    ASSERT_FALSE(report);
    // Errors take the form "cannot read <path>: <system message> (os error <errno>)".
    EXPECT_EQ(report.error(), "cannot read " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// Cut short at the NUL, the walk would list `dir` under ever longer names without end.
TEST(ProjectScan, ARootWithANulByteFailsAtOnce) {
    TempDir dir;
    write_file(dir / "sub/a.py", "import os\n");
    // Five extra bytes: a NUL, then "/zzz". The error message repeats the whole string, NUL
    // included.
    const std::string root = dir.path().string() + std::string("\0/zzz", 5);
    auto report = scan(root);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "cannot read " + root + ": Invalid argument (os error 22)");
}

TEST(ProjectScan, ADirectoryThatCannotBeOpenedFailsTheWholeScan) {
    TempDir dir;
    const auto root = dir / "proj";
    write_file(root / "ok.py", "");
    write_file(root / "locked/x.py", "");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "locked").c_str(), 0);
    // Permissions do not bind the superuser, so the scan runs as nobody in a child.
    const int status = test::run_in_child([&] {
        // Under root, the child drops to uid and gid 65534 before scanning. It returns 2 if that
        // fails, 3 if the scan succeeds and 4 on a wrong message.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
        auto report = scan(root);
        if (report) return 3;
        // The error names the locked subdirectory rather than the root, and the readable "ok.py"
        // does not save the scan.
        return report.error() == "cannot read " + (root / "locked").string() + ": Permission denied (os error 13)" ? 0
                                                                                                                   : 4;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProjectScan, FilesComeOutAsPathCategoryImports) {
    ProjectScanReport report;
    report.files.push_back({"a/b.py", "core", {"os", "x\"y"}});
    report.files.push_back({"c.rs", "other", {}});
    // Keys come out in the order path, category, imports, and the quote inside an import is
    // escaped.
    EXPECT_EQ(report.files_json(), R"([{"path":"a/b.py","category":"core","imports":["os","x\"y"]},)"
                                   R"({"path":"c.rs","category":"other","imports":[]}])");
}

}  // namespace
}  // namespace tarnwick::insight::project_scan
