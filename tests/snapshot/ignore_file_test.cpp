#include "snapshot/ignore_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::snapshot::ignore {
namespace {

struct Case {
    const char* file;  // the ignore file's content
    const char* path;
    bool is_directory;
    int line;  // the deciding line, 0 for none
    bool negated;
};

TEST(IgnoreFile, DecidesByTheLastMatchingLine) {
    const Case cases[] = {
        // A name without `/` matches at any depth, files and folders alike.
        {"secret.txt", "secret.txt", false, 1, false},
        {"secret.txt", "a/b/secret.txt", false, 1, false},
        {"secret.txt", "a/secret.txt", true, 1, false},
        {"secret.txt", "secret.txt.bak", false, 0, false},
        {"secret.txt", "Secret.txt", false, 0, false},  // case counts
        // `*` stays within one name; `?` is one character but never `/`.
        {"*.log", "x.log", false, 1, false},
        {"*.log", "deep/down/x.log", false, 1, false},
        {"*.log", "x.log.gz", false, 0, false},
        {"a*", "a", false, 1, false},
        {"src/*.c", "src/x.c", false, 1, false},
        {"src/*.c", "src/sub/x.c", false, 0, false},
        {"file?.txt", "file1.txt", false, 1, false},
        {"file?.txt", "file12.txt", false, 0, false},
        {"a?b", "a/b", false, 0, false},
        // `[...]`: sets, ranges, `[!...]` and `[^...]`, `]` first, and never `/`.
        {"[ab].txt", "b.txt", false, 1, false},
        {"[ab].txt", "c.txt", false, 0, false},
        {"v[0-9].md", "v7.md", false, 1, false},
        {"v[0-9].md", "vx.md", false, 0, false},
        {"v[!0-9].md", "vx.md", false, 1, false},
        {"v[!0-9].md", "v7.md", false, 0, false},
        {"v[^0-9].md", "vx.md", false, 1, false},
        {"x[]]", "x]", false, 1, false},
        {"a[/]b", "a/b", false, 0, false},
        {"[unclosed", "[unclosed", false, 1, false},
        // `**`: leading, in the middle, trailing; elsewhere it is a plain `*`.
        {"**/logs", "logs", true, 1, false},
        {"**/logs", "a/b/logs", true, 1, false},
        {"**/logs/x", "a/logs/x", false, 1, false},
        {"a/**/b", "a/b", false, 1, false},
        {"a/**/b", "a/x/y/b", false, 1, false},
        {"a/**/b", "a/xb", false, 0, false},
        {"a/**", "a/x/y", false, 1, false},
        {"a/**", "a", true, 0, false},
        {"a**b", "axxb", false, 1, false},
        {"a**b", "ax/xb", false, 0, false},
        // A `/` at the start or inside ties the pattern to the root.
        {"/top.txt", "top.txt", false, 1, false},
        {"/top.txt", "sub/top.txt", false, 0, false},
        {"doc/api", "doc/api", true, 1, false},
        {"doc/api", "x/doc/api", true, 0, false},
        // A trailing `/` matches folders only.
        {"out/", "out", true, 1, false},
        {"out/", "out", false, 0, false},
        {"out/", "a/out", true, 1, false},
        {"/out/", "a/out", true, 0, false},
        // Comments, blank lines, escapes.
        {"# note\n\n   \nkeep.me", "keep.me", false, 4, false},
        {"#hash", "#hash", false, 0, false},
        {"\\#hash", "#hash", false, 1, false},
        {"\\!bang", "!bang", false, 1, false},
        {"x\\*", "x*", false, 1, false},
        {"x\\*", "xy", false, 0, false},
        // Trailing blanks are dropped unless escaped; CR LF reads as LF.
        {"trail.txt   ", "trail.txt", false, 1, false},
        {"sp\\ ", "sp ", false, 1, false},
        {"sp\\ ", "sp", false, 0, false},
        {"crlf.txt\r\nother", "crlf.txt", false, 1, false},
        // `!` takes back, and the last matching line wins.
        {"*.log\n!keep.log", "keep.log", false, 2, true},
        {"*.log\n!keep.log", "drop.log", false, 1, false},
        {"!keep.log\n*.log", "keep.log", false, 2, false},
        {"!library/", "library", true, 1, true},
        {"!library/", "library", false, 0, false},
        // Lines that hold no pattern.
        {"/", "x", true, 0, false},
        {"!", "x", false, 0, false},
    };
    for (const auto& c : cases) {
        const auto file = IgnoreFile::parse(c.file);
        const Pattern* found = file.match(c.path, c.is_directory);
        const std::string label = std::string("file '") + c.file + "', path '" + c.path + (c.is_directory ? "/'" : "'");
        if (c.line == 0) {
            EXPECT_EQ(found, nullptr) << label << " matched line " << found->line;
            continue;
        }
        ASSERT_NE(found, nullptr) << label;
        EXPECT_EQ(found->line, static_cast<std::size_t>(c.line)) << label;
        EXPECT_EQ(found->negated, c.negated) << label;
    }
}

TEST(IgnoreFile, KeepsEachPatternWithItsLineAsWritten) {
    const auto file = IgnoreFile::parse("# build output\nout/   \n\n!/out/keep\n");
    ASSERT_EQ(file.patterns().size(), 2u);
    EXPECT_EQ(file.patterns()[0].line, 2u);
    EXPECT_EQ(file.patterns()[0].text, "out/");
    EXPECT_TRUE(file.patterns()[0].dir_only);
    EXPECT_FALSE(file.patterns()[0].anchored);
    EXPECT_EQ(file.patterns()[1].line, 4u);
    EXPECT_EQ(file.patterns()[1].text, "!/out/keep");
    EXPECT_EQ(file.patterns()[1].glob, "out/keep");
    EXPECT_TRUE(file.patterns()[1].negated);
    EXPECT_TRUE(file.patterns()[1].anchored);
    EXPECT_TRUE(IgnoreFile::parse("# only a comment\n\n").empty());
}

}  // namespace
}  // namespace tarnwick::snapshot::ignore
