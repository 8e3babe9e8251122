// Progress of restores: the full restore hashes the tree, checks every stored copy and
// writes back the files that differ; the selective restore writes the chosen files. Each stage's
// reports add up to what it announced.
#include <gtest/gtest.h>

#include "checkpoint/create.hpp"
#include "restore/files.hpp"
#include "restore/restore.hpp"
#include "support/progress_recorder.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore {
namespace {

using base::ProgressStage;
using test::RecordedStage;

TEST(RestoreProgress, FullAndSelectiveRestoresReportEveryFile) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", std::string(10, 'a'));
    test::write_file(dir / "src/b.txt", std::string(20, 'b'));
    auto created = checkpoint::create::create_with_metadata(dir.path(), "m", {});
    ASSERT_TRUE(created && !created->unchanged());
    const std::string id = created->created->checkpoint_id;
    test::write_file(dir / "a.txt", "changed");
    test::write_file(dir / "new.txt", "new file");

    test::ProgressRecorder full;
    ASSERT_TRUE(restore(dir.path(), id, &full).has_value());
    EXPECT_EQ(full.stages(), (std::vector<RecordedStage>{{ProgressStage::hashing, 3, 0, 3, 35},
                                                         {ProgressStage::verifying, 2, 30, 2, 30},
                                                         // src/b.txt already holds its content
                                                         {ProgressStage::restoring, 1, 10, 1, 10}}));

    test::write_file(dir / "src/b.txt", "changed");
    test::ProgressRecorder selected;
    auto count = files::restore_selected(dir.path(), id, {"src/b.txt", "src/b.txt"}, &selected);
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(selected.stages(), (std::vector<RecordedStage>{{ProgressStage::restoring, 1, 20, 1, 20}}));
    EXPECT_EQ(
        test::tree_contents(dir.path()),
        (std::map<std::string, std::string>{{"a.txt", std::string(10, 'a')}, {"src/b.txt", std::string(20, 'b')}}));
}

}  // namespace
}  // namespace tarnwick::restore
