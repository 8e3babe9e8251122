// The dispatcher's answers for diff, previews, restores and suggestions, driven through
// `handle` and checked on the encoded wire text.
#include <gtest/gtest.h>

#include "ipc/handler.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::ipc {
namespace {

using test::CatalogueFixture;
using test::TempDir;

// Answers a request through handle and encode_response. If encoding fails, it records the failure
// and returns an empty string, so the comparison that follows fails too.
std::string wire(EngineRequest request) {
    auto encoded = encode_response(handle(std::move(request)));
    EXPECT_TRUE(encoded) << encoded.error();
    return encoded ? *encoded : std::string();
}

// A temporary project whose catalogue holds a legacy checkpoint "L" with a.txt as "old a", while
// the working copy says "new a". dir is declared first, so it exists before cat uses its path.
struct Project {
    TempDir dir;
    CatalogueFixture cat{dir.path()};
    Project() {
        cat.add_checkpoint("L", std::nullopt, "P");
        cat.add_legacy_file("L", "a.txt", "old a");
        test::write_file(dir / "a.txt", "new a");
    }
    std::string root() const { return dir.path().string(); }
};

TEST(CheckpointAnswers, DiffIsAnsweredWithTheEncodedReport) {
    Project p;
    // Diffing "L" against itself shows its one file as unchanged with a net size of 0. Every other
    // member of the ok shape is still present, as null.
    EXPECT_EQ(wire(CheckpointDiff{p.root(), "L", "L"}),
              R"({"status":"ok","result":"diffed","checkpoint_id":null,"created_at":null,"message":null,)"
              R"("file_count":null,"total_size_bytes":null,"files":null,"checkpoints":null,"pruned_count":null,)"
              R"("pruned_bytes":null,"diff":{"added":[],"modified":[],"deleted":[],"summary":{"added_count":0,)"
              R"("modified_count":0,"deleted_count":0,"unchanged_count":1,"net_size_bytes":0}},"preview":null,)"
              R"("restored_count":null,"suggestions":null,"legacy_notice":null})");
    // An unknown checkpoint id gives an error answer under the diff's own code rather than an ok
    // answer.
    EXPECT_EQ(wire(CheckpointDiff{p.root(), "L", "nope"}),
              R"({"status":"error","code":"CHECKPOINT_DIFF_FAILED","message":"checkpoint not found"})");
}

TEST(CheckpointAnswers, SelectiveRestoreReportsTheCount) {
    Project p;
    // The same file named twice is restored once, so restored_count is 1.
    EXPECT_EQ(wire(CheckpointRestoreFilesSafe{p.root(), "L", {"a.txt", "a.txt"}}),
              R"({"status":"ok","result":"restored_files","checkpoint_id":"L","created_at":null,"message":null,)"
              R"("file_count":null,"total_size_bytes":null,"files":null,"checkpoints":null,"pruned_count":null,)"
              R"("pruned_bytes":null,"diff":null,"preview":null,"restored_count":1,"suggestions":null,)"
              R"("legacy_notice":null})");
    // The working file is back to the content stored in the checkpoint.
    EXPECT_EQ(test::read_file(p.dir / "a.txt"), "old a");
    // One selected file that is not in the checkpoint fails the whole request.
    EXPECT_EQ(wire(CheckpointRestoreFilesSafe{p.root(), "L", {"b.txt"}}),
              R"({"status":"error","code":"CHECKPOINT_RESTORE_FILES_FAILED",)"
              R"("message":"selected file missing from checkpoint"})");
}

TEST(CheckpointAnswers, SuggestionsForALegacyCheckpointCarryTheNotice) {
    Project p;
    const std::string expected =
        R"({"status":"ok","result":"suggested","checkpoint_id":"L","created_at":null,"message":null,)"
        R"("file_count":null,"total_size_bytes":null,"files":null,"checkpoints":null,"pruned_count":null,)"
        R"("pruned_bytes":null,"diff":null,"preview":null,"restored_count":null,"suggestions":[],)"
        R"("legacy_notice":"legacy checkpoint has no restore suggestions"})";
    EXPECT_EQ(wire(CheckpointRestoreSuggestions{p.root(), "L", std::nullopt}), expected);
    // The limit has no effect here: leaving it out or passing 5 gives the same empty list with the
    // legacy notice.
    EXPECT_EQ(wire(CheckpointRestoreSuggestions{p.root(), "L", 5}), expected);
    EXPECT_EQ(wire(CheckpointRestoreSuggestions{p.root(), "nope", 5}),
              R"({"status":"error","code":"CHECKPOINT_SUGGESTIONS_FAILED","message":"checkpoint not found"})");
}

TEST(CheckpointAnswers, FailuresCarryEachCommandsCode) {
    TempDir bare;
    const std::string root = bare.path().string();
    // The bare directory has no catalogue. Both preview commands report under
    // CHECKPOINT_PREVIEW_FAILED.
    EXPECT_EQ(wire(CheckpointRestorePreview{root, "X"}),
              R"({"status":"error","code":"CHECKPOINT_PREVIEW_FAILED","message":"checkpoint database missing"})");
    EXPECT_EQ(wire(CheckpointRestoreFilesPreview{root, "X", {"a"}}),
              R"({"status":"error","code":"CHECKPOINT_PREVIEW_FAILED","message":"checkpoint database missing"})");
    EXPECT_EQ(wire(CheckpointRestore{root, "X"}),
              R"({"status":"error","code":"CHECKPOINT_RESTORE_FAILED","message":"checkpoint database missing"})");
    // The free-space check comes first and reports under the restore's code.
    EXPECT_EQ(wire(CheckpointRestore{root + "/absent", "X"}),
              R"({"status":"error","code":"CHECKPOINT_RESTORE_FAILED",)"
              R"x("message":"No such file or directory (os error 2)"})x");
}

}  // namespace
}  // namespace tarnwick::ipc
