/*
 * Checks meaningful_overlap, which keeps the request tokens also found in the candidate in request
 * order, each only once, comparing raw bytes with no case folding, trimming or normalisation.
 */
#include "insight/score_path.hpp"

#include <gtest/gtest.h>

namespace tarnwick::insight::score_path {
namespace {

using Tokens = std::vector<std::string>;

TEST(MeaningfulOverlap, KeepsRequestOrderOnceEachAndComparesBytes) {
    struct Case {
        Tokens request, candidate, expected;
    };
    const Case cases[] = {
        {{"auth", "login", "auth"}, {"src", "auth", "login"}, {"auth", "login"}},
        {{"Auth"}, {"auth"}, {}},
        {{"b", "a"}, {"a", "b"}, {"b", "a"}},
        {{"a"}, {}, {}},
        {{}, {"a"}, {}},
        {{"a", "c"}, {"a", "a", "a"}, {"a"}},
        {{"", "x", ""}, {"", "y"}, {""}},
        {{"e\xCC\x81"}, {"\xC3\xA9"}, {}},  // no normalisation
        {{" a"}, {"a"}, {}},                // no trimming
    };
    for (const auto& c : cases) EXPECT_EQ(meaningful_overlap(c.request, c.candidate), c.expected);
}

}  // namespace
}  // namespace tarnwick::insight::score_path
