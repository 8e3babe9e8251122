/*
 * Checks directory creation and canonicalization against a temporary directory, where each OS
 * failure is reported as its text followed by the errno number.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tarnwick::base {
namespace {

TEST(Fs, CreateDirAllMakesParentsAndNamesWhatIsInTheWay) {
    test::TempDir dir;
    EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    // An existing directory given with a trailing slash is still a success.
    EXPECT_TRUE(create_dir_all(dir / "a/b/c/"));
    test::write_file(dir / "file", "x");
    EXPECT_EQ(create_dir_all(dir / "file").error(), "File exists (os error 17)");
    // A regular file standing in for a parent gives ENOTDIR, whether it is the last parent or one
    // further up the path.
    EXPECT_EQ(create_dir_all(dir / "file/.meta").error(), "Not a directory (os error 20)");
    EXPECT_EQ(create_dir_all(dir / "file/x/y").error(), "Not a directory (os error 20)");
}

TEST(Fs, CanonicalizeRefusesEmbeddedNul) {
    test::TempDir dir;
    const std::string with_nul = dir.path().string() + std::string("\0/x", 3);
    // A path with an embedded NUL cannot be passed on as a C string, so it is rejected as EINVAL
    // (22) rather than being cut short at the NUL.
    EXPECT_EQ(canonicalize(with_nul).error(), "Invalid argument (os error 22)");
    EXPECT_EQ(canonicalize(dir / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::base
