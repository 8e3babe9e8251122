/*
 * Checks resolve_under, which joins a relative path under a base without normalising it. It
 * refuses absolute paths, '..' components and NUL bytes in either argument.
 */
#include "security/path_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::security {
namespace {

TEST(PathGuard, JoinsSafeRelativePathsUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"src/main.c", "/base/src/main.c"},
        {"./a", "/base/./a"},
        {"a//b", "/base/a//b"},
        {"...", "/base/..."},
        {"..a", "/base/..a"},
        {"a\\b", "/base/a\\b"},
        {"a", "/base/a"},
        {":", "/base/:"},
        {"", "/base/"},
    };
    // Each accepted path is joined as base, slash, path, byte for byte: './a', 'a//b' and even ''
    // keep their form.
    for (const auto& [relative, joined] : cases) {
        const auto out = resolve_under("/base", relative);
        ASSERT_TRUE(out.has_value()) << relative;
        EXPECT_EQ(out->string(), joined) << relative;
    }
}

TEST(PathGuard, RefusesAnythingThatCouldLeaveTheBase) {
    // Backslashes count as separators when looking for '..', so 'a\\..\\b' is refused while 'a\\b'
    // above passes. A colon with text beside it, as in 'C:x' or 'a:b', is refused, though ':'
    // alone is accepted.
    for (const char* relative :
         {"/etc/passwd", "..", "a/..", "a/../b", "a\\..\\b", "\\\\server\\share", "C:x", "a:b", ".:", "../x", "x/.."}) {
        EXPECT_FALSE(resolve_under("/base", relative).has_value()) << relative;
    }
}

// The system would act on the path up to the NUL: "a.txt\0/../../x" is "a.txt" to it, and
// a base cut short names another directory altogether.
TEST(PathGuard, RefusesANulByteInEitherPath) {
    using namespace std::string_literals;
    for (const std::string& relative : {"\0"s, "a.txt\0"s, "a\0/../../etc"s, "dir/\0x"s}) {
        EXPECT_FALSE(resolve_under("/base", relative).has_value()) << relative.size();
    }
    EXPECT_FALSE(resolve_under("/base/.tarnwick/tarnwick.db\0"s, "a").has_value());
    EXPECT_FALSE(resolve_under("/base\0/x"s, "").has_value());
}

}  // namespace
}  // namespace tarnwick::security
