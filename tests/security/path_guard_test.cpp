#include "security/path_guard.hpp"

#include <gtest/gtest.h>

namespace tarnwick::security {
namespace {

TEST(PathGuard, JoinsSafeRelativePathsUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"src/main.c", "/base/src/main.c"}, {"./a", "/base/./a"}, {"a//b", "/base/a//b"},
        {"...", "/base/..."},               {"..a", "/base/..a"}, {"a\\b", "/base/a\\b"},
        {"a", "/base/a"},                   {":", "/base/:"},     {"", "/base/"},
    };
    for (const auto& [relative, joined] : cases) {
        const auto out = resolve_under("/base", relative);
        ASSERT_TRUE(out.has_value()) << relative;
        EXPECT_EQ(out->string(), joined) << relative;
    }
}

TEST(PathGuard, RefusesAnythingThatCouldLeaveTheBase) {
    for (const char* relative :
         {"/etc/passwd", "..", "a/..", "a/../b", "a\\..\\b", "\\\\server\\share", "C:x", "a:b", ".:", "../x", "x/.."}) {
        EXPECT_FALSE(resolve_under("/base", relative).has_value()) << relative;
    }
}

}  // namespace
}  // namespace tarnwick::security
