// The listing's answer written in pieces while the catalogue is read: the same bytes as
// the answer built whole whatever the piece size, failures answered as before while
// nothing has left, and an answer cut off (never closed into valid JSON) after that.
#include "ipc/streamed_listing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "ipc/handler.hpp"
#include "support/listing_history.hpp"
#include "support/test_support.hpp"

namespace tarnwick::ipc {
namespace {

using test::TempDir;

// Every piece it was given, and a failure on the given write (counted from 1), if any.
class RecordingSink final : public ResponseSink {
public:
    explicit RecordingSink(std::size_t fail_on = 0) : fail_on_(fail_on) {}

    Status write(std::string_view bytes) override {
        if (++writes == fail_on_) return fail("reader went away");
        pieces.emplace_back(bytes);
        text.append(bytes);
        return {};
    }

    std::size_t writes = 0;
    std::vector<std::string> pieces;
    std::string text;

private:
    std::size_t fail_on_;
};

std::string whole(const std::string& root) {
    auto encoded = encode_response(handle(CheckpointList{root}));
    EXPECT_TRUE(encoded) << encoded.error();
    return encoded.value_or("");
}

const std::string kListedEmpty =
    R"({"status":"ok","result":"listed","checkpoint_id":null,"created_at":null,"message":null,"file_count":null,)"
    R"("total_size_bytes":null,"files":null,"checkpoints":[],"pruned_count":null,"pruned_bytes":null,"diff":null,)"
    R"("preview":null,"restored_count":null,"suggestions":null,"legacy_notice":null})";

TEST(StreamedListing, PiecesAddUpToTheAnswerBuiltWhole) {
    TempDir dir;
    test::seed_listing_history(dir.path(), 30, 40);
    // A checkpoint without files among the others.
    test::catalogue_sql(dir.path(), "DELETE FROM checkpoint_files WHERE checkpoint_id = 'C0013'");
    const std::string root = dir.path().string();
    const std::string expected = whole(root);
    ASSERT_GT(expected.size(), 50000u);

    for (const std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{8192}, kListingPieceBytes}) {
        SCOPED_TRACE(piece);
        RecordingSink sink;
        ASSERT_TRUE(stream_listing(root, sink, piece));
        EXPECT_EQ(sink.text, expected);
        // Handed on as it was read: no piece is larger than asked for by more than the
        // response head and one record.
        for (const auto& p : sink.pieces) EXPECT_LT(p.size(), piece + 600) << p;
        EXPECT_GE(sink.pieces.size(), expected.size() / (piece + 600));
    }
    RecordingSink through_dispatcher;
    ASSERT_TRUE(handle_into(CheckpointList{root}, through_dispatcher));
    EXPECT_EQ(through_dispatcher.text, expected);
}

TEST(StreamedListing, PiecesTakenWithPausesReadOneSnapshotWhileOthersWrite) {
    TempDir dir;
    test::seed_listing_history(dir.path(), 20, 30);
    const std::string root = dir.path().string();
    const std::string before = whole(root);
    ListingPieces pieces(root, 1000);
    auto first = pieces.next();
    ASSERT_TRUE(first) << first.error();
    std::string text = *first;
    EXPECT_FALSE(pieces.done());
    // Between two pieces another writer changes the catalogue, as another client of the
    // daemon may while this listing's reader is slow; the listing goes on from the state
    // it began with.
    test::catalogue_sql(dir.path(),
                        "DELETE FROM checkpoint_files WHERE checkpoint_id = 'C0000'; "
                        "UPDATE checkpoints SET message = 'changed'");
    while (!pieces.done()) {
        auto next = pieces.next();
        ASSERT_TRUE(next) << next.error();
        text += *next;
    }
    EXPECT_EQ(text, before);
    EXPECT_NE(whole(root), before);
}

TEST(StreamedListing, NothingToListIsTheEmptyListing) {
    TempDir dir;
    for (const bool with_catalogue : {false, true}) {
        if (with_catalogue) test::seed_listing_history(dir.path(), 0, 0);
        RecordingSink sink;
        ASSERT_TRUE(stream_listing(dir.path().string(), sink, 1));
        EXPECT_EQ(sink.text, kListedEmpty);
        EXPECT_EQ(whole(dir.path().string()), kListedEmpty);
    }
}

TEST(StreamedListing, FailuresBeforeAnythingLeftAreAnsweredAsBefore) {
    struct Case {
        const char* what;
        std::string sql;  // run on a seeded history; empty: the catalogue is not a database
        std::size_t piece;
        std::string message;
    };
    const Case cases[] = {
        {"not a database", "", 1, "file is not a database"},
        // The oldest row is the last one handed on, yet it is checked before the first.
        {"checkpoint row of the wrong kind", "UPDATE checkpoints SET file_count = 2.5 WHERE checkpoint_id = 'C0000'", 1,
         "Invalid column type Real at index: 3, name: file_count"},
        // Found once many rows were read, but before a full piece was ready.
        {"file row of the wrong kind", "UPDATE checkpoint_files SET size = 'big' WHERE checkpoint_id = 'C0000'",
         kListingPieceBytes, "Invalid column type Text at index: 1, name: size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.sql.empty()) {
            test::write_file(dir / ".tarnwick/tarnwick.db", "this is not a database file, just text long enough");
        } else {
            test::seed_listing_history(dir.path(), 20, 30);
            test::catalogue_sql(dir.path(), c.sql);
        }
        const std::string expected =
            R"({"status":"error","code":"CHECKPOINT_LIST_FAILED","message":")" + c.message + R"("})";
        EXPECT_EQ(whole(dir.path().string()), expected);
        RecordingSink sink;
        ASSERT_TRUE(stream_listing(dir.path().string(), sink, c.piece));
        EXPECT_EQ(sink.text, expected);
    }
}

TEST(StreamedListing, AFailureAfterPiecesLeftCutsTheAnswerOff) {
    TempDir dir;
    test::seed_listing_history(dir.path(), 20, 30);
    test::catalogue_sql(dir.path(), "UPDATE checkpoint_files SET size = 1.5 WHERE checkpoint_id = 'C0003'");
    RecordingSink sink;
    auto written = stream_listing(dir.path().string(), sink, 1000);
    ASSERT_FALSE(written);
    EXPECT_EQ(
        written.error(),
        "checkpoint listing cut off after part of it was written: Invalid column type Real at index: 1, name: size");
    EXPECT_EQ(sink.text.rfind(R"({"status":"ok","result":"listed",)", 0), 0u);
    // Nothing closes it: no reader can take it for a complete, shorter listing.
    EXPECT_FALSE(nlohmann::json::accept(sink.text));
    EXPECT_NE(sink.text.find(R"("checkpoint_id":"C0004")"), std::string::npos);
    EXPECT_EQ(sink.text.find(R"("checkpoint_id":"C0002")"), std::string::npos);
}

TEST(StreamedListing, ASinkFailureStopsTheReading) {
    TempDir dir;
    test::seed_listing_history(dir.path(), 20, 30);
    RecordingSink sink(3);
    auto written = stream_listing(dir.path().string(), sink, 100);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "reader went away");
    EXPECT_EQ(sink.writes, 3u);
}

}  // namespace
}  // namespace tarnwick::ipc
