// Progress of a creation: the hashing stage counts every file of the tree once, from the
// pool's threads, and the storing stage every object written, and nothing else is told.
#include <gtest/gtest.h>

#include "checkpoint/create.hpp"
#include "snapshot/snapshot.hpp"
#include "support/progress_recorder.hpp"
#include "support/test_support.hpp"

namespace tarnwick::checkpoint::create {
namespace {

using base::ProgressStage;
using test::RecordedStage;

TEST(CreateProgress, StagesCountEveryFileHashedAndEveryObjectWritten) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", std::string(10, 'a'));
    test::write_file(dir / "b.txt", std::string(20, 'b'));
    test::write_file(dir / "copy/of_a.txt", std::string(10, 'a'));  // same content: one object

    test::ProgressRecorder first;
    auto created = create_with_metadata(dir.path(), "first", {}, &first);
    ASSERT_TRUE(created && !created->unchanged()) << (created ? "" : created.error());
    EXPECT_EQ(first.stages(), (std::vector<RecordedStage>{{ProgressStage::hashing, 3, 0, 3, 40},
                                                          {ProgressStage::storing, 2, 30, 2, 30}}));

    test::ProgressRecorder unchanged;
    auto none = create_with_metadata(dir.path(), "again", {}, &unchanged);
    ASSERT_TRUE(none && none->unchanged());
    EXPECT_EQ(unchanged.stages(), (std::vector<RecordedStage>{{ProgressStage::hashing, 3, 0, 3, 40}}));

    // Only the new content is written; a file moved to a new path writes nothing.
    test::write_file(dir / "b.txt", std::string(25, 'B'));
    std::filesystem::rename(dir / "a.txt", dir / "moved.txt");
    test::ProgressRecorder changed;
    auto second = create_with_metadata(dir.path(), "second", {}, &changed);
    ASSERT_TRUE(second && !second->unchanged());
    EXPECT_EQ(changed.stages(), (std::vector<RecordedStage>{{ProgressStage::hashing, 3, 0, 3, 45},
                                                            {ProgressStage::storing, 1, 25, 1, 25}}));
    EXPECT_EQ(changed.outside_stage(), 0u);
}

TEST(CreateProgress, ThePoolReportsEveryFileOnceFromAllItsWorkers) {
    test::TempDir dir;
    std::uint64_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string content(static_cast<std::size_t>(i * 7 % 500), 'x');
        test::write_file(dir / ("d" + std::to_string(i % 9) + "/f" + std::to_string(i)), content);
        bytes += content.size();
    }
    test::ProgressRecorder recorder;
    auto files = snapshot::collect_with_workers(dir.path(), 8, &recorder);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(recorder.stages(), (std::vector<RecordedStage>{{ProgressStage::hashing, 300, 0, 300, bytes}}));
    // The listener changes nothing in the result.
    EXPECT_EQ(*files, *snapshot::collect_with_workers(dir.path(), 8));
}

}  // namespace
}  // namespace tarnwick::checkpoint::create
