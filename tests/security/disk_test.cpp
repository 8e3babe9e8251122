/*
 * Checks the free-space guard: the threshold is exactly one gibibyte (1,073,741,824 bytes), and a
 * path that cannot be queried returns the system's error text.
 */
#include "security/disk.hpp"

#include <gtest/gtest.h>

namespace tarnwick::security::disk {
namespace {

TEST(Disk, OneGibibyteIsTheThreshold) {
    EXPECT_EQ(check_free_space(1073741823).error(), "not enough free disk space for safe backup operation");
    EXPECT_TRUE(check_free_space(1073741824).has_value());
}

TEST(Disk, UnqueryablePathGivesTheOsError) {
    const auto out = ensure_min_free_space("/no/such/dir/anywhere");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::security::disk
