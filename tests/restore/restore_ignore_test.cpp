// Restores under the project's `.tarnwickignore`: what the rules leave out is never
// deleted or listed for deletion, and a folder the file brings back is restored like any.
#include <gtest/gtest.h>

#include "restore/preview.hpp"
#include "restore/restore.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore {
namespace {

namespace fs = std::filesystem;
using test::created_checkpoint;
using test::TempDir;
using test::tree_contents;
using test::write_file;

TEST(RestoreIgnoreFile, WhatTheRulesLeaveOutIsNeitherDeletedNorListed) {
    TempDir dir;
    write_file(dir / ".tarnwickignore", "secrets/\n*.log\n!library/\n");
    write_file(dir / "src/main.c", "main");
    write_file(dir / "src/library/util.c", "util v1");
    const std::string id = created_checkpoint(dir.path());
    ASSERT_FALSE(id.empty());

    // Made after the checkpoint, all left out by the rules, and some kept by none.
    write_file(dir / "secrets/key", "key");
    write_file(dir / "run.log", "log");
    write_file(dir / "node_modules/pkg/index.js", "js");
    write_file(dir / "src/state.json", "{}");
    write_file(dir / "later.txt", "later");
    write_file(dir / "src/library/util.c", "util v2");

    const auto preview = preview::preview_full(dir.path(), id);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    std::vector<std::string> deleted;
    for (const auto& f : preview->selected_files) {
        if (f.status == preview::FileStatus::will_delete) deleted.push_back(f.relative_path);
    }
    EXPECT_EQ(deleted, std::vector<std::string>{"later.txt"});
    EXPECT_TRUE(preview->refused.empty());

    const auto restored = restore(dir.path(), id);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(tree_contents(dir.path()), (std::map<std::string, std::string>{
                                             {".tarnwickignore", "secrets/\n*.log\n!library/\n"},
                                             {"node_modules/pkg/index.js", "js"},
                                             {"run.log", "log"},
                                             {"secrets/key", "key"},
                                             {"src/library/util.c", "util v1"},
                                             {"src/main.c", "main"},
                                             {"src/state.json", "{}"},
                                         }));
}

// A checkpoint taken before a line was added holds files the line now leaves out: they are
// in no later checkpoint, so writing over them could lose work for good. The restore is
// refused before anything changes, naming the path; without the line it goes ahead.
TEST(RestoreIgnoreFile, RowsTheRulesNowLeaveOutAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* line;
        const char* message;
    };
    const Case cases[] = {
        {"data/\n", "restore path lies inside a folder that checkpoints leave out: data/big.csv"},
        {"*.csv\n", "restore path is a file that checkpoints leave out: data/big.csv"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "a.txt", "a v1");
        write_file(dir / "data/big.csv", "1,2");
        const std::string id = created_checkpoint(dir.path());
        ASSERT_FALSE(id.empty());
        write_file(dir / ".tarnwickignore", c.line);
        write_file(dir / "a.txt", "a v2");
        write_file(dir / "data/big.csv", "1,2,3 and hours of work");
        const auto before = tree_contents(dir.path());

        const auto preview = preview::preview_full(dir.path(), id);
        ASSERT_TRUE(preview.has_value()) << preview.error();
        ASSERT_EQ(preview->refused.size(), 1u) << c.line;
        EXPECT_EQ(preview->refused[0].reason, c.message);
        const auto restored = restore(dir.path(), id);
        ASSERT_FALSE(restored) << c.line;
        EXPECT_EQ(restored.error(), c.message);
        EXPECT_EQ(tree_contents(dir.path()), before);

        fs::remove(dir / ".tarnwickignore");
        ASSERT_TRUE(restore(dir.path(), id));
        EXPECT_EQ(test::read_file(dir / "data/big.csv"), "1,2");
    }
}

}  // namespace
}  // namespace tarnwick::restore
