/*
 * Pins the exact JSON text encode_response writes for each response shape, comparing member order
 * and null members byte for byte. Responses either come straight from handle or are built by hand.
 * OkResponse writes status, result and then its fourteen optional members, null when unset. The
 * other shapes write only their own members after result.
 */
#include <gtest/gtest.h>

#include "ipc/handler.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

// Fails the test when encoding yields no text, then returns an empty string so the comparison
// still runs and shows the expected line.
std::string encode(const EngineResponse& r) {
    auto text = encode_response(r);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// handle on an EngineInfo request yields an OkResponse with only result set; each of the other
// fourteen members still appears, as null.
TEST(ResponseEncoder, EngineInfoWritesAllSixteenMembersInOrder) {
    EXPECT_EQ(encode(handle(EngineInfo{})),
              R"({"status":"ok","result":"engine_info","checkpoint_id":null,"created_at":null,"message":null,)"
              R"("file_count":null,"total_size_bytes":null,"files":null,"checkpoints":null,"pruned_count":null,)"
              R"("pruned_bytes":null,"diff":null,"preview":null,"restored_count":null,"suggestions":null,)"
              R"("legacy_notice":null})");
}

TEST(ResponseEncoder, CheckpointListsAndFilesKeepTheirMemberOrder) {
    OkResponse ok{.result = "listed"};
    // The checkpoint's fields are given by position: id, created time, message, file count, total
    // size, pinned, trigger, commit message, then files. The quote in the message must come out
    // escaped.
    ok.checkpoints = std::vector<ResponseCheckpoint>{{"20250301091542123456Z",
                                                      "2025-03-01T09:15:42.123456Z",
                                                      "m\"1",
                                                      1,
                                                      5,
                                                      true,
                                                      std::nullopt,
                                                      "fix",
                                                      {{"a/b.txt", 5}}}};
    EXPECT_EQ(encode(ok),
              R"({"status":"ok","result":"listed","checkpoint_id":null,"created_at":null,"message":null,)"
              R"("file_count":null,"total_size_bytes":null,"files":null,"checkpoints":[{"checkpoint_id":)"
              R"("20250301091542123456Z","created_at":"2025-03-01T09:15:42.123456Z","message":"m\"1",)"
              R"("file_count":1,"total_size_bytes":5,"pinned":true,"trigger":null,"git_commit_message":"fix",)"
              R"("files":[{"relative_path":"a/b.txt","size":5}]}],"pruned_count":null,"pruned_bytes":null,)"
              R"("diff":null,"preview":null,"restored_count":null,"suggestions":null,"legacy_notice":null})");
}

TEST(ResponseEncoder, OtherShapesWriteTheirMembersAfterResult) {
    // The error shape carries code and message in place of result.
    EXPECT_EQ(encode(error_response("CHECKPOINT_LIST_FAILED", "database is locked")),
              R"({"status":"error","code":"CHECKPOINT_LIST_FAILED","message":"database is locked"})");
    EXPECT_EQ(encode(RetentionResponse{"retention_applied", 2, 2, 10, 7, true}),
              R"({"status":"ok","result":"retention_applied","pruned_count":2,"planned_count":2,)"
              R"("planned_bytes":10,"reclaimed_bytes":7,"partial_failure":true})");
    // DbViewerResponse and SecretScanResponse take member text that is spliced in as given, as the
    // raw "[]" findings below also show.
    EXPECT_EQ(encode(DbViewerResponse{"backup_db_viewer_inspect", {R"("db_exists":false,"db_path":"/p")"}}),
              R"({"status":"ok","result":"backup_db_viewer_inspect","db_exists":false,"db_path":"/p"})");
    EXPECT_EQ(encode(SettingResponse{"auto_backup_status", true}),
              R"({"status":"ok","result":"auto_backup_status","enabled":true})");
    // The "</x>" match shows that slashes and angle brackets are written unescaped.
    EXPECT_EQ(encode(OverlapResponse{"meaningful_overlap", {"auth", "</x>"}}),
              R"({"status":"ok","result":"meaningful_overlap","matches":["auth","</x>"]})");
    EXPECT_EQ(encode(SecretScanResponse{"secret_scan_diff", "a.env", {"[]"}}),
              R"({"status":"ok","result":"secret_scan_diff","path_hint":"a.env","findings":[]})");
}

// nlohmann::json keeps object keys sorted by default, so free-form payloads come out sorted at
// every depth whatever the input order.
TEST(ResponseEncoder, FreeFormObjectsAreWrittenWithSortedKeys) {
    const auto payload = nlohmann::json::parse(R"({"schema_version":1,"active_intent":"x","b":{"y":1,"x":[true]}})");
    EXPECT_EQ(encode(MemorySummaryResponse{"memory_summary_read", payload}),
              R"({"status":"ok","result":"memory_summary_read","payload":{"active_intent":"x",)"
              R"("b":{"x":[true],"y":1},"schema_version":1}})");
    EXPECT_EQ(encode(AnchorIntentResponse{"anchor_set_intent", "n", nlohmann::json::parse(R"({"intent":"i"})")}),
              R"({"status":"ok","result":"anchor_set_intent","anchor_name":"n","entry":{"intent":"i"}})");
}

TEST(ResponseEncoder, FallbackLineHasTheErrorShape) {
    // This fallback line is built by its own function, yet it still escapes the quote inside the
    // message.
    EXPECT_EQ(serialize_failed_line("bad \"x\""),
              R"({"status":"error","code":"SERIALIZE_FAILED","message":"bad \"x\""})");
}

}  // namespace
}  // namespace tarnwick::ipc
