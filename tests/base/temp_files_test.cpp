#include "base/temp_files.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

#include <optional>
#include <string>

namespace tarnwick::base::temp_files {
namespace {

TEST(TempFiles, NamesCarryTheTargetThePidAndTheClockAndAreRecognised) {
    EXPECT_EQ(restore_name("notes.md", 4321, 1700000000123456789ULL), ".notes.md.restore.4321.1700000000123456789.tmp");
    EXPECT_EQ(restore_name(std::string("bad\xff", 4), 7, 9), ".restore.restore.7.9.tmp");
    EXPECT_EQ(restore_writer_pid(restore_name("notes.md", 4321, 5)), 4321);
    EXPECT_EQ(restore_writer_pid(restore_name(std::string("bad\xff", 4), 7, 9)), 7);
}

TEST(TempFiles, ALongTargetNameIsShortenedToFitAtACharacterBoundary) {
    // 'é' is two bytes: a cut in its middle would leave a name that is not UTF-8.
    std::string target;
    for (int i = 0; i < 200; ++i) target += "\xc3\xa9";
    const std::string temp = restore_name(target, 123456, 1700000000123456789ULL);
    EXPECT_LE(temp.size(), kNameMax);
    EXPECT_EQ(restore_writer_pid(temp), 123456);
    const std::string kept = temp.substr(1, temp.find(".restore.") - 1);
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(target.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(restore_name(std::string(300, 'a'), 1, 2, 100).size(), 100u);
}

// Only the exact form counts; a user's file that merely looks similar is project content.
// Any engine temporary names its writer; only a restore's is left out of snapshots.
TEST(TempFiles, NamesOfAnyOtherFormAreNotTemporaries) {
    struct Case {
        const char* name;
        std::optional<long> restore_pid;
        std::optional<long> any_pid;
    };
    const Case cases[] = {
        {".a.restore.12.34.tmp", 12, 12},
        {".a.b.restore.12.34.tmp", 12, 12},
        {"a.restore.12.34.tmp", std::nullopt, std::nullopt},  // no leading dot
        {"..restore.12.34.tmp", std::nullopt, 12},            // no target name
        {".a.restore.12.34.tmp~", std::nullopt, std::nullopt},
        {".a.restore.12.tmp", std::nullopt, std::nullopt},  // no clock
        {".a.restore.x2.34.tmp", std::nullopt, std::nullopt},
        {".a.restore.12.3x.tmp", std::nullopt, std::nullopt},
        {".a.restore..34.tmp", std::nullopt, std::nullopt},
        {".a.restore.0.34.tmp", std::nullopt, std::nullopt},
        {".a.restored.12.34.tmp", std::nullopt, 12},
        {".a.restore.1234567890.34.tmp", std::nullopt, std::nullopt},  // no process id is that long
        {".hash.12.34.tmp", std::nullopt, 12},                         // the store's own temporaries
        {".stat_cache.7.1765000000000000000.tmp", std::nullopt, 7},
        {"notes.tmp", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restore_writer_pid(c.name), c.restore_pid);
        EXPECT_EQ(writer_pid(c.name), c.any_pid);
    }
}

TEST(TempFiles, AProcessThatEndedIsGoneAndThisOneIsNot) {
    EXPECT_TRUE(writer_gone(test::ended_process()));
    EXPECT_FALSE(writer_gone(::getpid()));
}

}  // namespace
}  // namespace tarnwick::base::temp_files
