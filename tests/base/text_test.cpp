#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/os_error.hpp"

namespace tarnwick::base {
namespace {

TEST(Text, LossyConversionReplacesEachMaximalInvalidRun) {
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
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

}  // namespace
}  // namespace tarnwick::base
