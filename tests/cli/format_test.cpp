// How the command line shows sizes, counts, ages and outside text, and how it writes a
// path as a shell word that the shell reads back unchanged.
#include <gtest/gtest.h>

#include "cli/format.hpp"
#include "support/test_support.hpp"

namespace tarnwick::cli::format {
namespace {

// Sizes use binary units with one decimal, and the unit is chosen after rounding: 1048575 bytes is
// 1023.999 KiB, which rounds to 1.0 MiB, and UINT64_MAX likewise shows as 16.0 EiB.
TEST(CliFormat, SizesAndCounts) {
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"},
        {10 * 1048576 + 314572, "10.3 MiB"},
        {1ull << 40, "1.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(size(bytes), text) << bytes;
    EXPECT_EQ(signed_size(0), "0 B");
    EXPECT_EQ(signed_size(-300), "-300 B");
    // Positive deltas carry a plus sign; zero has no sign.
    EXPECT_EQ(signed_size(2048), "+2.0 KiB");
    // INT64_MIN has no positive counterpart in int64, yet its size still shows as 8.0 EiB with a
    // minus sign.
    EXPECT_EQ(signed_size(INT64_MIN), "-8.0 EiB");
    EXPECT_EQ(count(0), "0");
    EXPECT_EQ(count(999), "999");
    // Counts are grouped by threes with commas, and plural formats its number the same way, using
    // the singular form only for 1.
    EXPECT_EQ(count(1000), "1,000");
    EXPECT_EQ(count(1234567), "1,234,567");
    EXPECT_EQ(plural(1, "file", "files"), "1 file");
    EXPECT_EQ(plural(2000, "file", "files"), "2,000 files");
}

// Each unit truncates rather than rounds: 86399 seconds is 23 hours. Days run up to 13 before
// weeks begin, and years begin at 365 days, so 364 days is still 12 months.
TEST(CliFormat, AgesAtTheEdgesOfTheirUnits) {
    const std::pair<std::int64_t, const char*> ages[] = {
        {-5, "in the future"},
        {0, "just now"},
        {1, "1 second ago"},
        {59, "59 seconds ago"},
        {60, "1 minute ago"},
        {3599, "59 minutes ago"},
        {3600, "1 hour ago"},
        {86399, "23 hours ago"},
        {86400, "1 day ago"},
        {13 * 86400, "13 days ago"},
        {14 * 86400, "2 weeks ago"},
        {60 * 86400, "2 months ago"},
        {364 * 86400, "12 months ago"},
        {365 * 86400, "1 year ago"},
        {3 * 365 * 86400, "3 years ago"},
    };
    for (const auto& [seconds, text] : ages) EXPECT_EQ(age(seconds), text) << seconds;
    // 1700000000 seconds is 2023-11-14T22:13:20Z, so 22:10:20 is exactly 180 seconds earlier and
    // gives 3 minutes.
    const base::UtcInstant now{1700000000, 500};
    EXPECT_EQ(age_of("2023-11-14T22:10:20.000000Z", now), "3 minutes ago");
    // Less than a second before now truncates to zero seconds, which is shown as just now.
    EXPECT_EQ(age_of("2023-11-14T22:13:19.999999Z", now), "just now");
    // Unparsable text gives an empty age, but local_time_of returns it unchanged.
    EXPECT_EQ(age_of("not a time", now), "");
    EXPECT_EQ(local_time_of("not a time"), "not a time");
}

TEST(CliFormat, OutsideTextCannotSteerTheTerminal) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x9b"
         "x",
         "c1\\u{9b}x"},
        {"evil\xe2\x80\xaetxt.exe", "evil\\u{202e}txt.exe"},
        {"broken\xff", "broken\xef\xbf\xbd"},
        {"백업 한글", "백업 한글"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(display(text), shown) << shown;
    EXPECT_EQ(first_line("one\ntwo"), "one ...");
}

TEST(CliFormat, EveryLineOfAMessageIsShownAndTheLinesAfterTheFirstIndented) {
    const std::pair<std::string, std::string> cases[] = {
        {"one line", "one line"},
        {"one\ntwo\n", "one\n    two"},
        {"title\r\n\r\nbody\n\n\n", "title\n\n    body"},
        {"evil\n\x1b[2Jclear", "evil\n    \\x1b[2Jclear"},
    };
    // CRLF counts as a line break and trailing empty lines are dropped. The inner blank line gets
    // no indent, and later lines still pass through display.
    for (const auto& [text, shown] : cases) EXPECT_EQ(all_lines(text, 4), shown) << shown;
}

// Every word, read back by a real shell, is the text it was made from.
TEST(CliFormat, ShellWordsReadBackUnchanged) {
    const std::string texts[] = {
        "plain/path.rs",
        "with space",
        "it's",
        "$HOME",
        "back\\slash",
        "",
        "line\nbreak",
        "esc\x1b",
        "bidi\xe2\x80\xae",
        "백업",
        "bad\xff"
        "byte",
        "-dash",
    };
    // Each word is run as printf '%s' word under bash, so even the empty text, a newline, an
    // invalid byte or a leading dash must come back byte for byte.
    test::TempDir dir;
    for (const auto& text : texts) {
        const auto word = shell_word(text);
        const auto script = dir / "print.sh";
        test::write_file(script, "printf '%s' " + word);
        const auto run = test::run_executable("/bin/bash", "", {script.string()});
        EXPECT_EQ(run.out, text) << word;
        EXPECT_EQ(display(word).find("\\u"), std::string::npos) << word;  // nothing left to escape when shown
    }
    // Plain paths stay bare; a space forces single quotes.
    EXPECT_EQ(shell_word("src/main.rs"), "src/main.rs");
    EXPECT_EQ(shell_word("a b"), "'a b'");
}

}  // namespace
}  // namespace tarnwick::cli::format
