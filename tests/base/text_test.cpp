#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace tarnwick::base {
namespace {

TEST(Text, LossyConversionReplacesEachMaximalInvalidRun) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\xEF\xBF\xBD"
              "x");
    // Surrogates encoded in UTF-8 are invalid byte by byte after the lead.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Text, NfcComposesDecomposedText) {
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(nfc("plain/ascii.txt"), "plain/ascii.txt");
}

TEST(Text, OsErrorTextCarriesDescriptionAndNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Text, OsFailureNamesTheOperationAndThePathBeforeTheSystemText) {
    EXPECT_EQ(os_failure("cannot create", "/p/.tarnwick/x", EEXIST),
              "cannot create /p/.tarnwick/x: File exists (os error 17)");
    // A file name that is not UTF-8 must not make the whole message invalid text.
    EXPECT_EQ(os_failure("cannot read", "/p/a\xFF", ENOENT),
              "cannot read /p/a\xEF\xBF\xBD: No such file or directory (os error 2)");
    errno = EACCES;
    EXPECT_EQ(os_failure("cannot open", "/p"), "cannot open /p: Permission denied (os error 13)");
    errno = EPIPE;
    EXPECT_EQ(os_failure("cannot wait for the daemon"), "cannot wait for the daemon: Broken pipe (os error 32)");
}

TEST(Text, WhiteSpaceIsTheUnicodeSet) {
    struct Case {
        std::string text, trimmed, word;
        bool inner_space;
    };
    const Case cases[] = {
        {" \t\n\v\f\ra b\r\n", "a b", "a", true},
        // U+00A0, U+3000 and U+2028 on the outside, U+0085 inside.
        {"\xC2\xA0"
         "x\xC2\x85y"
         "\xE3\x80\x80\xE2\x80\xA8",
         "x\xC2\x85y", "x", true},
        // U+200B (zero width space) is not white space; neither are invalid bytes.
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x",
         false},
        {"\xFF ", "\xFF", "\xFF", false},
        {" \xE2\x80\x8A", "", "", false},
        {"plain", "plain", "plain", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << c.text;
        EXPECT_EQ(first_word(c.text), c.word) << c.text;
        EXPECT_EQ(contains_space(trim_whitespace(c.text)), c.inner_space) << c.text;
    }
    EXPECT_EQ(trim_start_space("\xE1\x9A\x80 a "), "a ");
    EXPECT_EQ(trim_end_space(" a\xE2\x81\x9F"), " a");
}

}  // namespace
}  // namespace tarnwick::base
