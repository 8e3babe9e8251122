#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace tarnwick::base {
namespace {

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00A0\u3000note\u2028\u205F", "note"},
        {"\u200Bkept\u200B", "\u200Bkept\u200B"},  // zero-width space is not white space
        {"\u3000", ""},
        {"", ""},
        {"\xFF  ", "\xFF"},          // invalid bytes end the trimming where they stand
        {"  \xE3\x80", "\xE3\x80"},  // a cut-off ideographic space is not trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::base
