// The mirror setting's count of connections: kept as given, read back in range whatever a
// hand edit left there, and absent from a setting written before it existed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/metadata_dir.hpp"
#include "mirror/mirror.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

TEST(MirrorSetting, ConnectionsAreKeptAndReadBackInRange) {
    TempDir project;
    mirror::TargetSpec given{"sftp://me@host/srv/m", "/k/id", "/k/hosts", 3u};
    ASSERT_TRUE(mirror::write_setting(project.path(), given));
    auto read = mirror::read_setting(project.path());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->connections, std::optional<unsigned>(3));

    const struct {
        const char* line;
        std::optional<unsigned> read;
    } cases[] = {
        {"", std::nullopt},  // a setting from before the count existed
        {"connections: 8\n", 8u},
        {"connections: 0\n", 1u},
        {"connections: 500\n", mirror::kMaxConnections},
        {"connections: many\n", std::nullopt},
        {"connections: 4 \n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write_file(base::metadata_dir(project.path()) / "mirror.conf",
                   std::string("target: sftp://me@host/srv/m\n") + c.line);
        auto got = mirror::read_setting(project.path());
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->target, "sftp://me@host/srv/m");
        EXPECT_EQ((*got)->connections, c.read);
    }
}

}  // namespace
}  // namespace tarnwick::test
