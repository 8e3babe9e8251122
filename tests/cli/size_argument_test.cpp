// Sizes typed on the command line: bytes or 1024-based units, and a clear refusal of
// anything that would have to be guessed at.
#include <gtest/gtest.h>

#include "cli/size_argument.hpp"

namespace tarnwick::cli {
namespace {

// Each text must parse to exactly its byte count. Units are 1024-based, any letter case is
// accepted, an "iB" ending is optional, and a space may come before the unit; "800K" gives 800 ×
// 1024 = 819200.
TEST(CliSizeArgument, BytesAndBinaryUnits) {
    // "16777215T" is (2^24 − 1) × 2^40, the largest whole count of T below 2^64.
    const std::pair<const char*, std::uint64_t> accepted[] = {
        {"0", 0},
        {"1073741824", 1073741824},
        {"512B", 512},
        {"800K", 800 * 1024},
        {"800kib", 800 * 1024},
        {"2 M", 2 * 1048576},
        {"1GiB", 1073741824},
        {"5g", 5ull << 30},
        {"1T", 1ull << 40},
        {"18446744073709551615", UINT64_MAX},
        {"16777215T", 16777215ull << 40},
    };
    for (const auto& [text, bytes] : accepted) {
        const auto parsed = parse_size(text);
        // ASSERT ends the case before *parsed is read on a failed parse; the message names the
        // input and its error.
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, bytes) << text;
    }
}

// Fractions, signs, decimal "MB", a split or bare unit are not sizes; past UINT64_MAX (16777216T
// is 2^64) is too large.
TEST(CliSizeArgument, RefusesWhatWouldBeAGuess) {
    const std::pair<const char*, const char*> refused[] = {
        {"", "is not a size"},
        {"lots", "is not a size"},
        {"-1", "is not a size"},
        {"1.5G", "is not a size"},
        {"500MB", "is not a size"},
        {"1 G B", "is not a size"},
        {"G", "is not a size"},
        {"18446744073709551616", "is too large a size"},
        {"16777216T", "is too large a size"},
    };
    for (const auto& [text, error] : refused) {
        const auto parsed = parse_size(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // Only a fragment of the wording is checked; the whole message must stay on one line.
        EXPECT_NE(parsed.error().find(error), std::string::npos) << text << ": " << parsed.error();
        EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick::cli
